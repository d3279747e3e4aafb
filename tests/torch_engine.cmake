# The TorchScript engine's tests. The test networks are made when the tests
# run, by a fixture that runs the generators in tests/models/ with Debian's
# Python (which has torch) and packs them with tervix-model.
set(TERVIX_TORCH_MODELS ${CMAKE_CURRENT_BINARY_DIR}/models/torch)
set(tervix_torch_generators
  torch_classifier torch_segmenter torch_detector torch_edge_bodies torch_stateful)
set(tervix_torch_commands)
foreach(generator IN LISTS tervix_torch_generators)
  list(APPEND tervix_torch_commands
    COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/models/${generator}.py
            $<TARGET_FILE:tervix-model> ${TERVIX_TORCH_MODELS})
endforeach()
add_custom_target(torch_test_models ${tervix_torch_commands} VERBATIM)
add_dependencies(torch_test_models tervix-model)
add_test(NAME torch_test_models
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target torch_test_models)
set_tests_properties(torch_test_models PROPERTIES
  FIXTURES_SETUP torch_models TIMEOUT 300)

# Real architectures (tests/models/torchvision_nets.py), traced, with
# torch's answers: a few in every run; the whole table is that script's.
set(TERVIX_TORCH_VISION_MODELS ${CMAKE_CURRENT_BINARY_DIR}/models/torchvision)
set(tervix_torchvision ${CMAKE_CURRENT_SOURCE_DIR}/models/torchvision_nets.py
  ${TERVIX_TORCH_VISION_MODELS} --formats torchscript)
add_custom_target(torch_vision_models
  COMMAND /usr/bin/python3 -B ${tervix_torchvision} --nets resnet18,mobilenet_v3_small
          --tool $<TARGET_FILE:tervix-model>
  COMMAND /usr/bin/python3 -B ${tervix_torchvision} --nets lraspp_mobilenet_v3_large
          --size 192 --tool $<TARGET_FILE:tervix-model>
  VERBATIM)
add_dependencies(torch_vision_models tervix-model)
add_test(NAME torch_vision_models
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target torch_vision_models)
# Part of the same fixture as the small networks.
set_tests_properties(torch_vision_models PROPERTIES
  FIXTURES_SETUP torch_models TIMEOUT 600)

# A suite whose cases need the test networks.
function(tervix_torch_suite name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE tervix_objects tervix_warnings
    GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    TERVIX_TORCH_MODELS="${TERVIX_TORCH_MODELS}"
    TERVIX_TORCH_VISION_MODELS="${TERVIX_TORCH_VISION_MODELS}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED torch_models)
endfunction()

tervix_torch_suite(torch_engine_test torch_engine_test.cpp)
target_link_libraries(torch_engine_test PRIVATE tervix_torch_engine)

# The module through libtervix.so, beside the CPU engine's module.
tervix_torch_suite(torch_module_test torch_module_test.cpp)
add_dependencies(torch_module_test tervix tervix_torch_module tervix_torch_library
  tervix_cpu_engine)
target_compile_definitions(torch_module_test PRIVATE
  TERVIX_LIBRARY_FILE="$<TARGET_FILE:tervix>"
  TERVIX_ENGINE_DIR="${TERVIX_ENGINE_DIR}"
  TERVIX_TORCH_ENGINE_FILE="$<TARGET_FILE_NAME:tervix_torch_library>"
  TERVIX_CPU_MODULE_FILE="$<TARGET_FILE:tervix_cpu_engine>")

# A process that opens only an ONXRT model, in a folder with every module,
# has no LibTorch in it; its first TORCH open brings LibTorch in.
add_executable(torch_lazy_probe torch_lazy_probe.cpp)
target_link_libraries(torch_lazy_probe PRIVATE tervix_objects tervix_warnings)
add_dependencies(torch_lazy_probe tervix_engine_layout tervix_torch_module
  tervix_torch_library tervix_cpu_engine)
add_test(NAME torch_module_loads_libtorch_at_the_first_torch_open
  COMMAND torch_lazy_probe ${TERVIX_ENGINE_DIR}/libtervix.so.${PROJECT_VERSION_MAJOR}
          ${TERVIX_TORCH_MODELS}/torch_classifier_onnx.onx
          ${TERVIX_TORCH_MODELS}/torch_classifier.pt)
set_tests_properties(torch_module_loads_libtorch_at_the_first_torch_open PROPERTIES
  FIXTURES_REQUIRED torch_models TIMEOUT 120)

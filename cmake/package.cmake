# The install rules and the package files: the CMake package (tervixConfig,
# its version file and the imported target tervix::tervix) and tervix.pc.
include(CMakePackageConfigHelpers)

set(TERVIX_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tervix)

install(TARGETS tervix EXPORT tervixTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
    NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
if(TERVIX_SPLIT_DEBUG)
  install(FILES $<TARGET_FILE:tervix>.debug
    DESTINATION ${TERVIX_INSTALL_MODULE_DIR} COMPONENT Runtime)
endif()
if(WIN32)
  # The MSVC import library and the export list, beside MinGW's import
  # library.
  install(FILES $<TARGET_FILE_DIR:tervix>/tervix.lib
    ${PROJECT_SOURCE_DIR}/src/tervix.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endif()

install(FILES
  ${PROJECT_SOURCE_DIR}/include/tervix.h
  ${PROJECT_SOURCE_DIR}/include/tervix_vision.h
  ${TERVIX_GENERATED_INCLUDE_DIR}/tervix_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

if(TARGET tervix-model)
  install(TARGETS tervix-model
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  if(TERVIX_SPLIT_DEBUG)
    install(FILES $<TARGET_FILE:tervix-model>.debug
      DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  endif()
endif()

# The README with the documents it links to; the licence goes with them
# once the project has one.
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime
  FILES_MATCHING PATTERN "*.md")
foreach(licence LICENSE LICENSE.txt LICENSE.md COPYING)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${licence})
    install(FILES ${PROJECT_SOURCE_DIR}/${licence}
      DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
  endif()
endforeach()

# The CMake package.
install(EXPORT tervixTargets
  NAMESPACE tervix::
  FILE tervixTargets.cmake
  DESTINATION ${TERVIX_INSTALL_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(cmake/tervixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tervixConfig.cmake
  INSTALL_DESTINATION ${TERVIX_INSTALL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tervixConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/tervixConfig.cmake
  ${PROJECT_BINARY_DIR}/tervixConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/tervixCopyRuntime.cmake
  ${PROJECT_SOURCE_DIR}/cmake/tervixCopyRuntimeStep.cmake
  DESTINATION ${TERVIX_INSTALL_CMAKE_DIR} COMPONENT Development)

# tervix.pc finds the prefix from its own folder (lib/pkgconfig -> ../..).
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  message(FATAL_ERROR "tervix.pc needs a relative CMAKE_INSTALL_LIBDIR")
endif()
string(REGEX REPLACE "[^/]+" ".." TERVIX_PC_UP ${pc_dir})
configure_file(cmake/tervix.pc.in ${PROJECT_BINARY_DIR}/tervix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tervix.pc
  DESTINATION ${pc_dir} COMPONENT Development)

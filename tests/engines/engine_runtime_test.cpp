// The CPU module finds ONNX Runtime in its own sub-directory when the first
// ONNX body is opened. A copy of the module in a folder of its own shows
// what a broken install gives: an open failure that names the runtime's
// path, while Caffe bodies, which need no ONNX Runtime, still open. The
// module tries the runtime again at the next ONNX open.
#include <filesystem>
#include <string>

#include "engine_testing.h"
#include "platform/platform.h"
#include "tervix.h"

namespace tervix::engine_test {
namespace {

namespace fs = std::filesystem;

using Init = TervixHandle (*)(const char*, int32_t, int32_t, int32_t);
using Error = const char* (*)(TervixHandle);
using Close = void (*)(TervixHandle);

TEST(EngineRuntime, AMissingOrWrongRuntimeIsAnOpenFailureNamingItsPath) {
    const fs::path module_file = TERVIX_CPU_ENGINE_PATH;
    const fs::path runtime = module_file.parent_path() / "openvino" /
                             TERVIX_ONNXRUNTIME_RUNTIME_FILE;
    ASSERT_TRUE(fs::exists(runtime)) << runtime;
    const fs::path folder = fs::path(DataPath("runtime-copy"));
    fs::remove_all(folder);
    fs::create_directories(folder / "openvino");
    const fs::path copy = folder / module_file.filename();
    fs::copy_file(module_file, copy);

    platform::Module module = platform::LoadModule(copy.string().c_str());
    ASSERT_NE(module, nullptr);
    auto init = reinterpret_cast<Init>(platform::FindSymbol(module, "Tervix_Init"));
    auto error = reinterpret_cast<Error>(platform::FindSymbol(module, "Tervix_GetErrorString"));
    auto close = reinterpret_cast<Close>(platform::FindSymbol(module, "Tervix_Close"));
    ASSERT_TRUE(init && error && close);

    const std::string onnx = DataPath("classifier.model");
    const std::string caffe = DataPath("caffe_classifier.model");
    const fs::path expected = folder / "openvino" / TERVIX_ONNXRUNTIME_RUNTIME_FILE;
    // The path as the module reports it: its own folder as the system names it.
    const std::string runtime_name =
        std::string("openvino") + (fs::path::preferred_separator == '\\' ? "\\" : "/") +
        TERVIX_ONNXRUNTIME_RUNTIME_FILE;

    struct Case {
        const char* what;
        const char* file;  // put in as the runtime; null: nothing there
        const char* reason;
    };
    const Case cases[] = {
        {"no runtime", nullptr, "cannot load ONNX Runtime from "},
        {"an empty file", "", "cannot load ONNX Runtime from "},
        // A library of another kind, exporting no OrtGetApiBase: the module itself.
        {"another library", "module", "exports no OrtGetApiBase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(expected);
        if (c.file != nullptr && std::string(c.file) == "module") {
            fs::copy_file(module_file, expected);
        } else if (c.file != nullptr) {
            WriteBytes(expected.string(), c.file);
        }
        EXPECT_EQ(init(onnx.c_str(), 0, DEVICE_CPU, 0), 0u);
        const std::string reason = error(0);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_NE(reason.find(runtime_name), std::string::npos) << reason;
        EXPECT_NE(reason.find(folder.filename().string()), std::string::npos) << reason;

        const TervixHandle handle = init(caffe.c_str(), 0, DEVICE_CPU, 0);
        EXPECT_NE(handle, 0u) << error(0);
        close(handle);
    }

    // Put right, the next ONNX open finds it.
    fs::remove(expected);
    fs::copy_file(runtime, expected);
    const TervixHandle handle = init(onnx.c_str(), 0, DEVICE_CPU, 0);
    EXPECT_NE(handle, 0u) << error(0);
    close(handle);
    // The copy stays loaded, as the library keeps every module it loaded.
}

}  // namespace
}  // namespace tervix::engine_test

// Why a model does not open, as an application reads it through the
// library: Tervix_GetInitErrorString for the files a new user meets first,
// on the shipped engines.
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "engine_testing.h"
#include "platform/platform.h"
#include "tervix.h"

namespace tervix::engine_test {
namespace {

namespace fs = std::filesystem;

// Opens the file through one of the two open calls and returns a copy of the reason, or "opened"
// when a handle came back. That word contains none of the parts the tests look for, so a file that
// opens by mistake fails them with a readable message.
std::string Reason(const std::string& path, bool v2) {
    if (!v2) {
        const TervixHandle handle = Tervix_Init(path.c_str(), 0, DEVICE_CPU, 0);
        if (handle != 0) {
            Tervix_Close(handle);
            return "opened";
        }
        return Tervix_GetInitErrorString();
    }
    InitV2Param block{};
    // snprintf keeps the text inside the field and ends it with a zero; a path longer than the
    // field would be cut and name another file.
    std::snprintf(block.model_path, sizeof block.model_path, "%s", path.c_str());
    block.device = DEVICE_CPU;
    TervixHandle handle = 0;
    char message[TERVIX_MESSAGE_SIZE] = "unchanged";
    if (Tervix_InitV2(&block, &handle, message) != 0) {
        Tervix_Close(handle);
        return "opened";
    }
    // Both branches read the reason from the same call, so one table of expected parts serves both
    // ways of opening.
    return Tervix_GetInitErrorString();
}

// The files of each case, made from the classifier the fixture packed.
class OpenReason : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(DataPath("")) / "open_reasons";
        fs::create_directories(dir_);
        model_ = ReadBytes(References("classifier").ModelPath());
        // Everything after the first 4096 bytes is taken as the body, and substr throws when that
        // offset lies past the end. A failed ASSERT in SetUp also keeps the test body from
        // running.
        ASSERT_GT(model_.size(), 4096u);
        body_ = model_.substr(4096);
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        WriteBytes(path, bytes);
        return path;
    }
    // The classifier with its stored input size changed.
    std::string Resized(const std::string& name, int width, int height) {
        const std::string path = Write(name, model_);
        InferParam param{};
        // EXPECT, since the ASSERT macros return without a value and do not compile in a function
        // that returns a string.
        EXPECT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
        param.width = width;
        param.height = height;
        EXPECT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);
        return path;
    }

    fs::path dir_;
    std::string model_;
    std::string body_;
};

TEST_F(OpenReason, EachFileTellsWhyItDoesNotOpen) {
    InferParam param{};
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(
                  References("classifier").ModelPath().c_str(), &param),
              1);
    const std::string height = std::to_string(param.height);

    struct Row {
        const char* what;
        std::string path;
        // Each must appear in the reason, in order.
        std::vector<std::string> parts;
    };
    const std::string missing = (dir_ / "missing.onx").string();
    // The explicit length keeps the three zero bytes in the middle; without it the string would
    // end before the first of them, after 8 of the 16 bytes.
    const std::string png = Write(
        "photo.onx", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    const std::string raw = Write("classifier.onnx", body_);
    // Keeps the first 4096 bytes whole and halves the rest: a body of 10000 bytes gives a file of
    // 9096. The failure must then come from the back-end and not from the check of the file's
    // beginning.
    const std::string truncated =
        Write("truncated.model", model_.substr(0, 4096 + body_.size() / 2));
    const std::string doubled =
        Resized("doubled.model", param.width * 2, param.height * 2);
    const std::string huge = Resized("huge.model", 5000, 5000);
    // With a stored height of 12, the doubled file's reason must hold its path, then 12, then "the
    // parameters give 24": the network's own height comes before the one asked for.
    const Row rows[] = {
        {"a missing file", missing, {missing + ": no such file"}},
        {"a PNG renamed", png,
         {png + ": not a model file: it begins with 89 50 4E 47 0D"}},
        {"a raw ONNX body without a header", raw,
         {raw + ": not a model file: it begins with "}},
        {"a truncated body", truncated, {"OpenVINO back-end: ", truncated}},
        {"a network packed at twice its size", doubled,
         {"OpenVINO back-end: ", doubled, height,
          "the parameters give " + std::to_string(param.height * 2)}},
        {"an input of 5000 x 5000", huge,
         {"OpenVINO back-end: ", huge, "5000"}},
    };
    for (const Row& row : rows) {
        for (bool v2 : {false, true}) {
            SCOPED_TRACE(std::string(row.what) +
                         (v2 ? " (Tervix_InitV2)" : " (Tervix_Init)"));
            const std::string reason = Reason(row.path, v2);
            size_t at = 0;
            for (const std::string& part : row.parts) {
                // Each search starts where the last part ended, which is what enforces the order.
                // A miss ends the test, because there is no position to go on from.
                const size_t found = reason.find(part, at);
                ASSERT_NE(found, std::string::npos)
                    << "\"" << part << "\" missing from \"" << reason << "\"";
                at = found + part.size();
            }
            EXPECT_STREQ(Tervix_GetErrorString(0), "");
        }
    }
}

// A TORCH file: where the TorchScript module is missing (Windows) the
// reason names the module's file; where it is there, its own reason.
TEST_F(OpenReason, ATorchFileNamesTheTorchScriptModuleOrItsReason) {
    std::string head(4096, '\0');
    // Exactly five letters are copied, so the zero fill behind them ends the word.
    std::memcpy(&head[0], "TORCH", 5);
    const std::string path = Write("net.torch", head + "no archive here");
    for (bool v2 : {false, true}) {
        const std::string reason = Reason(path, v2);
        const bool module_missing =
            reason.find(path + ": the LibTorch back-end module ") == 0 &&
            reason.find("tervixdll.dll is missing") != std::string::npos;
        const bool refused = reason.find("LibTorch back-end: ") == 0 &&
                             reason.find(path) != std::string::npos;
        EXPECT_TRUE(module_missing || refused) << reason;
    }
}

// The library alone in a folder, without the CPU engine beside it.
TEST(OpenReasonAlone, AMissingModuleIsNamedByItsFullPath) {
    const fs::path dir = fs::path(DataPath("")) / "library_alone";
    // Clears what an earlier run left: a CPU module lying here would let the open succeed.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path library = dir / TERVIX_ENGINE_LIBRARY_NAME;
    fs::copy_file(fs::path(TERVIX_ENGINE_DIR_PATH) / TERVIX_ENGINE_LIBRARY_NAME,
                  library);
    platform::Module module = platform::LoadModule(library.string().c_str());
    ASSERT_NE(module, nullptr);
    // The calls go through pointers looked up in the copy. Called by name they would reach the
    // library this program is linked with, not the one standing alone.
    const auto init = reinterpret_cast<decltype(&Tervix_Init)>(
        platform::FindSymbol(module, "Tervix_Init"));
    const auto reason = reinterpret_cast<decltype(&Tervix_GetInitErrorString)>(
        platform::FindSymbol(module, "Tervix_GetInitErrorString"));
    const auto release = reinterpret_cast<decltype(&Tervix_UnInitGlobalLog)>(
        platform::FindSymbol(module, "Tervix_UnInitGlobalLog"));
    ASSERT_TRUE(init && reason && release);

    const std::string model = References("classifier").ModelPath();
    EXPECT_EQ(init(model.c_str(), 0, DEVICE_CPU, 0), 0u);
    // The library forms the module's path from its own: the full path of
    // a file in the library's folder.
    const std::string text = reason();
    const std::string head = model + ": the OpenVINO back-end module ";
    const std::string tail = " is missing (it must lie beside the library)";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    // Makes sure that head and tail do not overlap; otherwise the length passed to substr below
    // would wrap around to a huge number.
    ASSERT_GT(text.size(), head.size() + tail.size());
    ASSERT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0)
        << text;
    const fs::path module_path(
        text.substr(head.size(), text.size() - head.size() - tail.size()));
    EXPECT_EQ(module_path.filename(), "tervixcpudll.dll");
    EXPECT_TRUE(module_path.is_absolute()) << module_path;
    // equivalent asks whether both paths lead to the same folder, so a different spelling of it is
    // accepted.
    EXPECT_TRUE(fs::equivalent(module_path.parent_path(), dir)) << module_path;
    release();
}

}  // namespace
}  // namespace tervix::engine_test

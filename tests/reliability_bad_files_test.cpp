// Bad files behind a model path: what is not a regular file, and names
// whose bytes a C runtime locale cannot convert.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "reliability_records.h"
#include "support/dispatch_harness.h"
#include "support/model_bytes.h"
#include "support/stalled_pipe.h"
#include "support/temp_dir.h"
#include "tervix.h"

namespace reliability {
namespace {

using namespace dispatch_test;
using tervix::test_support::SmallModelBytes;
using tervix::test_support::StalledPipe;
using tervix::test_support::TempDir;

// A pipe that nobody writes to is no model file: all four exports that
// open a model path refuse it at once, the opens before the raise, and
// nothing waits for a writer that never comes.
TEST(BadFiles, PipeWithoutAWriterIsRefusedAtOnceEverywhere) {
    TempDir dir("tervix-fifo");
    StalledPipe pipe(dir.path().string(), "model.onx");
    ASSERT_FALSE(pipe.path().empty());
    const char* path = pipe.path().c_str();
    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddAllFakes();

    InferParam p = Filled(0xFF);
    uint8_t read = 1;
    EXPECT_TRUE(pipe.RunsWithoutWaiting(
        [&] { read = Tervix_GetInferParamFormModelFile(path, &p); }));
    EXPECT_EQ(read, 0);
    EXPECT_TRUE(SameRecord(p, Filled(0xFF)));

    InferParam record{};
    record.channel = 3;
    uint8_t written = 1;
    EXPECT_TRUE(pipe.RunsWithoutWaiting(
        [&] { written = Tervix_SetInferParamToModelFile(path, &record); }));
    EXPECT_EQ(written, 0);

    TervixHandle opened = 1;
    EXPECT_TRUE(pipe.RunsWithoutWaiting(
        [&] { opened = lib.Tervix_Init(path, 0, DEVICE_CPU, 0); }));
    EXPECT_EQ(opened, 0u);

    InitV2Param v2{};
    std::snprintf(v2.model_path, sizeof v2.model_path, "%s", path);
    v2.device = DEVICE_CPU;
    TervixHandle handle = 7;
    char message[TERVIX_MESSAGE_SIZE] = "untouched";
    uint8_t opened_v2 = 1;
    EXPECT_TRUE(pipe.RunsWithoutWaiting(
        [&] { opened_v2 = lib.Tervix_InitV2(&v2, &handle, message); }));
    EXPECT_EQ(opened_v2, 0);
    EXPECT_EQ(handle, 7u);
    EXPECT_STREQ(message, "untouched");
    EXPECT_FALSE(lib.Built());
}

// The C runtime's locale for the test's span, put back afterwards.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) {
        const char* current = std::setlocale(LC_ALL, nullptr);
        saved_ = current != nullptr ? current : "C";
        set_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_ALL, saved_.c_str()); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;
    bool set() const { return set_; }

private:
    std::string saved_;
    bool set_ = false;
};

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// A path is the caller's bytes, ANSI on Windows: a byte sequence that the
// C runtime's current locale cannot convert (a lone GBK lead byte, a byte
// that code page 936 does not use) still names the file it names.
TEST(BadFiles, NamesTheLocaleCannotConvertStillOpen) {
    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddAllFakes();
    const std::string names[] = {"m_\xE9.bin", "m_\x80\x81.bin"};
    std::string paths[2];
    for (int i = 0; i < 2; ++i) {
        // Made through the narrow C runtime call, as an application would.
        paths[i] = layout.Root() + kSeparator + names[i];
        std::FILE* file = std::fopen(paths[i].c_str(), "wb");
        ASSERT_NE(file, nullptr) << paths[i];
        const std::string bytes = SmallModelBytes("body");
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file),
                  bytes.size());
        ASSERT_EQ(std::fclose(file), 0);
    }

#if defined(_WIN32)
    LocaleScope locale("Chinese_China.936");
    ASSERT_TRUE(locale.set());
#else
    LocaleScope locale("C.UTF-8");  // neither name is UTF-8
#endif
    testing::internal::CaptureStdout();  // the build's lines
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        InferParam p{};
        EXPECT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &p), 1);
        EXPECT_EQ(p.label_num, 2);
        p.width = 16;
        EXPECT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &p), 1);

        const TervixHandle handle =
            lib.Tervix_Init(path.c_str(), 0, DEVICE_CPU, 0);
        EXPECT_NE(handle, 0u);
        lib.Tervix_Close(handle);

        InitV2Param v2{};
        std::snprintf(v2.model_path, sizeof v2.model_path, "%s", path.c_str());
        v2.device = DEVICE_CPU;
        TervixHandle opened = 0;
        EXPECT_EQ(lib.Tervix_InitV2(&v2, &opened, nullptr), 1);
        EXPECT_NE(opened, 0u);
        lib.Tervix_Close(opened);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(lib.Built());
}

}  // namespace
}  // namespace reliability

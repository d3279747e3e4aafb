// tervix-model against bad files and bad names: pipes nobody writes to,
// devices and inputs given as OUT, a full file system under a replaced
// OUT, parameter files nested without end, label names that hold control
// characters.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_bytes.h"
#include "support/stalled_pipe.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "tool.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace tervix::tool {
namespace {

namespace fs = std::filesystem;
using test_support::StalledPipe;

using Result = test_support::ToolResult;
using test_support::Tool;

// A model file with two labels and a body.
std::string ModelBytes(const std::string& body = "the body") {
    return test_support::SmallModelBytes(body);
}

class ToolFilesTest : public test_support::FileTest {
protected:
    ToolFilesTest() : FileTest("tervix-tool-files") {}

    void SetUp() override {
        FileTest::SetUp();
        params_ = Put("p.json", R"({"channel": 3, "Label": ["a", "b"]})");
        body_ = Put("body.bin", "the body");
        model_ = Put("m.onx", ModelBytes());
    }

    std::string params_, body_, model_;
};

// Every file the tool reads or writes may be a pipe that nobody writes to
// or reads from: each command refuses it at once, as not a regular file.
TEST_F(ToolFilesTest, PipesWithoutAPeerAreRefusedAtOnce) {
    const std::string out = PathOf("out");
    struct Case {
        const char* name;
        // "PIPE" stands for the pipe's path.
        std::vector<std::string> args;
    } const cases[] = {
        {"info", {"info", "PIPE"}},
        {"info --json", {"info", "--json", "PIPE"}},
        {"set", {"set", "PIPE", "width=16"}},
        {"labels", {"labels", "PIPE"}},
        {"labels --set", {"labels", "PIPE", "--set", "x", "y"}},
        {"unpack FILE", {"unpack", "PIPE", out}},
        {"unpack OUT", {"unpack", model_, "PIPE"}},
        {"unpack --force OUT", {"unpack", "--force", model_, "PIPE"}},
        {"pack PARAMS", {"pack", "--type", "ONXRT", "--params", "PIPE", body_, out}},
        {"pack BODY", {"pack", "--type", "ONXRT", "--params", params_, "PIPE", out}},
        {"pack OUT", {"pack", "--type", "ONXRT", "--params", params_, body_, "PIPE"}},
        {"pack --force OUT",
         {"pack", "--force", "--type", "ONXRT", "--params", params_, body_, "PIPE"}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pipe of its own for each case: a Windows pipe instance serves
        // one client.
        StalledPipe pipe(dir_.path().string(),
                         "pipe" + std::to_string(++number));
        ASSERT_FALSE(pipe.path().empty());
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            if (arg == "PIPE") arg = pipe.path();
        }
        Result r{};
        EXPECT_TRUE(pipe.RunsWithoutWaiting([&] { r = Tool(args); }));
        EXPECT_EQ(r.status, kExitFailed) << r.err;
        EXPECT_NE(r.err.find(pipe.path()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// An OUT that exists and is not a regular file is never written, removed
// or replaced, with --force or without.
TEST_F(ToolFilesTest, OutThatIsNoRegularFileIsRefusedAndLeftAlone) {
    std::vector<std::string> outs = {dir_.path().string()};
#if defined(_WIN32)
    outs.push_back("NUL");
#else
    outs.push_back("/dev/null");
    // A device node of the test's own (the null device again), where the
    // test may run as root.
    const std::string node = PathOf("null-device");
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        outs.push_back(node);
    }
#endif
    for (const std::string& out : outs) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(out + (force ? " with --force" : ""));
            std::vector<std::string> pack = {"pack", "--type", "ONXRT",
                                             "--params", params_, body_, out};
            std::vector<std::string> unpack = {"unpack", model_, out};
            if (force) {
                pack.insert(pack.begin() + 1, "--force");
                unpack.insert(unpack.begin() + 1, "--force");
            }
            for (const auto& args : {pack, unpack}) {
                const Result r = Tool(args);
                EXPECT_EQ(r.status, kExitFailed) << args[0];
                EXPECT_NE(r.err.find("not a regular file"), std::string::npos)
                    << r.err;
            }
#if !defined(_WIN32)
            struct stat facts {};
            ASSERT_EQ(stat(out.c_str(), &facts), 0) << "it went away";
            EXPECT_FALSE(S_ISREG(facts.st_mode));
#endif
        }
    }
    EXPECT_EQ(Contents(body_), "the body");
}

// Another name of the same file: a hard link.
bool MakeLink(const std::string& target, const std::string& link) {
#if defined(_WIN32)
    return CreateHardLinkA(link.c_str(), target.c_str(), nullptr) != 0;
#else
    return ::link(target.c_str(), link.c_str()) == 0;
#endif
}

// An OUT that is one of the inputs, under its own name or another, is
// refused before anything is written, --force or not: the input is kept.
TEST_F(ToolFilesTest, OutThatIsAnInputIsRefusedByIdentity) {
    const std::string body_link = PathOf("body-link.bin");
    const std::string model_link = PathOf("m-link.onx");
    ASSERT_TRUE(MakeLink(body_, body_link));
    ASSERT_TRUE(MakeLink(model_, model_link));
    const std::string body_again =
        (dir_.path() / "." / "body.bin").string();  // another spelling

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* role;
    } const cases[] = {
        {"pack over its body",
         {"pack", "--force", "--type", "ONXRT", "--params", params_, body_, body_},
         "the body"},
        {"pack over a link to its body",
         {"pack", "--force", "--type", "ONXRT", "--params", params_, body_, body_link},
         "the body"},
        {"pack over its body spelt otherwise",
         {"pack", "--force", "--type", "ONXRT", "--params", params_, body_, body_again},
         "the body"},
        {"pack over its parameter file",
         {"pack", "--force", "--type", "ONXRT", "--params", params_, body_, params_},
         "the parameter file"},
        {"unpack over its model",
         {"unpack", "--force", model_, model_}, "the model file"},
        {"unpack over a link to its model",
         {"unpack", "--force", model_, model_link}, "the model file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Tool(c.args);
        EXPECT_EQ(r.status, kExitFailed);
        EXPECT_NE(r.err.find(std::string("it is ") + c.role + " itself"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Contents(body_), "the body");
        EXPECT_EQ(Contents(model_), ModelBytes());
        EXPECT_EQ(Contents(params_), R"({"channel": 3, "Label": ["a", "b"]})");
    }
}

// The small file system that CTest mounts for this suite (a 256 KiB tmpfs,
// where the run is root), as this program spells its path; empty when
// there is none.
std::string SmallFileSystem() {
    const char* dir = std::getenv("TERVIX_SMALL_FS");
    if (dir == nullptr || *dir == '\0') return std::string();
#if defined(_WIN32)
    std::string path = std::string("Z:") + dir;  // Wine's drive for '/'
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
#else
    std::string path = dir;
#endif
    return fs::exists(fs::path(path) / ".mounted") ? path : std::string();
}

// Writes to path until the file system is full; true when it filled.
bool FillUp(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const std::string chunk(4096, 'f');
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i) {
        full = std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size() ||
               std::fflush(file) != 0;
    }
    std::fclose(file);
    return full;
}

// On a full file system a replaced OUT stays as it was, no temporary file
// is left behind, and a body given as OUT too is kept; once there is room
// again the same commands work.
TEST(ToolFullFileSystemTest, FailedReplaceLeavesOutAsItWas) {
    const std::string dir = SmallFileSystem();
    if (dir.empty()) {
        GTEST_SKIP() << "no small file system to fill: CTest mounts one at "
                        "TERVIX_SMALL_FS when it runs as root";
    }
    const fs::path root(dir);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename() != ".mounted") fs::remove_all(entry, ignored);
    }
    const auto put = [&](const char* name, const std::string& bytes) {
        const std::string path = (root / name).string();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
        return path;
    };
    const std::string params = put("p.json", R"({"channel": 3})");
    const std::string body = put("body.bin", std::string(6000, 'b'));
    const std::string model = put("m.onx", ModelBytes(std::string(6000, 'm')));
    const std::string out = put("out.onx", "the old OUT");
    const std::string filler = (root / "filler").string();
    ASSERT_TRUE(FillUp(filler));

    const std::vector<std::vector<std::string>> commands = {
        {"pack", "--force", "--type", "ONXRT", "--params", params, body, out},
        {"unpack", "--force", model, out},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const Result r = Tool(args);
        EXPECT_EQ(r.status, kExitFailed);
        EXPECT_NE(r.err.find("it was left as it was"), std::string::npos)
            << r.err;
        EXPECT_EQ(test_support::Contents(out), "the old OUT");
    }
    const Result over_body = Tool(
        {"pack", "--force", "--type", "ONXRT", "--params", params, body, body});
    EXPECT_EQ(over_body.status, kExitFailed);
    EXPECT_EQ(test_support::Contents(body), std::string(6000, 'b'));

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".mounted", "body.bin", "filler",
                                              "m.onx", "out.onx", "p.json"}));

    fs::remove(filler);
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " with room");
        const Result r = Tool(args);
        EXPECT_EQ(r.status, kExitOk) << r.err;
    }
    EXPECT_EQ(test_support::Contents(out), std::string(6000, 'm'));
    for (const char* name : {"p.json", "body.bin", "m.onx", "out.onx"}) {
        fs::remove(root / name, ignored);
    }
}

// A parameter file nested far deeper than a stack could follow is read
// without a stack frame per level, as the library reads it: refused when
// it is no JSON object, packed (with a warning for what is dropped) when
// it is one.
TEST_F(ToolFilesTest, DeeplyNestedParamsAreReadWithoutACrash) {
    const size_t depth = 1 << 20;
    const auto repeat = [](const std::string& piece, size_t times) {
        std::string text;
        text.reserve(piece.size() * times);
        for (size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    const std::string open_objects = repeat(R"({"a":)", depth / 5);
    const std::string deep_array =
        std::string(depth, '[') + std::string(depth, ']');
    struct Case {
        const char* name;
        std::string text;
        int status;
        const char* report;
    } const cases[] = {
        {"1 MB of [", std::string(depth, '['), kExitFailed, "not valid JSON"},
        {"1 MB of {\"a\":", open_objects, kExitFailed, "not valid JSON"},
        {"arrays closed again", deep_array, kExitFailed, "not a JSON object"},
        {"objects closed again",
         open_objects + "1" + std::string(depth / 5, '}'), kExitOk,
         R"("a" is no ONXRT parameter)"},
        {"deep labels", R"({"channel": 3, "Label": )" + deep_array + "}",
         kExitOk, R"("Label" is stored as [""])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = PathOf("out");
        const std::string params = Put("deep.json", c.text);
        const Result r = Tool({"pack", "--type", "ONXRT", "--params", params,
                              body_, out});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(out), c.status == kExitOk);
        fs::remove(out);
    }
}

// Every listing prints one label name per line, so a name that holds a
// control character is refused, the file unchanged.
TEST_F(ToolFilesTest, LabelNamesWithControlCharactersAreRefused) {
    struct Case {
        std::string name;
        const char* shown;
    } const cases[] = {
        {"two\nlines", "two\\nlines"}, {"tab\tbed", "tab\\tbed"},
        {"cr\r", "cr\\r"},             {"\x1B[31mred", "\\x1B[31mred"},
        {"del\x7F", "del\\x7F"},       {"\x01", "\\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const Result r = Tool({"labels", model_, "--set", "fine", c.name});
        EXPECT_EQ(r.status, kExitUsage);
        EXPECT_NE(r.err.find(std::string("name 2 \"") + c.shown +
                             "\" holds a control character"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(Contents(model_), ModelBytes());
    }
    // Bytes past ASCII are no control characters: UTF-8 and GBK names pass.
    const Result ok = Tool({"labels", model_, "--set", "\xC3\x96l", "\xBC\xEC"});
    EXPECT_EQ(ok.status, kExitOk) << ok.err;
    EXPECT_EQ(Tool({"labels", model_}).out, "\xC3\x96l\n\xBC\xEC\n");
}

}  // namespace
}  // namespace tervix::tool

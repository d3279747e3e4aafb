// tervix-model.exe run as a Windows program: the command line read as
// UTF-16, label names stored as UTF-8, file names converted to the ANSI
// code page exactly or refused, a console written as UTF-16 and a file as
// UTF-8 bytes.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

#include <windows.h>

namespace tervix::tool {
namespace {

namespace fs = std::filesystem;

// Looks for the program beside the test executable: TOOL_PROGRAM is joined to that directory, and
// normalising folds away dot segments and gives backslashes. When the module's own path cannot be
// read the result is empty, which does not exist as a file, so SetUp stops the test there.
std::wstring ProgramPath() {
    char own[4096] = {};
    if (platform::OwnModulePath(own, sizeof own) == 0) return std::wstring();
    return (fs::path(own).parent_path() / TOOL_PROGRAM)
        .lexically_normal()
        .make_preferred()
        .wstring();
}

struct ProgramRun {
    // Stands when the output file or the process could not be created. The tests expect 0 or 1, so
    // a run that never started cannot pass for either.
    DWORD status = 255;
    std::string out;  // the bytes the program wrote
};

// Runs the program with the given UTF-16 arguments (each quoted), its
// standard output and error into a file, or into the console handle.
ProgramRun RunProgram(const std::wstring& arguments, const fs::path& out_file,
               HANDLE console = nullptr) {
    ProgramRun run;
    // TRUE makes the handle inheritable. Together with the TRUE given to CreateProcessW it lets
    // the child write to a handle opened here.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = console;
    if (out == nullptr) {
        out = CreateFileW(out_file.wstring().c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) return run;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    // Output and error share one handle and so one file position: messages follow each other
    // instead of overwriting, and refusal texts can be found in run.out.
    startup.hStdError = out;
    // CreateProcessW gets no separate application name, so it takes the program from the first
    // token. The quotes keep a path with spaces in one piece. The call may write into the buffer,
    // hence a local string and not a constant.
    std::wstring line = L"\"" + ProgramPath() + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, nullptr, &startup, &process)) {
        // The exit code is final only after the process has ended; asked earlier,
        // GetExitCodeProcess would report it as still active.
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &run.status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // Closes only the handle opened here; a console handle stays the caller's, and out then stays
    // empty because the text went to the screen.
    if (console == nullptr) {
        CloseHandle(out);
        run.out = test_support::Contents(out_file.string());
    }
    return run;
}

// A model file with two labels, written under a UTF-16 name.
bool PutModel(const fs::path& path) {
    // The block stays 4096 bytes long: the JSON replaces as many zero bytes as it has itself, from
    // offset 13, so the body begins at offset 4096.
    std::string block(4096, '\0');
    std::memcpy(&block[0], "ONXRT", 5);
    const std::string text =
        R"({"batch_size":1,"channel":3,"height":8,"width":8,)"
        R"("Label":["a","b"]})";
    block.replace(13, text.size(), text);
    const std::string bytes = block + "the body";
    HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // WriteFile can succeed with fewer bytes than asked, so the count is compared too and a short
    // file is not taken for a model.
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                              &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(file);
    return ok;
}

// Reads the raw file bytes instead of asking the program, so the stored encoding itself is
// checked. Returns the text from the key through the first closing bracket, for PutModel's file
// "Label":["a","b"], and an empty string when the key is absent.
std::string StoredLabels(const fs::path& path) {
    const std::string bytes = test_support::Contents(path.string());
    const size_t at = bytes.find("\"Label\":[");
    return at == std::string::npos
               ? std::string()
               : bytes.substr(at, bytes.find(']', at) - at + 1);
}

class ToolWindowsTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(ProgramPath())) << fs::path(ProgramPath());
        // The expected spellings hold for this code page only: it has Ö and é but neither Ā nor
        // the Japanese characters. Elsewhere the tests are skipped, not failed.
        if (GetACP() != 1252) {
            GTEST_SKIP() << "the cases are for ANSI code page 1252, this "
                            "system has "
                         << GetACP();
        }
    }

    std::wstring Dir() const { return dir_.path().wstring(); }

    // GoogleTest builds a new fixture object for each test, so tests that use the same file name
    // m.onx do not share a directory object.
    test_support::TempDir dir_{"tervix-tool-wide"};
};

// One new name fits code page 1252 and the other does not. A command line or label that passed
// through the ANSI code page would lose the second.
TEST_F(ToolWindowsTextTest, LabelNamesArriveWholeAndAreStoredAsUtf8) {
    const fs::path model = dir_.path() / "m.onx";
    ASSERT_TRUE(PutModel(model));
    const ProgramRun run = RunProgram(L"labels \"" + model.wstring() +
                                   L"\" --set \u00D6lfleck \u30AD\u30BA",
                               dir_.path() / "out.txt");
    EXPECT_EQ(run.status, 0u) << run.out;
    EXPECT_EQ(StoredLabels(model),
              "\"Label\":[\"\xC3\x96lfleck\",\"\xE3\x82\xAD\xE3\x82\xBA\"]");
    // To a file the output is UTF-8.
    EXPECT_NE(run.out.find("labels now \xC3\x96lfleck, \xE3\x82\xAD\xE3\x82\xBA"),
              std::string::npos)
        << run.out;

    // A second process lists the labels, so they must have come from the file. Each name ends in
    // CR LF, and the whole output is compared, so any extra text fails.
    const ProgramRun listed = RunProgram(L"labels \"" + model.wstring() + L"\"",
                                  dir_.path() / "list.txt");
    EXPECT_EQ(listed.status, 0u);
    EXPECT_EQ(listed.out, "\xC3\x96lfleck\r\n\xE3\x82\xAD\xE3\x82\xBA\r\n");
}

TEST_F(ToolWindowsTextTest, FileNamesGoToTheAnsiCodePageExactlyOrAreRefused) {
    struct Case {
        const wchar_t* name;
        bool spelt;  // has an exact spelling in code page 1252
        // UTF-8 bytes expected in the output, for refused names too. The last row splits its
        // literal because a b directly after \x80 would be read as another hex digit.
        const char* shown;
    } const cases[] = {
        {L"\u00D6lfleck.onx", true, "\xC3\x96lfleck.onx"},      // Ölfleck
        {L"caf\u00E9.onx", true, "caf\xC3\xA9.onx"},            // café
        {L"\u691C\u67FB.onx", false, "\xE6\xA4\x9C\xE6\x9F\xBB.onx"},  // 検査
        {L"\u0100b.onx", false, "\xC4\x80" "b.onx"},  // Ā: best fit would be A
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const fs::path model = dir_.path() / c.name;
        // The file is created by its UTF-16 name even where the program must refuse it, so a
        // refusal comes from the spelling and not from a missing file.
        ASSERT_TRUE(PutModel(model));
        const ProgramRun run =
            RunProgram(L"info \"" + model.wstring() + L"\"",
                       dir_.path() / ("out" + std::to_string(++number) + ".txt"));
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        if (c.spelt) {
            EXPECT_EQ(run.status, 0u) << run.out;
            EXPECT_NE(run.out.find("type        ONXRT"), std::string::npos)
                << run.out;
        } else {
            EXPECT_EQ(run.status, 1u) << run.out;
            EXPECT_NE(run.out.find("no exact spelling in this system's ANSI "
                                   "code page (1252)"),
                      std::string::npos)
                << run.out;
        }
    }
}

// A console gets the names through WriteConsoleW: read back from its
// screen, they are the characters given.
TEST_F(ToolWindowsTextTest, ConsoleShowsTheNamesAsTheyWereGiven) {
    const fs::path model = dir_.path() / "m.onx";
    ASSERT_TRUE(PutModel(model));
    // The names are set while output still goes to a file, so the console run later has only the
    // two listing lines to show.
    ASSERT_EQ(RunProgram(L"labels \"" + model.wstring() +
                             L"\" --set \u00D6lfleck \u30AD\u30BA",
                         dir_.path() / "set.txt")
                  .status,
              0u);
    // A console of the test's own, in place of whatever it had.
    FreeConsole();
    const bool made = AllocConsole() != 0;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // CONOUT$ is the screen of the attached console even when standard output is redirected. Read
    // access is for reading the cells back, and the inheritable handle is for the child.
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << "no console to write to here (error "
                     << GetLastError() << ")";
    }
    // A new console starts at its top left.
    CONSOLE_SCREEN_BUFFER_INFO before{};
    if (!GetConsoleScreenBufferInfo(screen, &before)) {
        before.dwCursorPosition = COORD{0, 0};
    }
    // Only a console whose screen can be read back shows anything.
    DWORD probe_written = 0;
    wchar_t probe[4] = {};
    DWORD probe_read = 0;
    // The carriage return puts the cursor back at the start of the row, so the child's first label
    // overwrites the probe character.
    if (!WriteConsoleW(screen, L"\u00D6\r", 2, &probe_written, nullptr) ||
        !ReadConsoleOutputCharacterW(screen, probe, 1, before.dwCursorPosition,
                                     &probe_read) ||
        probe_read != 1 || probe[0] != L'\u00D6') {
        CloseHandle(screen);
        if (made) FreeConsole();
        GTEST_SKIP() << "this console's screen cannot be read back (error "
                     << GetLastError() << ")";
    }
    const ProgramRun run = RunProgram(L"labels \"" + model.wstring() + L"\"",
                               fs::path(), screen);
    EXPECT_EQ(run.status, 0u);
    wchar_t line[16] = {};
    // The listing puts one label on each row, from the row where the cursor stood. Eight cells are
    // read and only the label's length is compared, 7 characters and then 2, so trailing blanks do
    // not matter.
    for (SHORT row = 0; row < 2; ++row) {
        DWORD read = 0;
        const COORD at{0, static_cast<SHORT>(before.dwCursorPosition.Y + row)};
        ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, line, 8, at, &read));
        const std::wstring text(line, read);
        EXPECT_EQ(text.substr(0, row == 0 ? 7 : 2),
                  row == 0 ? L"\u00D6lfleck" : L"\u30AD\u30BA");
    }
    CloseHandle(screen);
    if (made) FreeConsole();
}

}  // namespace
}  // namespace tervix::tool

#endif  // _WIN32

// Windows: the command line comes as UTF-16 and is carried as UTF-8; file
// names go to the library in the ANSI code page, which its paths use, and
// only when they convert exactly; a console is written in UTF-16.
#include "system_text.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "common.h"

namespace tervix::tool {
namespace {

// Empty when the text does not convert; inexact, where given, tells
// whether a character had to be replaced.
std::string Narrow(const std::wstring& text, UINT code_page, DWORD flags = 0,
                   BOOL* inexact = nullptr) {
    if (text.empty()) return std::string();
    const int length = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(code_page, flags, text.data(), length,
                                         nullptr, 0, nullptr, inexact);
    std::string result(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(code_page, flags, text.data(), length,
                            result.data(), size, nullptr, inexact);
    }
    return result;
}

// False when the bytes are not valid text of the code page.
bool Widen(const std::string& text, UINT code_page, std::wstring& result) {
    result.clear();
    if (text.empty()) return true;
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS,
                                         text.data(), length, nullptr, 0);
    if (size <= 0) return false;
    result.resize(static_cast<size_t>(size));
    return MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(),
                               length, result.data(), size) == size;
}

// Writes UTF-8 text to a console as UTF-16. A line that is no UTF-8 (a
// label name stored in the ANSI code page) is shown as that code page's.
class ConsoleWriter : public std::streambuf {
public:
    explicit ConsoleWriter(HANDLE console) : console_(console) {}
    ~ConsoleWriter() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
        pending_ += traits_type::to_char_type(c);
        if (pending_.size() >= 4096 && sync() != 0) return traits_type::eof();
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<size_t>(n));
        if (pending_.size() >= 4096 && sync() != 0) return 0;
        return n;
    }

    // Writes up to the last whole UTF-8 sequence; the rest waits.
    int sync() override {
        size_t end = pending_.size();
        size_t back = 0;
        while (back < 4 && back < end &&
               (static_cast<unsigned char>(pending_[end - 1 - back]) & 0xC0) ==
                   0x80) {
            ++back;
        }
        if (back < end) {
            const unsigned char lead =
                static_cast<unsigned char>(pending_[end - 1 - back]);
            const size_t needed = lead >= 0xF0   ? 4
                                  : lead >= 0xE0 ? 3
                                  : lead >= 0xC0 ? 2
                                                 : 1;
            if (needed > back + 1) end -= back + 1;  // incomplete: keep it
        }
        // Line by line: a label name in another encoding spoils only its
        // own line.
        std::wstring wide;
        for (size_t start = 0; start < end;) {
            const size_t newline = pending_.find('\n', start);
            const size_t stop =
                newline == std::string::npos || newline >= end ? end
                                                               : newline + 1;
            const std::string line = pending_.substr(start, stop - start);
            std::wstring part;
            if (!Widen(line, CP_UTF8, part) && !Widen(line, CP_ACP, part)) {
                for (const unsigned char c : line) part += wchar_t{c};
            }
            wide += part;
            start = stop;
        }
        for (size_t at = 0; at < wide.size();) {
            DWORD written = 0;
            const DWORD piece =
                static_cast<DWORD>(std::min<size_t>(wide.size() - at, 8192));
            if (!WriteConsoleW(console_, wide.data() + at, piece, &written,
                               nullptr) ||
                written == 0) {
                return -1;
            }
            at += written;
        }
        pending_.erase(0, end);
        return 0;
    }

private:
    HANDLE console_;
    std::string pending_;
};

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i], CP_UTF8));
    LocalFree(wide);
    return args;
}

std::string SystemPath(const std::string& argument) {
    const UINT ansi = GetACP();
    std::wstring wide;
    // Bytes that are no UTF-8 did not come from the command line; they
    // are taken as a path already.
    if (ansi == CP_UTF8 || !Widen(argument, CP_UTF8, wide)) return argument;
    BOOL inexact = FALSE;
    const std::string path = Narrow(wide, ansi, WC_NO_BEST_FIT_CHARS, &inexact);
    std::wstring back;
    if ((!wide.empty() && path.empty()) || inexact ||
        !Widen(path, ansi, back) || back != wide) {
        throw Failure{argument +
                      ": the name has no exact spelling in this system's "
                      "ANSI code page (" +
                      std::to_string(ansi) +
                      "), which the library's paths use; rename the file or "
                      "give a path without those characters"};
    }
    return path;
}

std::string ShownPath(const std::string& path) {
    const UINT ansi = GetACP();
    std::wstring wide;
    if (ansi == CP_UTF8 || !Widen(path, ansi, wide)) return path;
    return Narrow(wide, CP_UTF8);
}

std::unique_ptr<std::streambuf> ConsoleBuffer(int stream) {
    HANDLE handle =
        GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !GetConsoleMode(handle, &mode)) {
        return nullptr;
    }
    return std::make_unique<ConsoleWriter>(handle);
}

}  // namespace tervix::tool

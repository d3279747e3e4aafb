// The command line, file names and the console as the system has them. On
// Linux all three are bytes and pass as they are. On Windows the arguments
// are read as UTF-16 and carried as UTF-8, the text the tool stores (label
// names) and prints; a file name goes to the library, whose paths are ANSI,
// only when it converts exactly; and a console gets its text as UTF-16.
// system_text_posix.cpp or system_text_win32.cpp implements it.
#pragma once

#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace tervix::tool {

// The arguments after the program's name.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The path to open for a file named on the command line; a Failure naming
// it when it has no exact spelling in the system's code page.
std::string SystemPath(const std::string& argument);

// A path as the tool's output spells it (the inverse of SystemPath).
std::string ShownPath(const std::string& path);

// A buffer for the standard output (1) or error (2) that writes the tool's
// UTF-8 text in the console's own way when it is a console; null when the
// stream is no console and takes the bytes as they are.
std::unique_ptr<std::streambuf> ConsoleBuffer(int stream);

}  // namespace tervix::tool

// Linux: arguments, file names and output are bytes, taken as they are.
#include "system_text.h"

namespace tervix::tool {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string SystemPath(const std::string& argument) { return argument; }

std::string ShownPath(const std::string& path) { return path; }

std::unique_ptr<std::streambuf> ConsoleBuffer(int) { return nullptr; }

}  // namespace tervix::tool

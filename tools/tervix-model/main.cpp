#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "system_text.h"
#include "tool.h"

int main(int argc, char** argv) {
    using namespace tervix::tool;
    const std::vector<std::string> args = CommandLineArguments(argc, argv);
    // A console is written in its own way; a pipe or file gets the bytes.
    const std::unique_ptr<std::streambuf> out_console = ConsoleBuffer(1);
    const std::unique_ptr<std::streambuf> err_console = ConsoleBuffer(2);
    std::ostream out(out_console ? out_console.get() : std::cout.rdbuf());
    std::ostream err(err_console ? err_console.get() : std::cerr.rdbuf());
    err.setf(std::ios::unitbuf);
    return RunTool(args, out, err);
}

#include <iostream>
#include <string>
#include <vector>

#include "tool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = tervix::tool::RunTool(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}

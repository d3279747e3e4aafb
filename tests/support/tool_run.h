// tervix-model run in-process: its exit status and what it printed on
// each stream.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tool.h"

namespace tervix::test_support {

struct ToolResult {
    int status;
    std::string out;
    std::string err;
};

inline ToolResult Tool(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = tool::RunTool(args, out, err);
    return ToolResult{status, out.str(), err.str()};
}

}  // namespace tervix::test_support

// tervix-model: looks into, edits, makes and takes apart model files.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tervix::tool {

enum ExitStatus : int {
    kExitOk = 0,      // the command did what it was asked
    kExitFailed = 1,  // the operation failed (a file, the library refused)
    kExitUsage = 2,   // the command line is wrong
};

// Runs one command line, args without the program's own name. Normal output
// goes to out, the one-sentence error reports to err.
int RunTool(const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

}  // namespace tervix::tool

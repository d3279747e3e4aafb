// tervix-model check: runs a model file's body once in the checking
// program of the engine module that opens it, as a checked open does, and
// prints the verdict.
#include <string>
#include <vector>

#include "checking.h"
#include "commands.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "system_text.h"

namespace tervix::tool {

const char kCheckHelp[] =
    "Usage: tervix-model check [--engines DIR] FILE...\n"
    "\n"
    "Loads each model file's body and runs it once on a blank input in the\n"
    "checking program of the engine module that opens its type, in a process\n"
    "of its own under a memory cap and a time limit: the check that\n"
    "Tervix_Init makes with TERVIX_OPEN_CHECKED before it loads the body.\n"
    "Prints one line per file: \"clean\", or \"refused\" and the reason (the\n"
    "module's own, or the checking process's crash, memory or time).\n"
    "\n"
    "  --engines DIR   the folder of the engine modules (tervixcpudll.dll,\n"
    "                  tervixdll.dll and their sub-directories); by default the\n"
    "                  tool's own folder, then ../lib beside it\n"
    "\n"
    "Exit status: 0 when every file is clean, 1 when one is refused or cannot\n"
    "be checked, 2 usage error.\n";

namespace {

// RunCheck joins the result to strings without a null test, so a type that RequireModelType lets
// through needs a case here.
const char* ModuleOf(ModelType type) {
    switch (type) {
    case TORCH: return "tervixdll.dll";
    case CAFFE: case ONXRT: return "tervixcpudll.dll";
    case NVTRT: return "tervixgpudll.dll";
    default: return nullptr;
    }
}

// A failed lookup counts as no file, so the search in RunCheck moves on to the next folder.
bool IsFile(const std::string& path) {
    platform::FileFacts facts;
    return platform::LookUpFile(path.c_str(), facts) && facts.regular;
}

// The separator is dropped: "a/b" gives "a" and a bare name gives ".". "/b" gives an empty string,
// which still works because RunCheck puts a "/" after the folder.
std::string Folder(const std::string& path) {
    const char* sep = platform::LastSeparator(path.c_str());
    return sep == nullptr ? std::string(".") : path.substr(0, static_cast<size_t>(sep - path.c_str()));
}

}  // namespace

int RunCheck(const Args& args, Streams& io) {
    std::vector<std::string> folders, files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The joined form is cut after its 10 characters; the separate form takes the next
        // argument, whatever it looks like. Repeated folders are searched in the order given, and
        // giving one replaces both defaults.
        if (arg == "--engines" || arg.compare(0, 10, "--engines=") == 0) {
            if (arg == "--engines" && i + 1 == args.size()) ThrowUsage("--engines needs a folder");
            folders.push_back(SystemPath(arg == "--engines" ? args[++i] : arg.substr(10)));
        } else if (arg.size() > 1 && arg[0] == '-' && files.empty()) {
            // Only before the first file. After it, an argument with a leading '-' is a file name,
            // except --engines, which is still an option there.
            ThrowUsage(arg + " is no option of check");
        } else {
            files.push_back(SystemPath(arg));
        }
    }
    if (files.empty()) ThrowUsage("no model file given");
    if (folders.empty()) {
        const std::string own = Folder(platform::OwnProgramPath());
        folders = {own, own + "/../lib"};
    }

    int status = kExitOk;
    for (const std::string& file : files) {
        // The try stands inside the loop so that a Failure of one file is reported and the others
        // are still checked. Nothing sets status back to kExitOk, so one bad file decides the exit
        // status.
        try {
            const char* module = ModuleOf(RequireModelType(file));
            std::string module_path, checker;
            for (const std::string& folder : folders) {
                const std::string candidate = folder + "/" + module;
                // The local string checker does not hide the namespace: before "::" the compiler
                // looks only for namespaces and types.
                const std::string program = checker::CheckerOf(candidate);
                // Both files must be there before a folder is chosen: a module without its
                // checking program is passed over, and a later folder may still supply the pair.
                if (IsFile(candidate) && IsFile(program)) {
                    module_path = candidate;
                    checker = program;
                    break;
                }
            }
            if (checker.empty()) {
                ThrowFailure(file, std::string("no ") + module +
                                       " with its checking program in " +
                                       Join(folders, " or ") +
                                       " (--engines names the folder)");
            }
            const checker::Verdict verdict = checker::RunCheck(checker, module_path, file);
            if (verdict.clean) {
                io.out << ShownPath(file) << ": clean\n";
            } else {
                io.out << ShownPath(file) << ": refused: " << verdict.reason << "\n";
                status = kExitFailed;
            }
        } catch (const Failure& failure) {
            ReportFailure(io, "check", failure);
            status = kExitFailed;
        }
    }
    return status;
}

}  // namespace tervix::tool

/*
 * Turns a command line into one call of a command's function and an exit status. RunTool hands the
 * arguments to RunCommand, which answers the tool's own help and version options, looks the first
 * argument up in kCommands, and prints that command's help or runs it with the remaining
 * arguments. Usage errors, failures and standard exceptions thrown by the command end here as one
 * report on err and a status. RunTool then flushes out, so a write error can still turn success
 * into failure.
 */
#include "tool.h"

#include <exception>
#include <string>

#include "commands.h"
#include "tervix_version.h"

namespace tervix::tool {
namespace {

const char kToolHelp[] =
    "Usage: tervix-model COMMAND ARGS...\n"
    "\n"
    "Looks into, edits, makes and takes apart model files: a 4096-byte header\n"
    "(magic, time stamp, parameters as JSON text) followed by the model body.\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE...            type, sizes, time stamp, parameters,\n"
    "                                   labels\n"
    "  set FILE KEY=VALUE...            change inference parameters\n"
    "  labels FILE [--set NAME...]      print or rename the labels\n"
    "  pack --type TYPE --params PARAMS.json [--force] BODY OUT\n"
    "                                   make a model file from a body\n"
    "  unpack [--force] FILE OUT        write a model file's body\n"
    "  run MODEL IMAGE... [options]     run the model on images through the\n"
    "                                   library: print, draw, time the answer\n"
    "  check [--engines DIR] FILE...    run each body once in a checking process\n"
    "\n"
    "'tervix-model COMMAND --help' tells more about each.\n"
    "'tervix-model --version' prints the version.\n"
    "Exit status: 0 success, 1 the operation failed, 2 usage error.\n";

// One row of the command table: the word matched against the first argument, the function that
// gets the arguments after it, and the text printed when help is asked for.
struct Command {
    const char* name;
    int (*run)(const Args&, Streams&);
    const char* help;
};

// A new command needs its row here and also its name in kToolHelp and in the unknown-command
// message of RunCommand, since both spell the list out by hand.
const Command kCommands[] = {
    {"info", RunInfo, kInfoHelp},
    {"set", RunSet, kSetHelp},
    {"labels", RunLabels, kLabelsHelp},
    {"pack", RunPack, kPackHelp},
    {"unpack", RunUnpack, kUnpackHelp},
    {"run", RunRun, kRunHelp},
    {"check", RunCheck, kCheckHelp},
};

// Help is asked for among the options, not among the names that follow
// labels --set.
bool AsksForHelp(const Command& command, const Args& args) {
    // The std::string makes this a comparison of text; two plain char pointers would compare
    // addresses.
    if (std::string(command.name) != "labels") return WantsHelp(args);
    Args options;
    for (const std::string& arg : args) {
        // With "labels F --set --help" only F is looked at, so --help stays a label name.
        if (StartsNames(arg)) break;
        options.push_back(arg);
    }
    return WantsHelp(options);
}

}  // namespace

// Adds the closing period itself, so a failure's message comes without one.
void ReportFailure(Streams& io, const char* command, const Failure& failure) {
    io.err << "tervix-model " << command << ": " << failure.message << ".\n";
}

namespace {

int RunCommand(const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
    Streams io{out, err};
    if (args.empty()) {
        err << "tervix-model: no command given (see tervix-model --help).\n";
        return kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out << kToolHelp;
        return kExitOk;
    }
    if (args[0] == "--version") {
        out << "tervix-model " TERVIX_VERSION "\n";
        return kExitOk;
    }
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
        // The names in the table are distinct, so at most one row matches and the loop needs no
        // early exit.
        if (args[0] == c.name) command = &c;
    }
    if (command == nullptr) {
        err << "tervix-model: " << args[0]
            << " is no command; the commands are info, set, labels, pack, "
               "unpack, run and check (see tervix-model --help).\n";
        return kExitUsage;
    }

    // The empty case has returned above, so begin() + 1 is valid; a command without arguments gets
    // an empty list.
    const Args rest(args.begin() + 1, args.end());
    if (AsksForHelp(*command, rest)) {
        out << command->help;
        return kExitOk;
    }
    // The tool's own error types are caught ahead of std::exception, as only a UsageError gives
    // status 2 and points to the command's help.
    try {
        return command->run(rest, io);
    } catch (const UsageError& e) {
        err << "tervix-model " << command->name << ": " << e.message
            << " (see tervix-model " << command->name << " --help).\n";
        return kExitUsage;
    } catch (const Failure& failure) {
        ReportFailure(io, command->name, failure);
        return kExitFailed;
    } catch (const std::exception& e) {
        err << "tervix-model " << command->name << ": " << e.what() << ".\n";
        return kExitFailed;
    }
}

}  // namespace

// Output that never reached its file (a full disk, a reader that went
// away) is a failure like any other, seen when the output ends.
int RunTool(const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
    const int status = RunCommand(args, out, err);
    // Buffered text may meet its write error only when flushed, so this has to come before the
    // test of fail().
    out.flush();
    if (out.fail()) {
        err << "tervix-model: cannot write the output (a full disk, or a "
               "reader that went away).\n";
        // A status of 0 becomes 1, while a 1 or 2 from the command is kept.
        return status == kExitOk ? kExitFailed : status;
    }
    return status;
}

}  // namespace tervix::tool

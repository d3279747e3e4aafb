// The subcommands of tervix-model. Each takes the arguments after its name,
// writes its results to out and returns an exit status; errors come back as
// UsageError or Failure (see common.h) unless the command reports them
// itself, as info does for each of several files.
#pragma once

#include <ostream>
#include <string>

#include "common.h"
#include "tool.h"

namespace tervix::tool {

struct Streams {
    std::ostream& out;
    std::ostream& err;
};

int RunInfo(const Args& args, Streams& io);
int RunSet(const Args& args, Streams& io);
int RunLabels(const Args& args, Streams& io);
int RunPack(const Args& args, Streams& io);
int RunUnpack(const Args& args, Streams& io);
int RunRun(const Args& args, Streams& io);
int RunCheck(const Args& args, Streams& io);

extern const char kInfoHelp[];
extern const char kSetHelp[];
extern const char kLabelsHelp[];
extern const char kPackHelp[];
extern const char kUnpackHelp[];
extern const char kRunHelp[];
extern const char kCheckHelp[];

// Whether arg starts the names of labels: --set, or --set=NAME with the
// first name joined to it. What follows is no option of labels.
bool StartsNames(const std::string& arg);

// Prints a Failure the way every command reports one.
void ReportFailure(Streams& io, const char* command, const Failure& failure);

}  // namespace tervix::tool

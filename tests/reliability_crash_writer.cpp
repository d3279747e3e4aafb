// Stores the two records of reliability_records.h into a model file in
// turn, for ever, until it is killed. After each stored record it writes
// one '.' to its standard output, so the parent knows how many writes were
// complete; a refused write ends it with an 'F' and exit code 3.
//
//   reliability_crash_writer <model file> <first record: 0 or 1>
#include <cstdio>
#include <cstdlib>

#include "reliability_records.h"
#include "tervix.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <model file> <0|1>\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const InferParam records[2] = {reliability::Record(0),
                                   reliability::Record(1)};
    int next = std::atoi(argv[2]) & 1;
    for (;;) {
        if (!Tervix_SetInferParamToModelFile(path, &records[next])) {
            std::fputc('F', stdout);
            std::fflush(stdout);
            return 3;
        }
        std::fputc('.', stdout);
        std::fflush(stdout);
        next ^= 1;
    }
}

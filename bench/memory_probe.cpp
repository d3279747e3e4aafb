// One parameter write in a process of its own, which then prints its peak
// resident size in KiB on the standard output.
//   tervix_bench_memory idle            start and end, nothing else
//   tervix_bench_memory write <file>    Tervix_SetInferParamToModelFile
//   tervix_bench_memory naive <file>    the whole-file rewrite
//
// The peak is VmHWM of /proc/self/status: that of this program's own memory.
// getrusage and wait4 (and so `time -v`) report the larger of it and the
// peak of whatever memory the process had before exec, which for a child of
// the benchmark is the benchmark's own.
#include <cstdio>
#include <cstring>

#include "bench_support.h"
#include "tervix.h"

namespace {

bool Run(const char* mode, const char* path) {
    if (std::strcmp(mode, "idle") == 0) return true;
    InferParam param;
    if (path == nullptr || Tervix_GetInferParamFormModelFile(path, &param) != 1) {
        return false;
    }
    if (std::strcmp(mode, "write") == 0) {
        return Tervix_SetInferParamToModelFile(path, &param) == 1;
    }
    return std::strcmp(mode, "naive") == 0 &&
           tervix::bench::NaiveParamWrite(path, param);
}

long PeakKib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s idle | write FILE | naive FILE\n", argv[0]);
        return 2;
    }
    if (!Run(argv[1], argc == 3 ? argv[2] : nullptr)) return 1;
    const long kib = PeakKib();
    if (kib < 0) return 1;
    std::printf("%ld\n", kib);
    return 0;
}

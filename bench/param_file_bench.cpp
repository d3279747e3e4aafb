// The two parameter exports on real files. A read is measured against the
// bare I/O it needs (the five bytes of the magic, then the header block); a
// write in place on files of 8 KiB, 64 MiB and 1 GiB against each other and
// against the same write done by rewriting the whole file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "bench_support.h"
#include "interleave.h"

namespace tervix::bench {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

// Model files live as long as the run; benchmarks keep pointers to them.
struct ModelFile {
    std::string path;
    std::string error;
};

ModelFile* MakeFile(const char* name, const char* magic, const char* text,
                    uint64_t size) {
    static std::deque<ModelFile> files;
    ModelFile* file = &files.emplace_back(ModelFile{WorkPath(name), std::string()});
    if (WorkDir().empty()) {
        file->error = "no folder for the run";
    } else if (!WriteModelFile(file->path, magic, text, size)) {
        file->error = "cannot write " + file->path;
    }
    return file;
}

bool Ready(benchmark::State& state, const ModelFile& file) {
    const ShippedLibrary& lib = Library();
    const std::string& error = !lib.error.empty() ? lib.error : file.error;
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return false;
    }
    return true;
}

bool ExportReads(const ModelFile& file, int64_t calls) {
    const GetParamFn get_param = Library().get_param;
    InferParam param;
    for (int64_t i = 0; i < calls; ++i) {
        if (get_param(file.path.c_str(), &param) != 1) return false;
        benchmark::DoNotOptimize(param);
    }
    return true;
}

// What any read of the parameters must do: detect the type from the first
// five bytes, then read the header block, each its own opening.
bool BareReads(const ModelFile& file, int64_t calls) {
    const char* path = file.path.c_str();
    char magic[5];
    char block[4096];
    for (int64_t i = 0; i < calls; ++i) {
        size_t got = 0;
        if (std::FILE* f = std::fopen(path, "rb")) {
            got += std::fread(magic, 1, sizeof magic, f);
            std::fclose(f);
        }
        if (std::FILE* f = std::fopen(path, "rb")) {
            got += std::fread(block, 1, sizeof block, f);
            std::fclose(f);
        }
        if (got != sizeof magic + sizeof block) return false;
        benchmark::DoNotOptimize(magic);
        benchmark::DoNotOptimize(block);
    }
    return true;
}

void Reads(benchmark::State& state, const ModelFile* caffe, const ModelFile* torch) {
    if (!Ready(state, *caffe) || !Ready(state, *torch)) return;
    Interleave(state, 1,
               {{"bare_io_CAFFE", [=](int64_t n) { return BareReads(*caffe, n); }},
                {"export_CAFFE", [=](int64_t n) { return ExportReads(*caffe, n); }},
                {"bare_io_TORCH", [=](int64_t n) { return BareReads(*torch, n); }},
                {"export_TORCH", [=](int64_t n) { return ExportReads(*torch, n); }}});
}

// The record stored back is the one read from the file: no field check
// fails and the time stamp is kept, so every pass does the same work.
bool StoredRecord(benchmark::State& state, const ModelFile& file,
                  InferParam& param) {
    if (!Ready(state, file)) return false;
    if (Library().get_param(file.path.c_str(), &param) != 1) {
        state.SkipWithError("Tervix_GetInferParamFormModelFile failed");
        return false;
    }
    return true;
}

struct Size {
    const char* name;
    uint64_t bytes;
};
constexpr Size kSizes[] = {{"8KiB", 8 * kKiB}, {"64MiB", 64 * kMiB}, {"1GiB", kGiB}};

// The three sizes by turns.
void WritesInPlace(benchmark::State& state, std::vector<const ModelFile*> files) {
    std::vector<InferParam> params(files.size());
    std::vector<Contender> contenders;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!StoredRecord(state, *files[i], params[i])) return;
        const char* path = files[i]->path.c_str();
        const InferParam* param = &params[i];
        contenders.push_back({kSizes[i].name, [=](int64_t n) {
                                  const SetParamFn set_param = Library().set_param;
                                  for (int64_t k = 0; k < n; ++k) {
                                      if (set_param(path, param) != 1) return false;
                                  }
                                  return true;
                              }});
    }
    Interleave(state, 1, contenders);
}

void WriteNaive(benchmark::State& state, const ModelFile* file) {
    InferParam param;
    if (!StoredRecord(state, *file, param)) return;
    for (auto _ : state) {
        if (!NaiveParamWrite(file->path.c_str(), param)) {
            state.SkipWithError("the naive rewrite failed");
            break;
        }
    }
}

}  // namespace

void RegisterParamFileBenchmarks() {
    const ModelFile* caffe = MakeFile("read.caffe", "CAFFE", kInferText, 8 * kKiB);
    const ModelFile* torch = MakeFile("read.torch", "TORCH", kTrainText, 8 * kKiB);
    benchmark::RegisterBenchmark("read", Reads, caffe, torch)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

    std::vector<const ModelFile*> files;
    for (Size size : kSizes) {
        files.push_back(MakeFile(
            (std::string("in_place_") + size.name + ".caffe").c_str(), "CAFFE",
            kInferText, size.bytes));
    }
    benchmark::RegisterBenchmark("write/in_place", WritesInPlace, files)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// The main program runs these last: the rewrites leave the disk busy
// (blocks written back and discarded) for a while, which would slow the
// flush of the writes in place.
void RegisterNaiveWriteBenchmarks() {
    for (Size size : kSizes) {
        // Its own file: the rewrite fills the holes.
        ModelFile* file = MakeFile(
            (std::string("naive_") + size.name + ".caffe").c_str(), "CAFFE",
            kInferText, size.bytes);
        auto* naive = benchmark::RegisterBenchmark(
            (std::string("write/naive/") + size.name).c_str(), WriteNaive, file);
        naive->UseRealTime()->Unit(benchmark::kMillisecond);
        // Seconds a pass, and the reference only: once is enough.
        if (size.bytes == kGiB) naive->Iterations(1)->Repetitions(1);
    }
}

}  // namespace tervix::bench

// A whole model file given to both parameter exports: nothing crashes, a
// read that fails leaves the record alone, and a write never changes the
// file's size or any byte of its body; a refused write changes nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tervix.h"

namespace tervix::fuzz {
namespace {

constexpr size_t kBlock = 4096;
using Bytes = std::vector<uint8_t>;

std::string g_path;

void RemoveFile() { std::remove(g_path.c_str()); }

void WriteFile(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);
}

Bytes ReadFile() {
    Bytes bytes;
    std::FILE* f = std::fopen(g_path.c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    uint8_t chunk[8192];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
    return bytes;
}

// The type the first five bytes name, as the detection must see it.
int ExpectedType(const uint8_t* data, size_t size) {
    static const char* const kMagics[] = {"CAFFE", "TORCH", "NVTRT", "ONXRT"};
    if (size < 5) return -1;
    for (int t = 0; t < 4; ++t) {
        if (std::memcmp(data, kMagics[t], 5) == 0) return t;
    }
    return -1;
}

void CheckRecord(const InferParam& p) {
    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK(Terminated(p.input_name[i], 64));
        FUZZ_CHECK(Terminated(p.output_name[i], 64));
    }
    for (uint8_t b : p.reserved) FUZZ_CHECK(b == 0);
}

// One write, judged against the file as it was before it.
void CheckedSet(const InferParam& record, int type) {
    const Bytes before = ReadFile();
    const uint8_t ok = Tervix_SetInferParamToModelFile(g_path.c_str(), &record);
    const Bytes after = ReadFile();
    FUZZ_CHECK(ok == 0 || ok == 1);
    FUZZ_CHECK(after.size() == before.size());
    if (!ok) {
        FUZZ_CHECK(after == before);
        return;
    }
    // Only a file with a body is ever written.
    FUZZ_CHECK(before.size() > kBlock);
    FUZZ_CHECK(std::memcmp(after.data() + kBlock, before.data() + kBlock,
                           before.size() - kBlock) == 0);
    FUZZ_CHECK(std::memcmp(after.data(), before.data(), 5) == 0);

    // The new text ends inside its area and is all the area holds.
    const size_t start = type == TORCH ? 5 : 13;
    const uint8_t* area = after.data() + start;
    const size_t area_size = kBlock - start;
    const uint8_t* nul =
        static_cast<const uint8_t*>(std::memchr(area, 0, area_size));
    const size_t length = nul == nullptr ? area_size : size_t(nul - area);
    for (size_t i = length; i < area_size; ++i) FUZZ_CHECK(area[i] == 0);
    CheckWrittenText(std::string(reinterpret_cast<const char*>(area), length));

    auto reread = std::make_unique<InferParam>();
    FUZZ_CHECK(Tervix_GetInferParamFormModelFile(g_path.c_str(), reread.get()));
    CheckRecord(*reread);
}

}  // namespace
}  // namespace tervix::fuzz

using namespace tervix;
using namespace tervix::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TERVIX_FUZZ_DIR");
    if (dir == nullptr || *dir == '\0') {
        dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    }
    g_path = std::string(dir) + "/tervix-fuzz-" + std::to_string(getpid()) +
             ".model";
    std::atexit(RemoveFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteFile(data, size);
    const int type = ExpectedType(data, size);

    auto param = std::make_unique<InferParam>();
    std::memset(param.get(), 0xFF, sizeof(InferParam));
    const uint8_t got =
        Tervix_GetInferParamFormModelFile(g_path.c_str(), param.get());
    if (type < 0) {
        FUZZ_CHECK(got == 0);
        for (size_t i = 0; i < sizeof(InferParam); ++i) {
            FUZZ_CHECK(reinterpret_cast<const uint8_t*>(param.get())[i] ==
                       0xFF);
        }
        auto any = std::make_unique<InferParam>();
        FUZZ_CHECK(Tervix_SetInferParamToModelFile(g_path.c_str(), any.get()) ==
                   0);
        return 0;
    }
    FUZZ_CHECK(got == 1);
    CheckRecord(*param);
    if (type == TORCH) {
        FUZZ_CHECK(param->batch_size == 1);
    }

    // Storing what was read: passes the checks of the stamped road, so it
    // gets as far as the write; batch and geometry unchanged keep the stamp.
    const std::vector<uint8_t> before = ReadFile();
    CheckedSet(*param, type);
    if (type != TORCH) {
        const std::vector<uint8_t> after = ReadFile();
        if (after != before) {
            FUZZ_CHECK(std::memcmp(after.data(), before.data(), 13) == 0);
        }
    }

    // Storing a record of any bytes, taken from the start of the body:
    // names without NUL, counts out of range, NaN. Half the time it keeps
    // the stored channel and label count, so the stamped road writes it.
    if (size >= kBlock + sizeof(InferParam)) {
        auto raw = std::make_unique<InferParam>();
        std::memcpy(raw.get(), data + kBlock, sizeof(InferParam));
        if (raw->reserved[0] & 1) {
            raw->channel = param->channel;
            raw->label_num = param->label_num;
        }
        CheckedSet(*raw, type);
    }
    return 0;
}

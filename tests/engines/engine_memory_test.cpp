// The module's own memory does not grow with the image a segmentation is
// given: a 20,000 x 20,000 image is answered in a child process whose
// address space allows a few hundred MiB beyond what it already holds
// (the image and the mask are the caller's, reserved before the limit).
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "engine_testing.h"
#include "platform/platform.h"
#include "tervix.h"

namespace tervix::engine_test {
namespace {

using Init = TervixHandle (*)(const char*, int32_t, int32_t, int32_t);
using Segment = uint8_t (*)(TervixHandle, void*, void*);

constexpr int kSide = 20000;
constexpr size_t kHeadroom = size_t{256} << 20;

size_t AddressSpace() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void* Reserve(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// The child's verdict: 0 when both calls answered under the limit.
int SegmentHugeImage() {
    platform::Module module = platform::LoadModule(TERVIX_CPU_ENGINE_PATH);
    if (module == nullptr) return 10;
    auto init = reinterpret_cast<Init>(platform::FindSymbol(module, "Tervix_Init"));
    auto counts_of = reinterpret_cast<Segment>(
        platform::FindSymbol(module, "Tervix_Seg_InferV3"));
    auto mask_of = reinterpret_cast<Segment>(
        platform::FindSymbol(module, "Tervix_Seg_Infer"));
    if (init == nullptr || counts_of == nullptr || mask_of == nullptr) return 11;
    const TervixHandle model = init(DataPath("segmenter.model").c_str(), 1, 0, 0);
    if (model == 0) return 12;

    const size_t pixels = static_cast<size_t>(kSide) * kSide;
    auto* gray = static_cast<uint8_t*>(Reserve(pixels));  // reads as zeros
    auto* mask = static_cast<uint8_t*>(Reserve(pixels));
    if (gray == nullptr || mask == nullptr) return 13;
    TervixImage image{};
    image.width = image.height = image.stride = 16;
    image.channels = 1;
    image.pixels = gray;
    int32_t counts[4] = {};
    // Once small, so that the engine's threads and buffers exist.
    if (counts_of(model, &image, counts) != 1) return 14;

    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = AddressSpace() + kHeadroom;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 15;
    image.width = image.height = image.stride = kSide;
    if (counts_of(model, &image, counts) != 1) return 1;
    int64_t total = 0;
    for (int32_t c : counts) total += c;
    if (total != static_cast<int64_t>(pixels)) return 2;
    if (mask_of(model, &image, mask) != 1) return 3;
    return 0;
}

TEST(EngineMemory, SegmentationOfAHugeImageNeedsNoMemoryOfItsSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory takes no address-space limit";
#else
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(SegmentHugeImage());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: counts refused, 2: counts wrong, 3: mask refused (within "
        << (kHeadroom >> 20) << " MiB beyond the caller's buffers)";
#endif
}

}  // namespace
}  // namespace tervix::engine_test

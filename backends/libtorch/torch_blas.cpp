// Finding the BLAS: it is already loaded, a dependency of LibTorch, by its
// generic name; its own functions tell which build it is. LibTorch exists
// for Linux here, so this is POSIX code.
#include "torch_blas.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

namespace tervix::backend::torch_engine {
namespace {

using SetThreads = void (*)(int);
using GetInt = int (*)();
using GetText = char* (*)();

struct Found {
    BlasInfo info;
    SetThreads set_threads = nullptr;
    GetInt get_threads = nullptr;
};

Found Probe() {
    Found found;
    found.info.name = "unknown BLAS";
    // Only a library already in the process: never load one here.
    void* blas = dlopen("libblas.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (blas == nullptr) return found;
    void* gemm = dlsym(blas, "sgemm_");
    Dl_info where{};
    if (gemm != nullptr && dladdr(gemm, &where) != 0 && where.dli_fname != nullptr) {
        found.info.file = where.dli_fname;
    }
    auto config = reinterpret_cast<GetText>(dlsym(blas, "openblas_get_config"));
    auto parallel = reinterpret_cast<GetInt>(dlsym(blas, "openblas_get_parallel"));
    if (config != nullptr && parallel != nullptr) {
        // "OpenBLAS 0.3.21 NO_LAPACKE DYNAMIC_ARCH ...": its first two words.
        std::string text = config() != nullptr ? config() : "OpenBLAS";
        const size_t first = text.find(' ');
        const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        found.info.name = text.substr(0, second);
        switch (parallel()) {
            case 0: found.info.threading = BlasThreading::kSerial; break;
            case 1: found.info.threading = BlasThreading::kPthread; break;
            case 2: found.info.threading = BlasThreading::kOpenMP; break;
            default: break;
        }
        found.set_threads = reinterpret_cast<SetThreads>(dlsym(blas, "openblas_set_num_threads"));
        found.get_threads = reinterpret_cast<GetInt>(dlsym(blas, "openblas_get_num_threads"));
    } else if (gemm != nullptr) {
        // netlib's BLAS, which lies in blas/ under Debian's alternatives.
        const bool reference = found.info.file.find("/blas/libblas.so") != std::string::npos;
        found.info.name = reference ? "reference BLAS" : "BLAS";
        found.info.threading = BlasThreading::kSerial;
    }
    // The handle stays: the library stays loaded with LibTorch anyway.
    return found;
}

const Found& Lookup() {
    static const Found found = Probe();
    return found;
}

std::atomic<int> blas_threads{0};

}  // namespace

const BlasInfo& Blas() { return Lookup().info; }

std::string BlasText() {
    const BlasInfo& blas = Blas();
    switch (blas.threading) {
        case BlasThreading::kSerial:
            return blas.name + (blas.name == "reference BLAS" ? "" : " (serial)");
        case BlasThreading::kPthread: return blas.name + " (pthread)";
        case BlasThreading::kOpenMP: return blas.name + " (OpenMP)";
        case BlasThreading::kUnknown: break;
    }
    return blas.name;
}

void SetBlasThreads(int threads) {
    const Found& found = Lookup();
    const bool pool = found.info.threading == BlasThreading::kPthread ||
                      found.info.threading == BlasThreading::kOpenMP;
    if (!pool || found.set_threads == nullptr) return;
    if (blas_threads.exchange(threads) != threads) found.set_threads(threads);
}

int BlasThreads() {
    const Found& found = Lookup();
    return found.get_threads != nullptr ? found.get_threads() : 1;
}

}  // namespace tervix::backend::torch_engine

// torch_blas.h: the BLAS that LibTorch calls, which the machine chooses.
//
// Debian's LibTorch calls the generic BLAS interface (libblas.so.3), which
// the alternatives system points at netlib's reference BLAS or at one of
// OpenBLAS's three builds. The engine names the one in use and makes its
// threads follow the engine's own.
#ifndef TERVIX_BACKEND_TORCH_BLAS_H
#define TERVIX_BACKEND_TORCH_BLAS_H

#include <string>

namespace tervix::backend::torch_engine {

enum class BlasThreading { kUnknown, kSerial, kPthread, kOpenMP };

struct BlasInfo {
    std::string name;    // "OpenBLAS 0.3.21", "reference BLAS", "unknown BLAS"
    std::string file;    // the file that holds sgemm_, empty if not found
    BlasThreading threading = BlasThreading::kUnknown;
};

// The BLAS of this process, found once (LibTorch loaded it with itself).
const BlasInfo& Blas();

// A short text for the device information: "OpenBLAS 0.3.21 (pthread)".
std::string BlasText();

// Makes the BLAS use `threads` threads where it has threads: OpenBLAS's
// pthread build keeps a pool of its own (all CPUs unless told), the OpenMP
// build takes LibTorch's OpenMP workers; the serial and reference ones run
// on the caller. Does nothing when the count is already in force.
void SetBlasThreads(int threads);

// The thread count the BLAS reports, 1 for a BLAS that has none.
int BlasThreads();

}  // namespace tervix::backend::torch_engine

#endif  // TERVIX_BACKEND_TORCH_BLAS_H

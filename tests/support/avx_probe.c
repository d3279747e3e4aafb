/* A function built for AVX, for the AVX check to catch. */
#include <immintrin.h>

__attribute__((target("avx"))) void AvxProbeAdd(float* values) {
    __m256 a = _mm256_loadu_ps(values);
    __m256 b = _mm256_loadu_ps(values + 8);
    _mm256_storeu_ps(values, _mm256_add_ps(a, b));
}

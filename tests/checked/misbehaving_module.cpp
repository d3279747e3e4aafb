// A back-end module that misbehaves on demand, for the verdicts of the
// checking program: the model file's first word says what its open does.
//   clean    opens; GetClassNum gives 3
//   refuse   refuses with the reason "the body is refused on purpose"
//   segv     writes through a null pointer
//   divide   divides an integer by zero
//   abort    calls abort
//   memory   allocates and fills memory until an allocation fails (2 GiB
//            at the most)
//   hang     never returns
//   forward  opens; GetClassNum writes through a null pointer
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tervix.h"

namespace {

std::string error;
volatile uintptr_t zero = 0;
volatile int divisor = 0;
bool crash_in_forward = false;

std::string Word(const char* path) {
    char word[32] = {};
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return std::string();
    const int n = std::fscanf(file, "%31s", word);
    std::fclose(file);
    return n == 1 ? word : "";
}

}  // namespace

extern "C" {

TervixHandle Tervix_Init(const char* path, int32_t, int32_t, int32_t) {
    const std::string word = Word(path);
    if (word == "clean") return 1;
    if (word == "forward") {
        crash_in_forward = true;
        return 1;
    }
    if (word == "segv") *reinterpret_cast<volatile int*>(zero) = 1;
    if (word == "divide") error = std::to_string(7 / divisor);
    if (word == "abort") std::abort();
    if (word == "memory") {
        // 2 GiB at the most, where no cap stops it first: status 99.
        std::vector<char*> held;
        for (int i = 0; i < 32; ++i) {
            char* block = new char[64 << 20];
            std::memset(block, 1, 64 << 20);
            held.push_back(block);
        }
        std::_Exit(99);
    }
    if (word == "hang") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    error = std::string(path) + ": the body is refused on purpose";
    return 0;
}

const char* Tervix_GetErrorString(TervixHandle) { return error.c_str(); }

int32_t Tervix_GetClassNum(TervixHandle) {
    if (crash_in_forward) *reinterpret_cast<volatile int*>(zero) = 1;
    return 3;
}

void Tervix_Close(TervixHandle) {}

}  // extern "C"

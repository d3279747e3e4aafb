// What the reliability suites share: whole numbers from the environment,
// the test program's folder, and model files made and checked byte for
// byte.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace reliability {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<char>;
using tervix::test_support::TempDir;

constexpr size_t kBlock = 4096;

// A whole number from the environment, or fallback.
inline long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtol(text, nullptr, 10);
}

inline fs::path ProgramDir() {
    char path[4096] = {};
    if (tervix::platform::OwnModulePath(path, sizeof path) == 0) return {};
    return fs::path(path).parent_path();
}

inline bool WriteWhole(const std::string& path, const Bytes& header,
                const Bytes& body) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    return static_cast<bool>(out);
}

// The first size bytes of a file; shorter when the file is.
inline Bytes ReadPrefix(const std::string& path, size_t size) {
    Bytes bytes(size);
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Whether the file's bytes from the end of the header on are body, byte
// for byte; read in pieces, so a 64 MiB body costs no second copy.
inline bool BodyIntact(const std::string& path, const Bytes& body) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kBlock));
    Bytes chunk(1 << 20);
    size_t at = 0;
    while (at < body.size()) {
        const size_t n = std::min(chunk.size(), body.size() - at);
        in.read(chunk.data(), static_cast<std::streamsize>(n));
        if (static_cast<size_t>(in.gcount()) != n ||
            std::memcmp(chunk.data(), body.data() + at, n) != 0) {
            return false;
        }
        at += n;
    }
    return in.peek() == std::ifstream::traits_type::eof();
}

// Bytes that no header or text resembles, the same on every run.
inline Bytes PseudoRandomBody(size_t size) {
    Bytes body(size);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(body.data() + i, &x, std::min<size_t>(8, size - i));
    }
    return body;
}

// A stamped header block: magic, time stamp, text, zero bytes.
inline Bytes StampedHeader(const char* magic, int64_t stamp, const std::string& text) {
    Bytes block(kBlock, 0);
    std::memcpy(block.data(), magic, 5);
    for (int i = 0; i < 8; ++i) {
        block[5 + i] = static_cast<char>(stamp >> (8 * i));
    }
    std::memcpy(block.data() + 13, text.data(), text.size());
    return block;
}

}  // namespace reliability

// Two contenders by turns (A B, then B A, ...) in blocks of rounds, for the
// programs that time whole calls of tens of milliseconds one at a time:
// each block gives the ratio of its two medians, the result is the median
// block with the range of all, so that a slow spell of the machine falls on
// both sides of a ratio.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tervix::bench {

inline double Seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Pair {
    double a = 0, b = 0, ratio = 0;  // medians over the blocks
    double lowest = 0, highest = 0;  // of the blocks' ratios
};

constexpr int kBlocks = 5;

inline Pair Alternate(int rounds, const std::function<void()>& a,
                      const std::function<void()>& b) {
    a();  // warm both
    b();
    std::vector<double> as, bs, ratios;
    for (int block = 0; block < kBlocks; ++block) {
        std::vector<double> ta, tb;
        for (int i = 0; i < rounds; ++i) {
            if (i % 2 == 0) {
                ta.push_back(Seconds(a));
                tb.push_back(Seconds(b));
            } else {
                tb.push_back(Seconds(b));
                ta.push_back(Seconds(a));
            }
        }
        as.push_back(Median(ta));
        bs.push_back(Median(tb));
        ratios.push_back(as.back() / bs.back());
    }
    Pair p{Median(as), Median(bs), Median(ratios), 0, 0};
    p.lowest = *std::min_element(ratios.begin(), ratios.end());
    p.highest = *std::max_element(ratios.begin(), ratios.end());
    return p;
}

inline std::string Ms(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    return text;
}

// A row of the programs' tables: the measure, both medians, the ratio and
// the range of the blocks', the target, and the verdict where a limit is
// given.
inline void Row(const std::string& measure, const Pair& p, const char* target = "",
                double limit = 0) {
    std::printf("| %s | %s | %s | %.3fx | %.3fx to %.3fx | %s | %s |\n", measure.c_str(),
                Ms(p.a).c_str(), Ms(p.b).c_str(), p.ratio, p.lowest, p.highest, target,
                limit > 0 ? (p.ratio <= limit ? "met" : "MISSED") : "");
    std::fflush(stdout);
}

inline std::vector<uint8_t> ReadBody(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tervix::bench

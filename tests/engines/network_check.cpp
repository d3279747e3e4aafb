// Opens real networks (tests/models/torchvision_nets.py) through the
// library and compares their answers with torch's: the top class equal and
// every probability within 1e-4 for a classifier, at least 99.9 % of the
// mask equal for a segmenter. One line per model file:
//
//   network_check DIR NAME[,NAME...] MODEL[,MODEL...]
//
// MODEL is a key of NAME.refs.json's "models" (op11, op13, op17, torch).
// Prints "NAME MODEL ok|FAILED <measure> open_ms=<ms> forward_ms=<ms>" and
// returns 1 when any model fails or is missing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "tervix.h"
#include "tervix_vision.h"

namespace {

using Clock = std::chrono::steady_clock;

// Decides classifiers only: Segment prints its largest probability difference but passes or fails
// on the mask alone.
constexpr double kProbabilityTolerance = 1e-4;
constexpr double kMaskAgreement = 0.999;

// Empty items are dropped, so "op11,,op17" gives two names and "," gives none.
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> items;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

// Returns false only when the file does not open, and then leaves bytes as they were.
bool ReadFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

double Ms(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The measure holds the compared numbers after a forward pass, or the reason when the comparison
// could not be made; main prints either in the same place.
struct Outcome {
    bool ok = false;
    std::string measure;
};

// Sets forward_ms only after a successful inference, so an early return leaves the caller's value
// in place.
Outcome Classify(TervixHandle handle, TervixImage& image, const rapidjson::Value& refs,
                 double& forward_ms) {
    const auto& expected = refs["probabilities"].GetArray();
    const int classes = Tervix_GetClassNum(handle);
    // Checked before the forward pass because the loop below indexes both the scores and torch's
    // list up to classes.
    if (classes != static_cast<int>(expected.Size())) {
        return {false, "classes=" + std::to_string(classes) + " torch=" +
                           std::to_string(expected.Size())};
    }
    std::vector<float> scores(classes);
    TervixClass best{-1, 0};
    const auto start = Clock::now();
    if (Tervix_Cls_Infer(handle, &image, &best, scores.data()) != 1) {
        return {false, std::string("infer: ") + Tervix_GetErrorString(handle)};
    }
    forward_ms = Ms(start);
    int torch_best = 0;
    double worst = 0;
    for (int k = 0; k < classes; ++k) {
        const double p = expected[k].GetDouble();
        // The strict comparison keeps the first of equal maxima: 0.2, 0.4, 0.4 gives class 1.
        if (p > expected[torch_best].GetDouble()) torch_best = k;
        worst = std::max(worst, std::fabs(p - scores[k]));
    }
    char text[128];
    std::snprintf(text, sizeof text, "top=%d torch_top=%d max_diff=%.2e", best.index,
                  torch_best, worst);
    return {best.index == torch_best && worst <= kProbabilityTolerance, text};
}

Outcome Segment(TervixHandle handle, TervixImage& image, const rapidjson::Value& refs,
                const std::string& dir, double& forward_ms) {
    std::string mask_ref, prob_ref;
    if (!ReadFile(dir + "/" + refs["mask_file"].GetString(), mask_ref) ||
        !ReadFile(dir + "/" + refs["probability_file"].GetString(), prob_ref)) {
        return {false, "missing reference mask"};
    }
    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    // The references are raw arrays, one byte per pixel for the mask and a four-byte float for the
    // probability: an image of 320 x 240 needs 76800 and 307200 bytes. The loop below relies on
    // these sizes.
    if (mask_ref.size() != pixels || prob_ref.size() != pixels * 4) {
        return {false, "reference of another size"};
    }
    std::vector<uint8_t> mask(pixels);
    std::vector<float> probability(pixels);
    const auto start = Clock::now();
    if (Tervix_Seg_InferV2(handle, &image, mask.data(), probability.data()) != 1) {
        return {false, std::string("infer: ") + Tervix_GetErrorString(handle)};
    }
    forward_ms = Ms(start);
    size_t same = 0;
    double worst = 0;
    for (size_t i = 0; i < pixels; ++i) {
        // A pixel whose class differs lowers the agreement but is left out of the largest
        // probability difference.
        if (mask[i] == static_cast<uint8_t>(mask_ref[i])) {
            ++same;
            float p;
            // Copied byte by byte because the string's buffer holds chars, not floats, and need
            // not be aligned for them. The file's bytes are taken in the machine's own order.
            std::copy_n(&prob_ref[i * 4], 4, reinterpret_cast<char*>(&p));
            worst = std::max(worst, std::fabs(static_cast<double>(p) - probability[i]));
        }
    }
    const double agreement = static_cast<double>(same) / static_cast<double>(pixels);
    char text[128];
    std::snprintf(text, sizeof text, "mask_equal=%.4f%% max_prob_diff=%.2e",
                  100.0 * agreement, worst);
    // For 224 x 224 = 50176 pixels, 50 differing ones still pass (0.99900) and 51 fail (0.99898).
    return {agreement >= kMaskAgreement, text};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: network_check DIR NAME[,NAME...] MODEL[,MODEL...]\n");
        return 2;
    }
    const std::string dir = argv[1];
    int failures = 0;
    for (const std::string& name : Split(argv[2])) {
        std::string text;
        rapidjson::Document refs;
        // The order matters: the text is parsed only once read, and the root must be an object
        // before members are looked up in it. A failure here counts once for the network, however
        // many models were asked for.
        if (!ReadFile(dir + "/" + name + ".refs.json", text) ||
            refs.Parse(text.c_str()).HasParseError() || !refs.IsObject()) {
            std::printf("%s - FAILED no references\n", name.c_str());
            ++failures;
            continue;
        }
        std::string pixels;
        // The result is not checked here: a file that does not open leaves pixels empty, which the
        // size check in the model loop reports for each model.
        ReadFile(dir + "/" + refs["image_file"].GetString(), pixels);
        TervixImage image{};
        image.width = refs["width"].GetInt();
        image.height = refs["height"].GetInt();
        image.channels = 3;
        image.stride = image.width * 3;
        // The record only points into pixels, which must stay unchanged while the models below
        // run.
        image.pixels = reinterpret_cast<const uint8_t*>(pixels.data());
        const bool classify = std::string(refs["task"].GetString()) == "classify";
        for (const std::string& key : Split(argv[3])) {
            // FindMember lets a missing key be reported as a failed model; operator[] requires the
            // key to exist.
            const auto model = refs["models"].FindMember(key.c_str());
            if (model == refs["models"].MemberEnd() ||
                pixels.size() != static_cast<size_t>(image.stride) * image.height) {
                std::printf("%s %s FAILED not generated\n", name.c_str(), key.c_str());
                ++failures;
                continue;
            }
            const std::string path = dir + "/" + model->value.GetString();
            const auto opening = Clock::now();
            const TervixHandle handle = Tervix_Init(path.c_str(), 0, DEVICE_CPU, 0);
            const double open_ms = Ms(opening);
            if (handle == 0) {
                std::printf("%s %s FAILED cannot open\n", name.c_str(), key.c_str());
                ++failures;
                continue;
            }
            // Stays 0 in the printed line when no forward pass succeeds.
            double forward_ms = 0;
            const Outcome outcome =
                classify ? Classify(handle, image, refs, forward_ms)
                         : Segment(handle, image, refs, dir, forward_ms);
            // Closed only now because the helpers ask the handle for its error text; the outcome
            // holds its own copy of it.
            Tervix_Close(handle);
            std::printf("%s %s %s %s open_ms=%.0f forward_ms=%.1f\n", name.c_str(),
                        key.c_str(), outcome.ok ? "ok" : "FAILED", outcome.measure.c_str(),
                        open_ms, forward_ms);
            // Puts each result out at once, so finished lines survive if a later model ends the
            // process.
            std::fflush(stdout);
            if (!outcome.ok) ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

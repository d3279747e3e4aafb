// The TorchScript test networks that tests/models/ makes, and torch's own
// answers for their images, as the tests read them.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tervix::test_support {

// LibTorch 1.13 leaks its archive reader's zip state (miniz's allocations,
// about 150 bytes) whenever it refuses an archive, since the reader throws
// from its constructor. Under AddressSanitizer the leak checker would fail
// every test of such a body; an open meant to fail runs in this scope, which
// hides leaks of the allocations made during it, and only those, from the
// checker. Every other check of the sanitizers stays on.
#if defined(__SANITIZE_ADDRESS__)
using RefusedLoadScope = __lsan::ScopedDisabler;
#else
struct RefusedLoadScope {
    RefusedLoadScope() {}
    ~RefusedLoadScope() {}
};
#endif

inline std::string TorchModel(const std::string& name) {
    return std::string(TERVIX_TORCH_MODELS) + "/" + name + ".pt";
}

// Everything from byte 4096 on: what the engine is handed.
inline std::vector<uint8_t> TorchBody(const std::string& name) {
    std::ifstream in(TorchModel(name), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() <= 4096) return {};
    return std::vector<uint8_t>(bytes.begin() + 4096, bytes.end());
}

struct TorchBox {
    int32_t class_index, left, top, right, bottom;
    float score;
};

// One image and torch's answers for it; the members a network has no
// answer of stay empty.
struct TorchCase {
    int32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;  // RGB, rows top to bottom, no padding
    std::vector<float> scores;        // classifier: probabilities
    std::vector<int32_t> mask;        // segmenter: class per pixel
    std::vector<float> probability;   // segmenter: winning probability per pixel
    std::vector<int32_t> pixel_counts;
    std::vector<float> rows;          // detector: the raw N x 6 output
    std::vector<TorchBox> boxes;      // detector: kept at the reference thresholds
};

struct TorchReference {
    std::vector<std::string> labels;
    float score_threshold = 0, nms_threshold = 0;
    std::vector<TorchCase> cases;
};

namespace torch_models_detail {

template <typename T>
std::vector<T> Numbers(const rapidjson::Value& object, const char* key) {
    std::vector<T> out;
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsArray()) return out;
    for (const auto& v : it->value.GetArray()) {
        if (v.IsNumber()) out.push_back(static_cast<T>(v.GetDouble()));
    }
    return out;
}

inline int32_t Int(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : -1;
}

inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace torch_models_detail

// Fails the calling test (and returns no cases) when the file is missing
// or malformed.
inline TorchReference ReadTorchReference(const std::string& name) {
    using namespace torch_models_detail;
    TorchReference ref;
    std::ifstream in(std::string(TERVIX_TORCH_MODELS) + "/" + name + ".json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    if (doc.HasParseError() || !doc.IsObject()) {
        ADD_FAILURE() << "no readable reference for " << name;
        return ref;
    }
    auto labels = doc.FindMember("labels");
    if (labels != doc.MemberEnd() && labels->value.IsArray()) {
        for (const auto& v : labels->value.GetArray()) {
            if (v.IsString()) ref.labels.push_back(v.GetString());
        }
    }
    auto number = [&](const char* key) {
        auto it = doc.FindMember(key);
        return it != doc.MemberEnd() && it->value.IsNumber()
                   ? static_cast<float>(it->value.GetDouble()) : 0.0f;
    };
    ref.score_threshold = number("score_threshold");
    ref.nms_threshold = number("nms_threshold");
    auto cases = doc.FindMember("cases");
    if (cases == doc.MemberEnd() || !cases->value.IsArray()) {
        ADD_FAILURE() << "no cases in the reference for " << name;
        return ref;
    }
    for (const auto& c : cases->value.GetArray()) {
        if (!c.IsObject()) continue;
        TorchCase one;
        one.width = Int(c, "width");
        one.height = Int(c, "height");
        one.channels = Int(c, "channels");
        auto pixels = c.FindMember("pixels");
        if (pixels != c.MemberEnd() && pixels->value.IsString()) {
            one.pixels = FromHex(pixels->value.GetString());
        }
        one.scores = Numbers<float>(c, "scores");
        one.mask = Numbers<int32_t>(c, "mask");
        one.probability = Numbers<float>(c, "probability");
        one.pixel_counts = Numbers<int32_t>(c, "pixel_counts");
        one.rows = Numbers<float>(c, "rows");
        auto boxes = c.FindMember("boxes");
        if (boxes != c.MemberEnd() && boxes->value.IsArray()) {
            for (const auto& b : boxes->value.GetArray()) {
                if (!b.IsObject()) continue;
                auto score = b.FindMember("score");
                one.boxes.push_back({Int(b, "class_index"), Int(b, "left"), Int(b, "top"),
                                     Int(b, "right"), Int(b, "bottom"),
                                     score != b.MemberEnd() && score->value.IsNumber()
                                         ? static_cast<float>(score->value.GetDouble())
                                         : -1.0f});
            }
        }
        EXPECT_EQ(one.pixels.size(),
                  static_cast<size_t>(one.width) * one.height * one.channels)
            << name << ": an image whose pixels do not fill it";
        ref.cases.push_back(std::move(one));
    }
    return ref;
}

}  // namespace tervix::test_support

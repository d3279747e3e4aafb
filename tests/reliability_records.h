// The two records that the crash writer stores in turn. They share the
// stored channel count, label count and geometry, so every write passes
// the checks and keeps the header's time stamp; their texts differ near
// the block's start, in its middle and near its end, so a header torn
// anywhere matches neither.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tervix.h"

namespace reliability {

// A record of one byte throughout, to show what an export left alone.
inline InferParam Filled(uint8_t byte) {
    InferParam p;
    std::memset(&p, byte, sizeof p);
    return p;
}

inline bool SameRecord(const InferParam& a, const InferParam& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

constexpr int32_t kChannel = 3;
constexpr int32_t kSide = 224;
constexpr size_t kLabelSize = 1680;

// The text the model file starts with: the same geometry, and two label
// names so long that either record's text reaches far into the block's
// second half, where a torn write would show too.
inline std::string InitialText() {
    return R"({"batch_size":1,"channel":3,"height":224,"width":224,)"
           R"("Label":[")" +
           std::string(kLabelSize, 'g') + R"(",")" +
           std::string(kLabelSize, 'b') + R"("]})";
}

inline InferParam Record(int which) {
    InferParam p{};
    p.batch_size = 1;
    p.channel = kChannel;
    p.width = kSide;
    p.height = kSide;
    p.label_num = 2;
    if (which == 0) {
        // Long: three inputs and three outputs with full-length names.
        p.input_scale = 1.0;
        p.image_scale = 1.0;
        for (int i = 0; i < kChannel; ++i) p.scale_values[i] = 255.0f;
        p.input_count = 3;
        p.output_count = 3;
        for (int i = 0; i < 3; ++i) {
            std::memset(p.input_name[i], 'a' + i, 63);
            std::memset(p.output_name[i], 'x' + i, 63);
        }
    } else {
        p.model_type = 1;
        p.use_model_type = 7;
        p.input_scale = 0.5;
        p.image_scale = 2.0;
        const float mean[kChannel] = {104.0f, 117.0f, 123.0f};
        for (int i = 0; i < kChannel; ++i) {
            p.mean_values[i] = mean[i];
            p.scale_values[i] = 1.0f;
        }
        p.input_count = 1;
        std::strcpy(p.input_name[0], "data");
        p.output_count = 1;
        std::strcpy(p.output_name[0], "prob");
    }
    return p;
}

}  // namespace reliability

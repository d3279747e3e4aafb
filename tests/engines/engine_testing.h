// What the engine tests share: the generated networks and their expected
// answers (tests/models), images as the data contract's records, and model
// files made from a parameter text and any body.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "tervix_vision.h"

namespace tervix::engine_test {

// Where the CTest fixture engine_models wrote the networks.
inline std::string DataPath(const std::string& name) {
    return std::string(TERVIX_ENGINE_TESTDATA) + "/" + name;
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing test data " << path
                           << " (made by the engine_models fixture)";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A model file: the magic, a zero time stamp, the parameter text, zeros to
// byte 4096, then the body.
inline std::string ModelFileBytes(const char* magic, const std::string& params,
                                  const std::string& body) {
    std::string head(4096, '\0');
    std::memcpy(&head[0], magic, 5);
    std::memcpy(&head[13], params.data(), params.size());
    return head + body;
}

// A test image with its pixels.
struct Image {
    std::string pixels;
    TervixImage record{};

    TervixImage* get() {
        record.pixels = reinterpret_cast<const uint8_t*>(pixels.data());
        return &record;
    }
};

inline Image LoadImage(const rapidjson::Value& c) {
    Image image;
    image.pixels = ReadBytes(DataPath(c["file"].GetString()));
    image.record.width = c["width"].GetInt();
    image.record.height = c["height"].GetInt();
    image.record.channels = c["channels"].GetInt();
    image.record.stride = c["stride"].GetInt();
    image.record.pixel_order = c["pixel_order"].GetInt();
    return image;
}

// An image of one colour.
inline Image PlainImage(int width, int height, int channels, uint8_t value) {
    Image image;
    image.pixels.assign(static_cast<size_t>(width) * height * channels,
                        static_cast<char>(value));
    image.record.width = width;
    image.record.height = height;
    image.record.channels = channels;
    image.record.stride = width * channels;
    return image;
}

// One network's expected answers (NAME.refs.json).
struct References {
    rapidjson::Document doc;

    explicit References(const std::string& name) {
        const std::string text = ReadBytes(DataPath(name + ".refs.json"));
        doc.Parse(text.c_str());
        EXPECT_FALSE(doc.HasParseError()) << name;
    }
    std::string ModelPath() const { return DataPath(doc["model"].GetString()); }
    int Classes() const { return doc["classes"].GetInt(); }
    const rapidjson::Value& Cases() const { return doc["cases"]; }
};

inline std::vector<float> Floats(const rapidjson::Value& array) {
    std::vector<float> values;
    for (const auto& v : array.GetArray()) values.push_back(v.GetFloat());
    return values;
}

constexpr float kTolerance = 1e-4f;

}  // namespace tervix::engine_test

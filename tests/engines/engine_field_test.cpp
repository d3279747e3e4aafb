// Detectors and segmenters as they are exported in the field, through the
// library: YOLO-family heads of both layouts, letterboxed images, one-channel
// foreground maps (tests/models/make_field_nets.py), each as an ONXRT and a
// TORCH file that one reference serves.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_testing.h"
#include "support/box_checks.h"
#include "tervix.h"

namespace tervix::engine_test {
namespace {

// Owns one library handle and closes it at the end of the scope, also when an ASSERT leaves the
// test early. A value of 0 means the model did not open: the constructor does not report it, so
// each test checks value itself, and the destructor then has nothing to close.
struct Handle {
    TervixHandle value;
    explicit Handle(const std::string& path)
        : value(Tervix_Init(path.c_str(), 0, DEVICE_CPU, 0)) {}
    ~Handle() {
        if (value != 0) Tervix_Close(value);
    }
    // A copy would close the same handle a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// The TorchScript engine ships for Linux only.
bool Runs(const std::string& format) {
#ifdef _WIN32
    // Skipped files are passed over silently, so on Windows the TorchScript half of each variant
    // is not tested.
    return format != "torch";
#else
    (void)format;
    return true;
#endif
}

// A reference box, with the member names of TervixBox so that the two can be compared field by
// field.
struct ExpectedBox {
    int32_t class_index;
    float score;
    int32_t left, top, right, bottom;
};

// Keeps the order of the reference list; an empty list gives an empty vector, for thresholds that
// leave no box.
std::vector<ExpectedBox> Boxes(const rapidjson::Value& list) {
    std::vector<ExpectedBox> boxes;
    for (const auto& b : list.GetArray()) {
        boxes.push_back({b["class_index"].GetInt(), b["score"].GetFloat(),
                         b["left"].GetInt(), b["top"].GetInt(), b["right"].GetInt(),
                         b["bottom"].GetInt()});
    }
    return boxes;
}

// Parse copies the strings it needs, so the document outlives the temporary file contents. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
rapidjson::Document ReadRefs(const std::string& name) {
    rapidjson::Document doc;
    doc.Parse(ReadBytes(DataPath(name + ".refs.json")).c_str());
    EXPECT_FALSE(doc.HasParseError()) << name;
    return doc;
}

// The parameter is the stem of a reference file: "yolo_k3" reads yolo_k3.refs.json, which in turn
// names the model files and images.
class FieldDetector : public testing::TestWithParam<const char*> {};

// The answers belong to the variant and not to the file, so each format is held to the same boxes.
// The class count is shared by all variants of one reference.
TEST_P(FieldDetector, EveryVariantAndFormatMatchesTheReference) {
    const rapidjson::Document refs = ReadRefs(GetParam());
    const int classes = refs["classes"].GetInt();
    for (const auto& variant : refs["variants"].GetArray()) {
        for (const auto& file : variant["files"].GetArray()) {
            const std::string format = file["format"].GetString();
            if (!Runs(format)) continue;
            SCOPED_TRACE(file["file"].GetString());
            Handle model(DataPath(file["file"].GetString()));
            // The calls below need an open model, so a handle of 0 ends the test here.
            ASSERT_NE(model.value, 0u);
            EXPECT_EQ(Tervix_GetClassNum(model.value), classes);
            for (const auto& c : variant["cases"].GetArray()) {
                Image image = LoadImage(c);
                for (const auto& a : c["answers"].GetArray()) {
                    const float score = a["score_threshold"].GetFloat();
                    const float nms = a["nms_threshold"].GetFloat();
                    SCOPED_TRACE(std::string(c["file"].GetString()) + " at " +
                                 std::to_string(score) + " / " + std::to_string(nms));
                    const std::vector<ExpectedBox> expected = Boxes(a["boxes"]);
                    std::vector<TervixBox> boxes(64);
                    // Starts at a count no answer can have, so a call that succeeds without
                    // writing it is noticed.
                    int32_t found = -1;
                    ASSERT_EQ(Tervix_Det_InferV2(model.value, image.get(), boxes.data(),
                                                 64, &found, score, nms),
                              1)
                        << Tervix_GetErrorString(model.value);
                    // ExpectSameBoxes gets a bare pointer without a length, so the count has to be
                    // settled before it runs.
                    ASSERT_EQ(found, static_cast<int32_t>(expected.size()));
                    test_support::ExpectSameBoxes(boxes.data(), expected, kTolerance);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, FieldDetector,
                         testing::Values("yolo_k1", "yolo_k3", "yolo_k80", "yolot_k1",
                                         "yolot_k3", "yolot_k80"));

class Foreground : public testing::TestWithParam<const char*> {};

// The network has one output channel, yet the library must report two classes and use 0 and 1 in
// the mask. The three Seg calls are checked against the same reference case.
TEST_P(Foreground, IsTwoClassesInEveryCallAndVariant) {
    const rapidjson::Document refs = ReadRefs(GetParam());
    for (const auto& variant : refs["variants"].GetArray()) {
        for (const auto& file : variant["files"].GetArray()) {
            if (!Runs(file["format"].GetString())) continue;
            SCOPED_TRACE(file["file"].GetString());
            Handle model(DataPath(file["file"].GetString()));
            ASSERT_NE(model.value, 0u);
            ASSERT_EQ(Tervix_GetClassNum(model.value), 2);
            for (const auto& c : variant["cases"].GetArray()) {
                SCOPED_TRACE(c["file"].GetString());
                Image image = LoadImage(c);
                // The cast comes first, so the product is computed in size_t and not in the
                // narrower type of the record.
                const size_t pixels = static_cast<size_t>(image.record.width) *
                                      image.record.height;
                std::vector<uint8_t> expected_mask;
                for (const auto& v : c["mask"].GetArray()) {
                    expected_mask.push_back(static_cast<uint8_t>(v.GetInt()));
                }
                // 0xEE is neither class 0 nor class 1, so a pixel the call leaves unwritten shows
                // up in the comparison.
                std::vector<uint8_t> mask(pixels, 0xEE);
                ASSERT_EQ(Tervix_Seg_Infer(model.value, image.get(), mask.data()), 1)
                    << Tervix_GetErrorString(model.value);
                EXPECT_EQ(mask, expected_mask);
                std::vector<float> probability(pixels);
                ASSERT_EQ(Tervix_Seg_InferV2(model.value, image.get(), mask.data(),
                                             probability.data()),
                          1);
                EXPECT_EQ(mask, expected_mask);
                const std::vector<float> expected_p = Floats(c["probability"]);
                // Keeps the largest difference of the whole map, so a bad map gives one failure
                // and not one per pixel.
                float worst = 0;
                for (size_t i = 0; i < pixels; ++i) {
                    worst = std::max(worst, std::abs(probability[i] - expected_p[i]));
                }
                EXPECT_LE(worst, kTolerance);
                // One element more than the two classes need: the last must still be -3 after the
                // call, which shows that nothing was written past the class count.
                std::vector<int32_t> counts(3, -3);
                ASSERT_EQ(Tervix_Seg_InferV3(model.value, image.get(), counts.data()), 1);
                EXPECT_EQ(counts[0], c["counts"][0].GetInt());
                EXPECT_EQ(counts[1], c["counts"][1].GetInt());
                EXPECT_EQ(counts[2], -3) << "written past the class count";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Maps, Foreground,
                         testing::Values("foreground_logits", "foreground_prob"));

// A yolo file whose labels outnumber its classes is refused at open, and a
// file naming an unknown layout too.
TEST(FieldMembers, LabelsPastTheClassesAndUnknownValuesAreRefusedAtOpen) {
    const std::string body = ReadBytes(DataPath("yolo_k3.onnx"));
    // Ends in a comma with the object still open: each case adds its own members and the closing
    // brace.
    const std::string base =
        "{\"channel\":3,\"width\":64,\"height\":48,\"mean_values\":[0,0,0],"
        "\"scale_values\":[255,255,255],\"input_count\":1,\"input_name\":[\"data\"],"
        "\"output_count\":1,\"output_name\":[\"head\"],";
    struct Case {
        const char* what;
        std::string members;
        bool opens;
    };
    // The head has three classes, so three labels fit and a fourth has no class to name. "YOLO" is
    // refused because layout names are matched by case. The transposed reading opens because it
    // takes the class count from the N dimension, so the shape alone does not rule it out.
    const Case cases[] = {
        {"three labels", "\"detection_layout\":\"yolo\",\"Label\":[\"a\",\"b\",\"c\"]}", true},
        {"four labels", "\"detection_layout\":\"yolo\",\"Label\":[\"a\",\"b\",\"c\",\"d\"]}", false},
        {"the transposed layout on a 1 x N x 8 head", "\"detection_layout\":\"yolo-transposed\"}", true},
        {"an unknown layout", "\"detection_layout\":\"YOLO\"}", false},
        {"an unknown suppression", "\"nms\":\"none\"}", false},
        {"a pad past 255", "\"pad_value\":256}", false},
    };
    const auto dir = std::filesystem::temp_directory_path() / "tervix-field-members";
    std::filesystem::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir / "model.onx").string();
        WriteBytes(path, ModelFileBytes("ONXRT", base + c.members, body));
        // Each turn writes to the same path. The handle is closed at the end of the turn, before
        // the next case overwrites the file.
        Handle model(path);
        // An EXPECT, so that the remaining cases and the clean-up below still run after a failure.
        EXPECT_EQ(model.value != 0, c.opens);
    }
    std::filesystem::remove_all(dir);
}

// The members lie beside the record's: a parameter write must keep them.
TEST(FieldMembers, AFileKeepsItsLayoutThroughAParameterWrite) {
    const auto dir = std::filesystem::temp_directory_path() / "tervix-field-write";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "model.onx").string();
    // Works on a copy, as the parameter write below changes the file in place and the test data is
    // shared.
    WriteBytes(path, ReadBytes(DataPath("yolot_k80.letterbox.onnx.model")));
    InferParam param{};
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
    // The parameters are read first and only this one is changed, so the write gives the others
    // back as they were.
    param.image_scale = 2.0;
    ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);
    {
        // The inner scope closes the model before the directory is removed; Windows may refuse to
        // delete a file that is still open.
        Handle model(path);
        ASSERT_NE(model.value, 0u);
        EXPECT_EQ(Tervix_GetClassNum(model.value), 80);
        // Letterboxed still: the reference's boxes for the portrait image.
        const rapidjson::Document refs = ReadRefs("yolot_k80");
        // Chosen by position: the letterbox variant and its portrait image must both stay second
        // in the reference file, or this compares with the wrong boxes.
        const auto& c = refs["variants"][1]["cases"][1];
        const auto& a = c["answers"][0];
        Image image = LoadImage(c);
        std::vector<TervixBox> boxes(64);
        int32_t found = -1;
        ASSERT_EQ(Tervix_Det_InferV2(model.value, image.get(), boxes.data(), 64, &found,
                                     a["score_threshold"].GetFloat(),
                                     a["nms_threshold"].GetFloat()),
                  1);
        const std::vector<ExpectedBox> expected = Boxes(a["boxes"]);
        ASSERT_EQ(found, static_cast<int32_t>(expected.size()));
        test_support::ExpectSameBoxes(boxes.data(), expected, kTolerance);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tervix::engine_test

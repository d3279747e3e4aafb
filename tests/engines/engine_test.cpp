// The CPU engine through the library, as an application uses it: the
// generated networks' answers against the references computed at
// generation time, and every call of the data contract.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_testing.h"
#include "support/box_checks.h"
#include "tervix.h"

namespace tervix::engine_test {
namespace {

// A model opened through the library, closed at the end of the test.
class Opened {
public:
    // A refused file raises nothing here: handle_ is then 0, so a test has to check get() before
    // it uses the model.
    explicit Opened(const std::string& path, int32_t threads = 0)
        : handle_(Tervix_Init(path.c_str(), threads, DEVICE_CPU, 0)) {}
    ~Opened() {
        if (handle_ != 0) Tervix_Close(handle_);
    }
    // A copy would hold the same handle, and both destructors would close it.
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    TervixHandle get() const { return handle_; }
    // Returns a copy of the text, so it stays valid whatever the next call on the model does to
    // the reason. For a failed open this asks under handle 0.
    std::string Error() const { return Tervix_GetErrorString(handle_); }

private:
    TervixHandle handle_;
};

// ---- Answers against the references ----------------------------------

class Classification : public testing::TestWithParam<const char*> {};

// One open model answers for all images of the reference in turn, so an answer that depended on
// the image before it would show up too.
TEST_P(Classification, MatchesTheReferenceForEveryImage) {
    const References refs(GetParam());
    Opened model(refs.ModelPath());
    ASSERT_NE(model.get(), 0u);
    ASSERT_EQ(Tervix_GetClassNum(model.get()), refs.Classes());
    for (const auto& c : refs.Cases().GetArray()) {
        SCOPED_TRACE(c["file"].GetString());
        Image image = LoadImage(c);
        const std::vector<float> expected = Floats(c["scores"]);
        // One element more than there are classes, filled with -7, which no probability can be. If
        // the call writes past the class count, the last element changes.
        std::vector<float> scores(expected.size() + 1, -7.0f);
        TervixClass best{-1, -1.0f};
        ASSERT_EQ(Tervix_Cls_Infer(model.get(), image.get(), &best, scores.data()), 1)
            << model.Error();
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_NEAR(scores[k], expected[k], kTolerance) << "class " << k;
        }
        EXPECT_EQ(scores.back(), -7.0f) << "written past the class count";
        EXPECT_EQ(best.index, c["best"].GetInt());
        // The expected score is looked up with the reference's best class, not the model's, so a
        // wrong index from the model cannot read outside the vector.
        EXPECT_NEAR(best.score, expected[c["best"].GetInt()], kTolerance);
        // The scores are optional, and the reserved bytes are ignored.
        image.record.reserved[0] = 0xff;
        image.record.reserved[3] = 0x01;
        TervixClass again{-1, -1.0f};
        // The same pixels go in a second time without room for scores. The best class must be the
        // same to the last bit, hence exact equality here where the reference gets a tolerance.
        ASSERT_EQ(Tervix_Cls_Infer(model.get(), image.get(), &again, nullptr), 1);
        EXPECT_EQ(again.index, best.index);
        EXPECT_EQ(again.score, best.score);
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, Classification,
                         testing::Values("classifier", "classifier_gray",
                                         "caffe_classifier"));

class Segmentation : public testing::TestWithParam<const char*> {};

// The three calls are three views of one answer: the class of each pixel, the same with its
// probability, and the number of pixels per class. Testing them on the same image catches one call
// drifting away from the others.
TEST_P(Segmentation, MatchesTheReferenceInEveryCall) {
    const References refs(GetParam());
    Opened model(refs.ModelPath());
    ASSERT_NE(model.get(), 0u) << Tervix_GetErrorString(0);
    ASSERT_EQ(Tervix_GetClassNum(model.get()), refs.Classes());
    for (const auto& c : refs.Cases().GetArray()) {
        SCOPED_TRACE(c["file"].GetString());
        Image image = LoadImage(c);
        // The results are laid out for the image handed in and not for the network's input size:
        // an image of 20 x 10 needs 200 mask bytes, whatever the network takes.
        const size_t pixels = static_cast<size_t>(image.record.width) *
                              image.record.height;
        std::vector<uint8_t> expected_mask;
        for (const auto& v : c["mask"].GetArray()) {
            expected_mask.push_back(static_cast<uint8_t>(v.GetInt()));
        }
        ASSERT_EQ(expected_mask.size(), pixels);

        // The extra byte is a guard. 0xEE would be class 238, far above the class counts used
        // here, so an overrun is not mistaken for a real class. It is taken off again before the
        // whole vectors are compared.
        std::vector<uint8_t> mask(pixels + 1, 0xEE);
        ASSERT_EQ(Tervix_Seg_Infer(model.get(), image.get(), mask.data()), 1)
            << model.Error();
        EXPECT_EQ(mask.back(), 0xEE) << "written past the image";
        mask.pop_back();
        EXPECT_EQ(mask, expected_mask);

        std::vector<uint8_t> mask2(pixels);
        std::vector<float> probability(pixels);
        ASSERT_EQ(Tervix_Seg_InferV2(model.get(), image.get(), mask2.data(),
                                     probability.data()),
                  1);
        EXPECT_EQ(mask2, expected_mask);
        const std::vector<float> expected_p = Floats(c["probability"]);
        // Only the largest difference is kept, so a bad probability map gives one failure message
        // and not one for each pixel.
        float worst = 0;
        for (size_t i = 0; i < pixels; ++i) {
            worst = std::max(worst, std::abs(probability[i] - expected_p[i]));
        }
        EXPECT_LE(worst, kTolerance);

        // The guard is -3 because a pixel count cannot be negative. One element is added for it
        // and removed before the comparison.
        std::vector<int32_t> counts(refs.Classes() + 1, -3);
        ASSERT_EQ(Tervix_Seg_InferV3(model.get(), image.get(), counts.data()), 1);
        EXPECT_EQ(counts.back(), -3) << "written past the class count";
        counts.pop_back();
        std::vector<int32_t> expected_counts;
        for (const auto& v : c["counts"].GetArray()) {
            expected_counts.push_back(v.GetInt());
        }
        EXPECT_EQ(counts, expected_counts);
    }
}

// segmenter_misdeclared declares its maps of another shape than it gives:
// the engine must answer from the maps it gives, in every call.
INSTANTIATE_TEST_SUITE_P(Networks, Segmentation,
                         testing::Values("segmenter", "segmenter_pair",
                                         "segmenter_misdeclared"));

// Each reference box is a list of six numbers in the order of TervixBox's fields: the second is a
// fraction, the others are whole numbers. The braces fill the struct by position, so a change in
// the order of its fields has to be matched here.
std::vector<TervixBox> ExpectedBoxes(const rapidjson::Value& list) {
    std::vector<TervixBox> boxes;
    for (const auto& b : list.GetArray()) {
        boxes.push_back(TervixBox{b[0].GetInt(), b[1].GetFloat(), b[2].GetInt(),
                                  b[3].GetInt(), b[4].GetInt(), b[5].GetInt()});
    }
    return boxes;
}

void ExpectSameBoxes(const std::vector<TervixBox>& got,
                     const std::vector<TervixBox>& expected) {
    // The shared check below gets a bare pointer without a length, so the sizes have to agree
    // before it runs. A failed ASSERT leaves only this function; the calling test goes on with its
    // next case.
    ASSERT_EQ(got.size(), expected.size());
    tervix::test_support::ExpectSameBoxes(got.data(), expected, kTolerance);
}

// All pairs of thresholds run on the same open model, which shows that they belong to the call and
// leave nothing behind in the model.
TEST(Detection, MatchesTheReferenceAtEveryThreshold) {
    const References refs("detector");
    Opened model(refs.ModelPath());
    ASSERT_NE(model.get(), 0u) << Tervix_GetErrorString(0);
    for (const auto& c : refs.Cases().GetArray()) {
        Image image = LoadImage(c);
        for (const auto& t : c["boxes"].GetArray()) {
            const float score = t["score_threshold"].GetFloat();
            const float nms = t["nms_threshold"].GetFloat();
            SCOPED_TRACE(std::string(c["file"].GetString()) + " at " +
                         std::to_string(score) + " / " + std::to_string(nms));
            std::vector<TervixBox> boxes(16);
            int32_t found = -1;
            ASSERT_EQ(Tervix_Det_InferV2(model.get(), image.get(), boxes.data(),
                                         16, &found, score, nms),
                      1)
                << model.Error();
            // found starts at -1 so that a call which never sets it is noticed. max turns that
            // into an empty list; cast directly to size_t, -1 would ask for an enormous vector.
            boxes.resize(static_cast<size_t>(std::max(found, 0)));
            ExpectSameBoxes(boxes, ExpectedBoxes(t["boxes"]));
        }
    }
}

TEST(Detection, PlainCallUsesTheDocumentedDefaults) {
    const References refs("detector");
    Opened model(refs.ModelPath());
    ASSERT_NE(model.get(), 0u);
    for (const auto& c : refs.Cases().GetArray()) {
        Image image = LoadImage(c);
        // The first entry of the list has to be the one computed with the default thresholds. The
        // two ASSERTs check this, so changed defaults without new references stop here and do not
        // appear as puzzling box differences.
        const auto& defaults = c["boxes"][0];
        ASSERT_EQ(defaults["score_threshold"].GetFloat(), TERVIX_DET_SCORE_THRESHOLD);
        ASSERT_EQ(defaults["nms_threshold"].GetFloat(), TERVIX_DET_NMS_THRESHOLD);
        std::vector<TervixBox> boxes(16);
        int32_t found = -1;
        ASSERT_EQ(Tervix_Det_Infer(model.get(), image.get(), boxes.data(), 16,
                                   &found),
                  1);
        boxes.resize(static_cast<size_t>(std::max(found, 0)));
        ExpectSameBoxes(boxes, ExpectedBoxes(defaults["boxes"]));
    }
}

TEST(Detection, WritesAtMostCapacityBoxesBestFirst) {
    const References refs("detector");
    Opened model(refs.ModelPath());
    ASSERT_NE(model.get(), 0u);
    const auto& c = refs.Cases()[0];
    Image image = LoadImage(c);
    const std::vector<TervixBox> all = ExpectedBoxes(c["boxes"][1]["boxes"]);
    // With at least three boxes, the capacities 1 and 2 below really cut the list.
    ASSERT_GE(all.size(), 3u);
    const float score = c["boxes"][1]["score_threshold"].GetFloat();
    const float nms = c["boxes"][1]["nms_threshold"].GetFloat();
    // The capacities lie below, at and above the number of boxes. With five boxes in the
    // reference, capacity 2 must give found 2 and leave boxes[2] at -9, while capacity 100 gives
    // found 5 and leaves boxes[5] alone.
    for (int32_t capacity : {0, 1, 2, static_cast<int32_t>(all.size()), 100}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        // The spare box gives capacity 0 an element to watch as well, and it keeps
        // boxes[expected_n] inside the vector when capacity equals the number of boxes.
        std::vector<TervixBox> boxes(static_cast<size_t>(capacity) + 1,
                                     TervixBox{-9, -9, -9, -9, -9, -9});
        int32_t found = -1;
        ASSERT_EQ(Tervix_Det_InferV2(model.get(), image.get(), boxes.data(),
                                     capacity, &found, score, nms),
                  1);
        const auto expected_n =
            std::min(all.size(), static_cast<size_t>(capacity));
        ASSERT_EQ(found, static_cast<int32_t>(expected_n));
        EXPECT_EQ(boxes[expected_n].class_index, -9) << "written past the boxes";
        boxes.resize(expected_n);
        // Comparing with the front of the full list shows which boxes a small capacity drops:
        // those at the end.
        ExpectSameBoxes(boxes, std::vector<TervixBox>(all.begin(),
                                                      all.begin() + expected_n));
    }
    // No room and no array is an answer too.
    int32_t found = -1;
    // The null array is accepted because the capacity is 0; with a capacity of 4 the same call has
    // to fail, as NullRecordsFailWithAReason checks.
    EXPECT_EQ(Tervix_Det_Infer(model.get(), image.get(), nullptr, 0, &found), 1);
    EXPECT_EQ(found, 0);
}

TEST(CaffeBody, EveryFormOfDeclaringTheInputGivesTheSameAnswers) {
    const References refs("caffe_classifier");
    const std::string prototxt = ReadBytes(DataPath("caffe_classifier.prototxt"));
    const std::string weights = ReadBytes(DataPath("caffe_classifier.caffemodel"));
    const std::string params = ReadBytes(DataPath("caffe_classifier.json"));
    const std::string shape = "input_shape { dim: 1 dim: 3 dim: 8 dim: 10 }";
    // with() replaces this exact text. Were it not in the prototxt, find would return npos and
    // replace would throw.
    ASSERT_NE(prototxt.find(shape), std::string::npos);
    // Works on a fresh copy for each form, so the replacements do not add up. drop_input also
    // removes the 13 characters of the input line, because an Input layer declares "data" itself
    // and the network would otherwise declare it twice.
    auto with = [&](const std::string& declaration, bool drop_input) {
        std::string text = prototxt;
        text.replace(text.find(shape), shape.size(), declaration);
        if (drop_input) text.replace(text.find("input: \"data\""), 13, "");
        return text;
    };
    const struct {
        const char* form;
        std::string prototxt;
    } cases[] = {
        {"input_shape", prototxt},
        {"input_dim", with("input_dim: 1 input_dim: 3 input_dim: 8 input_dim: 10",
                           false)},
        {"Input layer",
         with("layer { name: \"data\" type: \"Input\" top: \"data\"\n"
              "  input_param { shape { dim: 1 dim: 3 dim: 8 dim: 10 } } }",
              true)},
    };
    const auto& c = refs.Cases()[1];
    Image image = LoadImage(c);
    const std::vector<float> expected = Floats(c["scores"]);
    for (const auto& form : cases) {
        SCOPED_TRACE(form.form);
        // The body begins with the length of the prototxt in four bytes, lowest byte first, so
        // that a reader can tell where the text ends and the weights begin. A length of 300,
        // 0x012C, is written as 2C 01 00 00.
        std::string body(4, '\0');
        for (int i = 0; i < 4; ++i) {
            body[i] = static_cast<char>((form.prototxt.size() >> (8 * i)) & 0xff);
        }
        const std::string path = DataPath(std::string("form-") + form.form + ".model");
        WriteBytes(path, ModelFileBytes("CAFFE", params, body + form.prototxt + weights));
        Opened model(path);
        ASSERT_NE(model.get(), 0u);
        int32_t width = 0, height = 0;
        char name[TERVIX_NAME_SIZE] = "";
        ASSERT_EQ(Tervix_GetInputInfo(model.get(), &width, &height, nullptr,
                                      nullptr, name),
                  1);
        // Caffe lists the dimensions as batch, channels, height, width, so of 1, 3, 8, 10 the
        // height is 8 and the width 10. Because they differ, a swap would be noticed.
        EXPECT_EQ(width, 10);
        EXPECT_EQ(height, 8);
        EXPECT_STREQ(name, "data");
        std::vector<float> scores(expected.size());
        TervixClass best;
        ASSERT_EQ(Tervix_Cls_Infer(model.get(), image.get(), &best, scores.data()), 1)
            << model.Error();
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_NEAR(scores[k], expected[k], kTolerance);
        }
        std::filesystem::remove(path);
    }
}

// ---- The contract's other calls --------------------------------------

TEST(Contract, InputInfoIsTheNetworksInput) {
    // Two of the networks are wider than they are high, 16 x 12 and 10 x 8; the square ones could
    // not reveal a swapped width and height.
    struct Case {
        const char* name;
        int32_t width, height, channels;
    };
    for (const Case& c : {Case{"classifier", 16, 12, 3},
                          Case{"classifier_gray", 10, 10, 1},
                          Case{"caffe_classifier", 10, 8, 3},
                          Case{"detector", 32, 32, 3}}) {
        SCOPED_TRACE(c.name);
        Opened model(References(c.name).ModelPath());
        ASSERT_NE(model.get(), 0u);
        int32_t width = 0, height = 0, channels = 0, batch = 0;
        char name[TERVIX_NAME_SIZE] = "unchanged";
        ASSERT_EQ(Tervix_GetInputInfo(model.get(), &width, &height, &channels,
                                      &batch, name),
                  1);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(batch, 1);
        EXPECT_STREQ(name, "data");
        // Any result may be left out.
        int32_t only_width = 0;
        // Each pointer but the first is null, and the call must still succeed and fill the one it
        // got.
        EXPECT_EQ(Tervix_GetInputInfo(model.get(), &only_width, nullptr, nullptr,
                                      nullptr, nullptr),
                  1);
        EXPECT_EQ(only_width, c.width);
    }
}

TEST(Contract, LabelNamesFallBackToClassNumbers) {
    struct Case {
        const char* model;
        int32_t index;
        const char* name;  // null: the call fails
    };
    // The classifier has five outputs but three labels: index 2 gives a stored label, 3 and 4 fall
    // back to the number, and 5 and -1 lie outside the outputs and fail. The range is therefore
    // set by the class count, not by the labels.
    const Case cases[] = {
        {"classifier", 0, "cat"},      {"classifier", 2, "bird"},
        {"classifier", 3, "class 3"},  {"classifier", 4, "class 4"},
        {"classifier", 5, nullptr},    {"classifier", -1, nullptr},
        {"caffe_classifier", 0, "class 0"}, {"caffe_classifier", 2, "class 2"},
        {"caffe_classifier", 3, nullptr},
        {"segmenter", 1, "red"},       {"segmenter", 3, "class 3"},
        {"detector", 1, "car"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.index));
        Opened model(References(c.model).ModelPath());
        ASSERT_NE(model.get(), 0u);
        char name[TERVIX_LABEL_SIZE] = "unchanged";
        const uint8_t ok = Tervix_GetLabelName(model.get(), name, c.index);
        if (c.name == nullptr) {
            EXPECT_EQ(ok, 0);
            EXPECT_NE(model.Error(), "");
        } else {
            ASSERT_EQ(ok, 1) << model.Error();
            EXPECT_STREQ(name, c.name);
        }
    }
}

TEST(Contract, ClassCountComesFromTheOutputNotTheLabels) {
    struct Case {
        const char* model;
        int32_t classes;
    };
    // classifier: 5 outputs, 3 labels; caffe_classifier: 3 outputs, no
    // labels; segmenter: 4 maps, 2 labels; detector: rows name no count,
    // so its 3 labels.
    for (const Case& c : {Case{"classifier", 5}, Case{"caffe_classifier", 3},
                          Case{"segmenter", 4}, Case{"segmenter_pair", 4},
                          Case{"detector", 3}}) {
        SCOPED_TRACE(c.model);
        Opened model(References(c.model).ModelPath());
        ASSERT_NE(model.get(), 0u);
        EXPECT_EQ(Tervix_GetClassNum(model.get()), c.classes);
    }
}

TEST(Contract, ModelTypeIsOnePlusTheParameters) {
    Opened plain(References("segmenter").ModelPath());
    Opened pair(References("segmenter_pair").ModelPath());
    // The result is the stored model_type plus one, so 0 gives 1 and 2 gives 3. That leaves 0 free
    // to report a failure.
    EXPECT_EQ(Tervix_GetModelType(plain.get()), 1);
    EXPECT_EQ(Tervix_GetModelType(pair.get()), 3);
}

TEST(Contract, NullRecordsFailWithAReason) {
    Opened cls(References("classifier").ModelPath());
    Opened seg(References("segmenter").ModelPath());
    Opened det(References("detector").ModelPath());
    ASSERT_NE(cls.get() * seg.get() * det.get(), 0u);
    Image image = PlainImage(16, 16, 3, 90);
    TervixClass best;
    TervixBox boxes[4];
    int32_t found = 0;
    // Room for a full answer: 256 bytes are the 16 x 16 pixels of the image, and 8 counts are more
    // than the segmenter's 4 classes. So the missing argument is what makes a call fail, not a
    // small buffer.
    uint8_t mask[256];
    int32_t counts[8];
    // model is a reference because Opened cannot be copied. It has to be the model that run calls,
    // since the reason is kept per handle and is read from there.
    struct Case {
        const char* call;
        const Opened& model;
        std::function<uint8_t()> run;
    };
    // The lambdas capture by reference and run later, in the loop below, while the models and
    // buffers above are still alive.
    const Case cases[] = {
        {"Cls_Infer without image", cls,
         [&] { return Tervix_Cls_Infer(cls.get(), nullptr, &best, nullptr); }},
        {"Cls_Infer without result", cls,
         [&] { return Tervix_Cls_Infer(cls.get(), image.get(), nullptr, nullptr); }},
        {"Det_Infer without image", det,
         [&] { return Tervix_Det_Infer(det.get(), nullptr, boxes, 4, &found); }},
        {"Det_Infer without boxes", det,
         [&] { return Tervix_Det_Infer(det.get(), image.get(), nullptr, 4, &found); }},
        {"Det_Infer without count", det,
         [&] { return Tervix_Det_Infer(det.get(), image.get(), boxes, 4, nullptr); }},
        {"Det_InferV2 with negative capacity", det,
         [&] {
             return Tervix_Det_InferV2(det.get(), image.get(), boxes, -1, &found,
                                       0.2f, 0.4f);
         }},
        {"Seg_Infer without mask", seg,
         [&] { return Tervix_Seg_Infer(seg.get(), image.get(), nullptr); }},
        {"Seg_InferV2 without mask", seg,
         [&] { return Tervix_Seg_InferV2(seg.get(), image.get(), nullptr, nullptr); }},
        {"Seg_InferV3 without counts", seg,
         [&] { return Tervix_Seg_InferV3(seg.get(), image.get(), nullptr); }},
        {"Seg_Infer without image", seg,
         [&] { return Tervix_Seg_Infer(seg.get(), nullptr, mask); }},
        {"Seg_InferV3 without image", seg,
         [&] { return Tervix_Seg_InferV3(seg.get(), nullptr, counts); }},
        {"GetLabelName without buffer", cls,
         [&] { return Tervix_GetLabelName(cls.get(), nullptr, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.run(), 0);
        EXPECT_NE(c.model.Error(), "");
        // The next successful call clears the reason.
        ASSERT_EQ(Tervix_GetInputInfo(c.model.get(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
                  1);
        EXPECT_EQ(c.model.Error(), "");
    }
}

TEST(Contract, ImagesTheNetworkCannotTakeFailWithAReason) {
    Opened model(References("classifier").ModelPath());
    ASSERT_NE(model.get(), 0u);
    struct Case {
        const char* what;
        int32_t width, height, channels, stride, order;
        bool pixels;
        const char* reason;  // part of the expected error text
    };
    // Each row breaks one rule and keeps to the others, so the reason can be tied to it. The short
    // stride is 23 where eight pixels of three channels need 24, and the size rows expect the size
    // as text, width first: "8x-1".
    const Case cases[] = {
        {"two channels", 8, 8, 2, 16, 0, true, "channels"},
        {"five channels", 8, 8, 5, 40, 0, true, "channels"},
        {"zero width", 0, 8, 3, 24, 0, true, "0x8"},
        {"negative height", 8, -1, 3, 24, 0, true, "8x-1"},
        {"short stride", 8, 8, 3, 23, 0, true, "stride"},
        {"unknown pixel order", 8, 8, 3, 24, 2, true, "pixel order"},
        {"gray in BGR order", 8, 8, 1, 8, 1, true, "BGR"},
        {"no pixels", 8, 8, 3, 24, 0, false, "no pixels"},
    };
    // Sized for the largest row, eight lines with a stride of 40, which makes 320 bytes. Were an
    // image accepted by mistake, its lines would still lie inside the buffer.
    std::vector<uint8_t> pixels(8 * 40, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TervixImage image{c.width, c.height, c.channels, c.stride, c.order,
                          {0, 0, 0, 0}, c.pixels ? pixels.data() : nullptr};
        TervixClass best;
        EXPECT_EQ(Tervix_Cls_Infer(model.get(), &image, &best, nullptr), 0);
        EXPECT_NE(model.Error().find(c.reason), std::string::npos)
            << model.Error();
    }
}

TEST(Contract, AnOutputOfAnotherTaskFailsWithAReason) {
    Opened cls(References("classifier").ModelPath());
    Opened seg(References("segmenter").ModelPath());
    Opened det(References("detector").ModelPath());
    Image image = PlainImage(16, 16, 3, 120);
    TervixClass best;
    std::vector<uint8_t> mask(256);
    TervixBox boxes[8];
    int32_t found;
    EXPECT_EQ(Tervix_Cls_Infer(seg.get(), image.get(), &best, nullptr), 0);
    // The reason is read straight after each call, because cls is used twice below and its second
    // failure replaces the first text.
    EXPECT_NE(seg.Error().find("class scores"), std::string::npos) << seg.Error();
    EXPECT_EQ(Tervix_Seg_Infer(cls.get(), image.get(), mask.data()), 0);
    EXPECT_NE(cls.Error().find("class maps"), std::string::npos) << cls.Error();
    EXPECT_EQ(Tervix_Det_Infer(cls.get(), image.get(), boxes, 8, &found), 0);
    EXPECT_NE(cls.Error().find("x1, y1"), std::string::npos) << cls.Error();
    EXPECT_EQ(Tervix_Seg_Infer(det.get(), image.get(), mask.data()), 0);
}

TEST(Contract, ThreadCountsGiveTheSameAnswers) {
    const References refs("classifier");
    Image image = LoadImage(refs.Cases()[1]);
    std::vector<std::vector<float>> answers;
    // A count of 0 is a valid request and gives the first answer, against which the runs with 1
    // and 3 threads are compared.
    for (int32_t threads : {0, 1, 3}) {
        Opened model(refs.ModelPath(), threads);
        ASSERT_NE(model.get(), 0u) << threads;
        std::vector<float> scores(5);
        TervixClass best;
        ASSERT_EQ(Tervix_Cls_Infer(model.get(), image.get(), &best, scores.data()), 1);
        answers.push_back(scores);
    }
    for (size_t i = 1; i < answers.size(); ++i) {
        for (size_t k = 0; k < 5; ++k) {
            // A small tolerance and not equality: work split over several threads may add
            // floating-point numbers in another order and round differently.
            EXPECT_NEAR(answers[i][k], answers[0][k], 1e-6);
        }
    }
    // A negative count must be refused at the open and not be treated like 0.
    Opened negative(refs.ModelPath(), -1);
    EXPECT_EQ(negative.get(), 0u);
}

// ---- What the parameters drive ----------------------------------------

class ChangedParameters : public testing::Test {
protected:
    // Each test gets its own copy of the classifier, named after the test, so tests running at the
    // same time do not change each other's file. param_ is read from that copy: a test alters
    // single fields and stores the rest as they were.
    void SetUp() override {
        path_ = (std::filesystem::path(DataPath("")) /
                 ("changed-" + std::string(testing::UnitTest::GetInstance()
                                               ->current_test_info()
                                               ->name()) +
                  ".model"))
                    .string();
        std::filesystem::copy_file(References("classifier").ModelPath(), path_,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(Tervix_GetInferParamFormModelFile(path_.c_str(), &param_), 1);
    }
    // The models a test opens are locals of its body, so they are closed before the file is
    // removed here.
    void TearDown() override { std::filesystem::remove(path_); }
    // A change to param_ takes effect only through this call followed by a new open; a test has to
    // store first and open afterwards. A failed ASSERT in here does not end the calling test.
    void Store() {
        ASSERT_EQ(Tervix_SetInferParamToModelFile(path_.c_str(), &param_), 1);
    }

    std::string path_;
    InferParam param_{};
};

TEST_F(ChangedParameters, ZeroSizeTakesTheNetworksOwn) {
    param_.width = 0;
    param_.height = 0;
    Store();
    Opened model(path_);
    ASSERT_NE(model.get(), 0u);
    int32_t width = 0, height = 0;
    ASSERT_EQ(Tervix_GetInputInfo(model.get(), &width, &height, nullptr, nullptr,
                                  nullptr),
              1);
    // The size has to come from the network, as the file now stores 0 for both; 16 x 12 is what
    // InputInfoIsTheNetworksInput finds for the unchanged file.
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 12);
}

TEST_F(ChangedParameters, UnknownTensorNamesFallBackToTheFirst) {
    // Both names are changed in the file, yet the open must succeed. The input name reported below
    // is then the network's real one and not the one stored.
    std::strcpy(param_.input_name[0], "no_such_input");
    std::strcpy(param_.output_name[0], "no_such_output");
    Store();
    Opened model(path_);
    ASSERT_NE(model.get(), 0u);
    char name[TERVIX_NAME_SIZE] = "";
    ASSERT_EQ(Tervix_GetInputInfo(model.get(), nullptr, nullptr, nullptr,
                                  nullptr, name),
              1);
    EXPECT_STREQ(name, "data");
    EXPECT_EQ(Tervix_GetClassNum(model.get()), 5);
}

TEST_F(ChangedParameters, NormalisationFollowsMeanAndScale) {
    // A plain image at the mean of every channel is an all-zero input,
    // whatever the scale: two files with other scales agree on it.
    Image image = PlainImage(16, 12, 3, 0);
    // The channels of a pixel lie side by side: channel c of pixel i is at i * 3 + c. The cast
    // drops a fraction, so the input is exactly zero only when the means are whole numbers.
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 16 * 12; ++i) {
            image.pixels[i * 3 + c] = static_cast<char>(param_.mean_values[c]);
        }
    }
    Opened original(References("classifier").ModelPath());
    std::vector<float> first(5), second(5);
    TervixClass best;
    ASSERT_EQ(Tervix_Cls_Infer(original.get(), image.get(), &best, first.data()), 1);
    // With the pixels at the mean, the scale multiplies zero, and even three times the scale must
    // leave the scores alone.
    for (float& s : param_.scale_values) s *= 3;
    Store();
    Opened rescaled(path_);
    ASSERT_EQ(Tervix_Cls_Infer(rescaled.get(), image.get(), &best, second.data()), 1);
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(first[k], second[k], 1e-6);
    // And another pixel value does not.
    image = PlainImage(16, 12, 3, 250);
    // Away from the mean the scale counts. With a mean of 100, the value 250 becomes 150 times the
    // scale in one file and 450 times in the other. The differences are summed over the classes,
    // so a single score that hardly moves does not hide the change.
    ASSERT_EQ(Tervix_Cls_Infer(original.get(), image.get(), &best, first.data()), 1);
    ASSERT_EQ(Tervix_Cls_Infer(rescaled.get(), image.get(), &best, second.data()), 1);
    float change = 0;
    for (int k = 0; k < 5; ++k) change += std::abs(first[k] - second[k]);
    EXPECT_GT(change, 1e-3);
}

TEST_F(ChangedParameters, AModelTypeTheResultCannotHoldIsAFailure) {
    // 254 plus one is 255, the largest value a byte holds. 255 would need 256, and -1 would give
    // 0, which already means failure. All three files must still open: the error belongs to the
    // query alone.
    for (int32_t type : {254, 255, -1}) {
        SCOPED_TRACE(type);
        param_.model_type = type;
        Store();
        Opened model(path_);
        ASSERT_NE(model.get(), 0u);
        if (type == 254) {
            EXPECT_EQ(Tervix_GetModelType(model.get()), 255);
        } else {
            EXPECT_EQ(Tervix_GetModelType(model.get()), 0);
            EXPECT_NE(model.Error().find("model_type"), std::string::npos);
        }
    }
}

TEST_F(ChangedParameters, AnInputSizeTheNetworkDoesNotTakeIsRefused) {
    // The network takes a width of 16. Unlike a stored 0, which means the network's own size,
    // another width is a contradiction and the open must fail.
    param_.width = 20;
    Store();
    Opened model(path_);
    EXPECT_EQ(model.get(), 0u);
    // The library hands no reason for a failed open.
    InitV2Param block{};
    std::strcpy(block.model_path, path_.c_str());
    block.device = DEVICE_CPU;
    TervixHandle handle = 7;
    // The text put in beforehand shows that the failed call writes an empty message and does not
    // merely leave the buffer as it was.
    char message[TERVIX_MESSAGE_SIZE] = "unchanged";
    EXPECT_EQ(Tervix_InitV2(&block, &handle, message), 0);
    EXPECT_STREQ(message, "");
}

}  // namespace
}  // namespace tervix::engine_test

// The decoders of the shipped modules on outputs a hostile or broken network
// gives: infinities, NaN, fractional and out-of-range class values. They
// run on the tensors directly, as no test network can be made to give each
// of them on both engines.
#include "decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tervix::backend {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

Tensor Make(std::vector<int64_t> shape, std::vector<float> values) {
    Tensor t;
    t.shape = std::move(shape);
    t.values = std::move(values);
    return t;
}

TEST(Decode, ScoresWithInfinitiesGiveProbabilities) {
    struct Case {
        const char* what;
        std::vector<float> scores;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"one +inf", {kInf, 0, 1}, {1, 0, 0}},
        {"two +inf share", {kInf, 3, kInf}, {0.5f, 0, 0.5f}},
        {"every value -inf", {-kInf, -kInf}, {0.5f, 0.5f}},
        {"a -inf beside finite", {-kInf, 0, 0}, {0, 0.5f, 0.5f}},
        {"huge finite logits", {3e38f, -3e38f}, {1, 0}},
        {"all equal", {7, 7, 7, 7}, {0.25f, 0.25f, 0.25f, 0.25f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> scores;
        std::string reason;
        ASSERT_TRUE(ClassScores(Make({1, static_cast<int64_t>(c.scores.size())},
                                     c.scores),
                                scores, reason))
            << reason;
        ASSERT_EQ(scores.size(), c.expected.size());
        for (size_t i = 0; i < scores.size(); ++i) {
            EXPECT_NEAR(scores[i], c.expected[i], 1e-6) << i;
        }
    }
}

TEST(Decode, OutputsHoldingNaNOrNoClassesAreRefused) {
    struct Case {
        const char* what;
        Tensor output;
        const char* reason;
    };
    const Case cases[] = {
        {"a NaN score", Make({1, 3}, {kNaN, 0, 1}), "NaN"},
        {"every score NaN", Make({3}, {kNaN, kNaN, kNaN}), "NaN"},
        {"no classes", Make({1, 0}, {}), "no vector"},
        {"rank 3", Make({1, 2, 2}, {1, 2, 3, 4}), "no vector"},
        {"a batch of two", Make({2, 2}, {1, 2, 3, 4}), "no vector"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> scores;
        std::string reason;
        EXPECT_FALSE(ClassScores(c.output, scores, reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // Class maps likewise, one NaN anywhere.
    for (const bool want_probability : {false, true}) {
        MapAnswer answer;
        std::string reason;
        EXPECT_FALSE(DecodeClassMaps(Make({1, 2, 1, 2}, {0, 1, kNaN, 0}),
                                     want_probability, answer, reason));
        EXPECT_NE(reason.find("NaN"), std::string::npos) << reason;
        EXPECT_FALSE(DecodeClassMaps(Make({1, 1, 1, 2}, {0.5f, kNaN}),
                                     want_probability, answer, reason));
        EXPECT_NE(reason.find("NaN"), std::string::npos) << reason;
    }
}

// One row x1, y1, x2, y2, score, class.
using Row = std::vector<float>;

std::vector<float> Flat(const std::vector<Row>& rows) {
    std::vector<float> v;
    for (const Row& r : rows) v.insert(v.end(), r.begin(), r.end());
    return v;
}

TEST(Decode, HostileBoxRowsAreClampedDroppedOrKeptByTheirRoundedClass) {
    // A 10 x 10 network and a 20 x 20 image: coordinates double.
    struct Case {
        const char* what;
        std::vector<Row> rows;
        float score_threshold;
        float nms_threshold;
        std::vector<TervixBox> expected;
    };
    const Case cases[] = {
        {"no rows", {}, 0.25f, 0.45f, {}},
        {"coordinates past the image clamp to it",
         {{-5, -1e30f, 1e30f, kInf, 0.9f, 1}}, 0.25f, 0.45f,
         {{1, 0.9f, 0, 0, 20, 20}}},
        {"NaN corners drop the row",
         {{kNaN, 0, 5, 5, 0.9f, 0}, {0, 0, 5, kNaN, 0.8f, 0}, {1, 1, 4, 4, 0.7f, 0}},
         0.25f, 0.45f, {{0, 0.7f, 2, 2, 8, 8}}},
        {"NaN and infinite scores",
         {{0, 0, 5, 5, kNaN, 0}, {5, 5, 9, 9, kInf, 0}}, 0.25f, 0.45f,
         {{0, kInf, 10, 10, 18, 18}}},
        {"class values that round alike suppress each other",
         {{0, 0, 5, 5, 0.9f, 0.0f}, {0, 0, 5, 5, 0.8f, 0.3f}}, 0.25f, 0.45f,
         {{0, 0.9f, 0, 0, 10, 10}}},
        {"NaN, huge and negative classes",
         {{0, 0, 5, 5, 0.9f, kNaN}, {0, 0, 5, 5, 0.8f, 3e9f},
          {0, 0, 5, 5, 0.7f, -2.6f}},
         0.25f, 0.45f, {{-1, 0.9f, 0, 0, 10, 10}, {-3, 0.7f, 0, 0, 10, 10}}},
        {"a negative score threshold keeps every scored row",
         {{0, 0, 5, 5, -0.5f, 0}}, -1.0f, 0.45f, {{0, -0.5f, 0, 0, 10, 10}}},
        {"a threshold above 1 keeps none", {{0, 0, 5, 5, 0.9f, 0}}, 1.5f, 0.45f, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TervixBox> boxes;
        std::string reason;
        ASSERT_TRUE(DecodeBoxes(
            Make({1, static_cast<int64_t>(c.rows.size()), 6}, Flat(c.rows)), 10, 10,
            20, 20, c.score_threshold, c.nms_threshold, boxes, reason))
            << reason;
        ASSERT_EQ(boxes.size(), c.expected.size());
        for (size_t i = 0; i < boxes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(boxes[i].class_index, c.expected[i].class_index);
            EXPECT_EQ(boxes[i].score, c.expected[i].score);
            EXPECT_EQ(boxes[i].left, c.expected[i].left);
            EXPECT_EQ(boxes[i].top, c.expected[i].top);
            EXPECT_EQ(boxes[i].right, c.expected[i].right);
            EXPECT_EQ(boxes[i].bottom, c.expected[i].bottom);
        }
    }
}

TEST(Decode, NaNThresholdsAreRefused) {
    const Tensor table = Make({1, 1, 6}, {0, 0, 5, 5, 0.9f, 0});
    for (const auto& [score, nms] : {std::pair{kNaN, 0.45f}, std::pair{0.25f, kNaN}}) {
        std::vector<TervixBox> boxes;
        std::string reason;
        EXPECT_FALSE(DecodeBoxes(table, 10, 10, 20, 20, score, nms, boxes, reason));
        EXPECT_NE(reason.find("NaN"), std::string::npos) << reason;
    }
}

TEST(Decode, ArgmaxValuesOutsideTheClassesAreRefused) {
    // Three classes over a 1 x 2 map; the second cell's index varies.
    const Tensor softmax = Make({1, 3, 1, 2}, {0.5f, 0.2f, 0.3f, 0.3f, 0.2f, 0.5f});
    struct Case {
        const char* what;
        float index;
        bool ok;
        int32_t expected;
    };
    const Case cases[] = {
        {"whole", 2, true, 2},
        {"fraction rounding down", 1.4f, true, 1},
        {"fraction rounding to the class count", 2.6f, false, 0},
        {"just below -0.5", -0.6f, false, 0},
        {"rounding to 0", -0.4f, true, 0},
        {"the class count", 3, false, 0},
        {"NaN", kNaN, false, 0},
        {"+inf", kInf, false, 0},
        {"huge", 1e30f, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapAnswer result;
        std::string reason;
        const bool ok = DecodeArgmaxPair(Make({1, 1, 1, 2}, {0, c.index}), softmax,
                                         true, result, reason);
        ASSERT_EQ(ok, c.ok) << reason;
        if (ok) {
            ASSERT_EQ(result.index.size(), 2u);
            EXPECT_EQ(result.index[1], c.expected);
            EXPECT_EQ(result.probability[1], softmax.values[c.expected * 2 + 1]);
        } else {
            EXPECT_NE(reason.find("out of range"), std::string::npos) << reason;
        }
    }
}

}  // namespace
}  // namespace tervix::backend

// The decoders of the shipped modules on outputs a hostile or broken network
// gives: infinities, NaN, fractional and out-of-range class values. They
// run on the tensors directly, as no test network can be made to give each
// of them on both engines.
#include "decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tervix::backend {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// std::nanf is not constexpr, so this constant can only be const, unlike kInf.
const float kNaN = std::nanf("");

// The shape and the number of values are not checked against each other: the caller must pass as
// many values as the product of the shape, three for {1, 3}. Both are taken by value and moved, so
// a test that passes a named vector keeps its own.
Tensor Make(std::vector<int64_t> shape, std::vector<float> values) {
    Tensor t;
    t.shape = std::move(shape);
    t.values = std::move(values);
    return t;
}

// A plain softmax meets inf / inf or 0 / 0 on several of these rows and gives NaN. Each case pins
// the finite answer the decoder must give instead.
TEST(Decode, ScoresWithInfinitiesGiveProbabilities) {
    struct Case {
        const char* what;
        std::vector<float> scores;
        std::vector<float> expected;
    };
    // The +inf values share the whole mass evenly: two of three get 0.5 each and the finite 3 gets
    // 0. With nothing but -inf no class stands out, so the result is uniform. The logits 3e38 and
    // -3e38 are 6e38 apart, past the float range of about 3.4e38, and must still give 1 and 0.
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
        // The loop below indexes both vectors with the same i, so a wrong length has to end the
        // test here.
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
    // A rank 1 tensor is a valid shape: {3} is refused for its NaN, not as "no vector". {1, 0} has
    // nothing to score, and {2, 2} has a valid rank but a leading dimension other than 1.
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
        // Only a fragment is matched, so the wording may change as long as it keeps the words that
        // tell a NaN from a bad shape.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // Class maps likewise, one NaN anywhere.
    for (const bool want_probability : {false, true}) {
        MapAnswer answer;
        std::string reason;
        // The planes lie one after another: the first two values are class 0 over the 1 x 2 cells,
        // and the NaN is class 1 in the first cell. It is refused for a mask alone too, where no
        // probability would show it.
        EXPECT_FALSE(DecodeClassMaps(Make({1, 2, 1, 2}, {0, 1, kNaN, 0}),
                                     want_probability, answer, reason));
        EXPECT_NE(reason.find("NaN"), std::string::npos) << reason;
        // A single channel is read as a foreground map and not by comparing class planes, so the
        // NaN rule is tried on that form as well.
        EXPECT_FALSE(DecodeClassMaps(Make({1, 1, 1, 2}, {0.5f, kNaN}),
                                     want_probability, answer, reason));
        EXPECT_NE(reason.find("NaN"), std::string::npos) << reason;
    }
}

// One row x1, y1, x2, y2, score, class.
using Row = std::vector<float>;

// Appends the rows in order, which gives the values of a 1 x N x 6 tensor. No rows give an empty
// vector, which fits the shape {1, 0, 6}.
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
        // Filled in the order class, score, left, top, right, bottom, whereas a Row has its
        // corners first and its class last.
        std::vector<TervixBox> expected;
    };
    // The class is rounded before boxes are compared: 0.3 becomes 0, so that row falls to the
    // equal box of class 0. A NaN class becomes -1 and -2.6 becomes -3; both stay, as different
    // classes do not suppress each other. 3e9 is past int32_t and loses its row. A NaN score drops
    // the row, an infinite one keeps it.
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
        // With no rows the shape is {1, 0, 6}: an empty answer must count as success and not as a
        // bad output.
        ASSERT_TRUE(DecodeBoxes(
            Make({1, static_cast<int64_t>(c.rows.size()), 6}, Flat(c.rows)), 10, 10,
            20, 20, c.score_threshold, c.nms_threshold, boxes, reason))
            << reason;
        ASSERT_EQ(boxes.size(), c.expected.size());
        // Boxes are compared by position, so the order counts too: class -1 at 0.9 must stand
        // before class -3 at 0.7.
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

// Every ordered comparison with NaN is false, so a NaN threshold could not split the rows into
// kept and dropped. The call must fail although the table itself is valid.
TEST(Decode, NaNThresholdsAreRefused) {
    const Tensor table = Make({1, 1, 6}, {0, 0, 5, 5, 0.9f, 0});
    // Each pair makes one threshold NaN and leaves the other usable, so both have to be checked.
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
    // The range applies to the rounded value: 1.4 becomes 1 and passes, 2.6 becomes 3, the class
    // count, and fails, while -0.4 becomes 0 and -0.6 becomes -1. NaN, +inf and 1e30 fit no
    // int32_t, and converting them would be undefined behaviour, so they have to be turned away
    // first.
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
        // The first cell's index is a valid 0 in each case, so a refusal comes from the second
        // cell: one bad cell refuses the whole map.
        const bool ok = DecodeArgmaxPair(Make({1, 1, 1, 2}, {0, c.index}), softmax,
                                         true, result, reason);
        ASSERT_EQ(ok, c.ok) << reason;
        if (ok) {
            ASSERT_EQ(result.index.size(), 2u);
            EXPECT_EQ(result.index[1], c.expected);
            // The probability is that of the class the index names, not the largest in the cell:
            // -0.4 gives class 0 and 0.2, though class 2 holds 0.5 there.
            EXPECT_EQ(result.probability[1], softmax.values[c.expected * 2 + 1]);
        } else {
            EXPECT_NE(reason.find("out of range"), std::string::npos) << reason;
        }
    }
}

TEST(Decode, LayoutsTellTheirClassCountOrRefuseTheShape) {
    using L = DetectionLayout;
    struct Case {
        std::vector<int64_t> shape;
        L layout;
        int64_t classes;
    };
    // kBoxes needs six columns and answers 0, as its shape tells no class count. kYolo takes 5 off
    // the last dimension, 85 - 5 = 80, and kYoloTransposed takes 4 off the one before it, 84 - 4 =
    // 80. If no class is left, as with 5 - 5, the answer is -1. The leading 1 may be absent, but a
    // batch of two or a fourth dimension is refused.
    const Case cases[] = {
        {{1, 20, 6}, L::kBoxes, 0},     {{20, 6}, L::kBoxes, 0},
        {{1, 64, 8}, L::kBoxes, -1},    {{1, 20, 6}, L::kYolo, 1},
        {{1, 64, 85}, L::kYolo, 80},    {{64, 8}, L::kYolo, 3},
        {{1, 64, 5}, L::kYolo, -1},     {{1, 84, 8400}, L::kYoloTransposed, 80},
        {{1, 5, 7}, L::kYoloTransposed, 1}, {{1, 4, 7}, L::kYoloTransposed, -1},
        {{2, 64, 85}, L::kYolo, -1},    {{1, 1, 64, 85}, L::kYolo, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LayoutClassCount(c.shape, c.layout), c.classes)
            << LayoutName(c.layout) << " " << c.shape.size();
    }
    // A boxes file with another output names the member and its values.
    std::vector<TervixBox> boxes;
    std::string reason;
    // Sixteen zeros make two rows of eight columns, which the boxes layout cannot read. The reason
    // must give the setting and its three values, in quotes, so that the reader can correct the
    // model file from the message.
    EXPECT_FALSE(DecodeBoxes(Make({1, 2, 8}, std::vector<float>(16, 0)), 10, 10, 10,
                             10, 0.25f, 0.45f, boxes, reason));
    for (const char* word : {"detection_layout", "\"boxes\"", "\"yolo\"",
                             "\"yolo-transposed\""}) {
        EXPECT_NE(reason.find(word), std::string::npos) << reason;
    }
}

// Network and image have the same size, so coordinates stay as written. The two rows that remain
// have different classes, so suppression cannot be what removes a row here.
TEST(Decode, RowsWithoutAPlaceInTheImageAreDropped) {
    // Right left of left, bottom above top, a zero width kept.
    const Tensor table = Make({1, 4, 6}, {5, 0, 2, 5, 0.9f, 0,   //
                                          0, 5, 5, 2, 0.8f, 0,   //
                                          3, 3, 3, 6, 0.7f, 1,   //
                                          1, 1, 4, 4, 0.6f, 0});
    std::vector<TervixBox> boxes;
    std::string reason;
    ASSERT_TRUE(DecodeBoxes(table, 10, 10, 10, 10, 0.25f, 0.45f, boxes, reason));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].score, 0.7f);
    EXPECT_EQ(boxes[1].score, 0.6f);
}

// Two classes of two overlapping boxes each, the second class's best box
// on the first class's.
std::vector<float> YoloRows() {
    // cx, cy, w, h, objectness, class 0, class 1
    return {5,  5,  4, 4, 1.0f, 0.9f, 0.1f,   // 0.9, class 0
            5.2f, 5, 4, 4, 1.0f, 0.8f, 0.2f,  // 0.8, class 0, on the first
            5,  5.1f, 4, 4, 0.5f, 0.2f, 1.4f, // 0.7, class 1, on the first
            15, 15, 2, 2, 0.5f, 0.3f, 0.4f,   // 0.2, under the threshold
            15, 15, -2, 2, 1.0f, 0.9f, 0.0f}; // a negative width: dropped
}

TEST(Decode, YoloRowsScoreObjectnessTimesTheBestClassAndSuppressPerClassOrNot) {
    struct Case {
        const char* what;
        Suppression nms;
        std::vector<std::pair<int32_t, float>> expected;  // class, score
    };
    // The third row scores 0.5 x 1.4 = 0.7 for class 1. Its box is 0.1 off the first: they share
    // 15.6 of a union of 16.4, about 0.95 and well over 0.45. It therefore survives per class but
    // falls to the first box when classes are ignored. The second row, at about 0.90, falls either
    // way.
    const Case cases[] = {
        {"per class", Suppression::kPerClass, {{0, 0.9f}, {1, 0.7f}}},
        {"agnostic", Suppression::kAgnostic, {{0, 0.9f}}},
    };
    // The same head both ways: 1 x 5 x 7 rows and 1 x 6 x 5 planes (no
    // objectness: the transposed scores are objectness x class here).
    const std::vector<float> rows = YoloRows();
    // Value j of candidate i moves from i * 7 + j in the rows to j * 5 + i in the planes.
    std::vector<float> planes(6 * 5);
    for (size_t i = 0; i < 5; ++i) {
        for (size_t j = 0; j < 4; ++j) planes[j * 5 + i] = rows[i * 7 + j];
        for (size_t c = 0; c < 2; ++c) {
            // The product is stored because this layout has no objectness plane: candidate 2 and
            // class 1 give 0.5 x 1.4 = 0.7 at 5 * 5 + 2 = 27. Both layouts then hold the same
            // final scores and can share one expected answer.
            planes[(4 + c) * 5 + i] = rows[i * 7 + 4] * rows[i * 7 + 5 + c];
        }
    }
    for (const Case& c : cases) {
        for (const auto& [layout, tensor] :
             {std::pair{DetectionLayout::kYolo, Make({1, 5, 7}, rows)},
              std::pair{DetectionLayout::kYoloTransposed, Make({1, 6, 5}, planes)}}) {
            SCOPED_TRACE(std::string(c.what) + " " + LayoutName(layout));
            BoxFrame frame;
            frame.layout = layout;
            frame.nms = c.nms;
            frame.net_width = frame.net_height = 20;
            // The image fills the whole input, so mapping back has no pad to subtract and only
            // scales by 40 / 20.
            frame.place = Placement{0, 0, 20, 20};
            frame.image_width = frame.image_height = 40;
            std::vector<TervixBox> boxes;
            std::string reason;
            ASSERT_TRUE(DecodeDetections(tensor, frame, 0.25f, 0.45f, boxes, reason))
                << reason;
            ASSERT_EQ(boxes.size(), c.expected.size());
            for (size_t i = 0; i < boxes.size(); ++i) {
                EXPECT_EQ(boxes[i].class_index, c.expected[i].first);
                EXPECT_NEAR(boxes[i].score, c.expected[i].second, 1e-6);
            }
            // Centre 5, 5 and size 4 x 4 in a 20 x 20 input: corners 3..7,
            // doubled.
            EXPECT_EQ(boxes[0].left, 6);
            EXPECT_EQ(boxes[0].top, 6);
            EXPECT_EQ(boxes[0].right, 14);
            EXPECT_EQ(boxes[0].bottom, 14);
        }
    }
}

TEST(Decode, AtMostTheCapOfTheBestCandidatesAreSuppressed) {
    // Apart from each other, none suppresses another; one more than the cap.
    const size_t n = kMaxDetectionCandidates + 1;
    std::vector<float> v;
    for (size_t i = 0; i < n; ++i) {
        // Boxes one wide start at every second pixel, 0 to 1, 2 to 3, 4 to 5, so neighbours leave
        // a gap of 1 and no pair overlaps.
        const float x = static_cast<float>(i * 2);
        // The scores run from 0.5 to 0.5999 and repeat every 1000 rows, all over the threshold of
        // 0.25.
        v.insert(v.end(), {x, 0, x + 1, 1, 0.5f + static_cast<float>(i % 1000) * 1e-4f, 0});
    }
    // Index 4 is the score column. 0.3 still passes the score threshold of 0.25, so only the cap
    // can remove this row.
    v[4] = 0.3f;  // the first row, the worst
    std::vector<TervixBox> boxes;
    std::string reason;
    ASSERT_TRUE(DecodeBoxes(Make({1, static_cast<int64_t>(n), 6}, v), 100000, 10,
                            100000, 10, 0.25f, 0.45f, boxes, reason));
    ASSERT_EQ(boxes.size(), kMaxDetectionCandidates);
    // Only the first row starts at x = 0, and network and image are equally large, so a left of 0
    // identifies it.
    for (const TervixBox& b : boxes) EXPECT_NE(b.left, 0) << "the worst was kept";
}

TEST(Decode, AForegroundMapIsTwoClassesFromProbabilitiesOrLogits) {
    struct Case {
        const char* what;
        std::vector<float> values;
        std::vector<int32_t> classes;
        std::vector<float> probabilities;
    };
    // The sigmoid of 2, about 0.881. It is also the background's probability at a logit of -2,
    // since 1 - sigmoid(-2) = sigmoid(2).
    const float s2 = static_cast<float>(1 / (1 + std::exp(-2.0)));
    // The probability is that of the chosen class: 0.2 means class 0 at 0.8. Ties go to the
    // foreground, at 0.5 as a probability and at 0 as a logit. One reading holds for the whole
    // map: beside 1.5 the value 0.2 is a logit, so its cell is class 1 at about 0.55 and no longer
    // class 0.
    const Case cases[] = {
        {"probabilities", {0.2f, 0.5f, 0.9f, 0.0f}, {0, 1, 1, 0}, {0.8f, 0.5f, 0.9f, 1.0f}},
        {"logits", {-2, 0, 2, 0.5f}, {0, 1, 1, 1},
         {s2, 0.5f, s2, static_cast<float>(1 / (1 + std::exp(-0.5)))}},
        {"one value past 1 makes all logits", {0.2f, 0.7f, 1.5f, 0.0f}, {1, 1, 1, 1},
         {static_cast<float>(1 / (1 + std::exp(-0.2))),
          static_cast<float>(1 / (1 + std::exp(-0.7))),
          static_cast<float>(1 / (1 + std::exp(-1.5))), 0.5f}},
        {"infinite logits", {-kInf, kInf, -1, 1}, {0, 1, 0, 1},
         {1, 1, static_cast<float>(1 / (1 + std::exp(-1.0))),
          static_cast<float>(1 / (1 + std::exp(-1.0)))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapAnswer answer;
        std::string reason;
        ASSERT_TRUE(DecodeClassMaps(Make({1, 1, 2, 2}, c.values), true, answer, reason))
            << reason;
        EXPECT_EQ(answer.classes, 2);
        EXPECT_EQ(answer.index, c.classes);
        ASSERT_EQ(answer.probability.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(answer.probability[i], c.probabilities[i], 1e-6) << i;
        }
    }
    // The shape has one channel, yet the count must be 2 to agree with the decoded answer.
    EXPECT_EQ(ClassCountOfShape({1, 1, 8, 8}), 2);
}

TEST(Decode, ClassMapsAgreeWithTheOneVectorRuleInEveryCell) {
    // Logits, distributions, infinities and near-distributions, cell by cell
    // against ToProbabilities, in every compiled form the CPU runs and split
    // over threads: enough cells for several tiles and a part left over.
    const int k = 5;
    // The third cell sums to 1.05, close to a distribution without being one. In the cell that
    // starts with -130 each exp underflows to 0 in float, so only the distances from the largest
    // value can show that class 3 wins.
    std::vector<std::vector<float>> cells = {
        {1, 2, 3, 4, 5}, {0.1f, 0.2f, 0.3f, 0.2f, 0.2f}, {0.1f, 0.2f, 0.3f, 0.2f, 0.25f},
        {kInf, 0, kInf, 1, 2}, {-kInf, -kInf, -kInf, -kInf, -kInf}, {-kInf, 0, 0, -kInf, 1},
        {3e38f, -3e38f, 0, 0, 0}, {-80, -90, -100, -200, -85}, {7, 7, 7, 7, 7},
        {-130, -126, -127, -125.5f, -200}, {0, 0, 1, 0, 0}};
    // The seed is fixed, so a cell number in a failure means the same cell on the next run of the
    // same build.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> logit(-20, 20);
    std::uniform_real_distribution<float> share(0, 1);
    for (int i = 0; i < 1500; ++i) {
        std::vector<float> cell(k);
        for (float& v : cell) v = logit(random);
        if (i % 3 == 0) {
            // A distribution as a network's softmax gives it.
            float total = 0;
            // The assignment runs first, so total adds up the new shares and not the logits they
            // overwrite. Dividing by it makes the five values sum to 1 but for rounding.
            for (float& v : cell) total += v = share(random);
            for (float& v : cell) v /= total;
        }
        cells.push_back(cell);
    }
    // 11 fixed and 1500 random cells make 1511, which is no multiple of 3, 8 or 16, so neither
    // three threads nor vector steps of those widths come out even.
    const size_t n = cells.size();
    std::vector<float> maps(k * n);
    for (size_t p = 0; p < n; ++p) {
        // One plane per class: class 2 of cell 1 lies at 2 * 1511 + 1 = 3023.
        for (int c = 0; c < k; ++c) maps[c * n + p] = cells[p][c];
    }
    const Tensor tensor = Make({1, k, 1, static_cast<int64_t>(n)}, maps);
    for (MapKernel kernel : {MapKernel::kWidest, MapKernel::kBaseline, MapKernel::kAvx2,
                             MapKernel::kAvx512}) {
        // Running a kernel whose instructions the CPU lacks would crash the test, so on such a
        // machine that form goes unchecked.
        if (!CpuRuns(kernel)) continue;
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel) << ", "
                                            << threads << " threads");
            MapAnswer answer;
            std::string reason;
            ASSERT_TRUE(DecodeClassMaps(tensor, true, answer, reason, threads, kernel))
                << reason;
            // Without probabilities the classes must be the same ones, and the probability vector
            // must stay empty.
            MapAnswer mask;
            ASSERT_TRUE(DecodeClassMaps(tensor, false, mask, reason, threads, kernel));
            EXPECT_EQ(mask.index, answer.index);
            EXPECT_TRUE(mask.probability.empty());
            for (size_t p = 0; p < n; ++p) {
                // ToProbabilities overwrites its input, so it gets a copy: the cells are needed
                // again for the next kernel and thread count.
                std::vector<float> probs = cells[p];
                ToProbabilities(probs.data(), probs.size());
                // max_element returns the first of equal values, so a tie must go to the lowest
                // class: five sevens give class 0, and so do +inf values at classes 0 and 2.
                const auto best = std::max_element(probs.begin(), probs.end()) - probs.begin();
                ASSERT_EQ(answer.index[p], best) << "cell " << p;
                // A kernel may round a little differently from the one-vector rule, so the
                // probability has a tolerance while the class has none.
                ASSERT_NEAR(answer.probability[p], probs[best], 2e-6) << "cell " << p;
            }
        }
    }
}

TEST(Decode, NaNInAnyPartOfTheMapsIsFound) {
    // Past the first tile and in the last thread's part.
    const int64_t n = 3000;
    // The three planes have 3000 values each: 0, 700 and 2999 are in the plane of class 0, and
    // 7500 is class 2 in cell 1500.
    for (int64_t at : {int64_t{0}, int64_t{700}, n - 1, 2 * n + 1500}) {
        std::vector<float> maps(3 * n, 0.5f);
        maps[static_cast<size_t>(at)] = kNaN;
        MapAnswer answer;
        std::string reason;
        for (bool probability : {false, true}) {
            EXPECT_FALSE(DecodeClassMaps(Make({1, 3, 1, n}, maps), probability, answer,
                                         reason, 3))
                << "NaN at " << at;
            // The whole text is compared, so the reason may not depend on where the NaN lies or on
            // which thread meets it.
            EXPECT_EQ(reason, "the network's class maps hold NaN");
        }
    }
}

TEST(Decode, LetterboxPlacesAndMapsBackExactly) {
    struct Case {
        int image_width, image_height;
        Placement place;
    };
    // A 64 x 48 input.
    const Case cases[] = {
        {64, 48, {0, 0, 64, 48}},   {128, 96, {0, 0, 64, 48}},
        {100, 30, {0, 14, 64, 19}},  // 19.2 rounds to 19; 29 rows left, 14 above
        {40, 80, {20, 0, 24, 48}},  {1, 1000, {31, 0, 1, 48}},
        {3, 2, {0, 2, 64, 43}},     // 42.67 rounds to 43
    };
    InputForm form;
    form.width = 64;
    form.height = 48;
    form.resize = ResizeMode::kLetterbox;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.image_width) + "x" + std::to_string(c.image_height));
        const Placement p = PlaceImage(c.image_width, c.image_height, form);
        EXPECT_EQ(p.x, c.place.x);
        EXPECT_EQ(p.y, c.place.y);
        EXPECT_EQ(p.width, c.place.width);
        EXPECT_EQ(p.height, c.place.height);
    }
    // A box over the whole placed image maps to the whole image.
    const Placement p = PlaceImage(100, 30, form);
    // The layout is left at its default, which has to read rows of two corners, score and class.
    BoxFrame frame;
    frame.net_width = 64;
    frame.net_height = 48;
    frame.place = p;
    frame.image_width = 100;
    frame.image_height = 30;
    // The placed image covers rows 14 to 14 + 19 = 33. Mapping back must use the rounded height,
    // (33 - 14) * 30 / 19 = 30, to meet the edge exactly. The second box has another class, so the
    // first does not suppress it.
    const Tensor table = Make({1, 2, 6}, {0, 14, 64, 33, 0.9f, 0,  //
                                          -5, 0, 70, 48, 0.8f, 1});
    std::vector<TervixBox> boxes;
    std::string reason;
    ASSERT_TRUE(DecodeDetections(table, frame, 0.25f, 0.45f, boxes, reason));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].left, 0);
    EXPECT_EQ(boxes[0].top, 0);
    EXPECT_EQ(boxes[0].right, 100);
    EXPECT_EQ(boxes[0].bottom, 30);
    // Past the image on every side: clamped.
    EXPECT_EQ(boxes[1].left, 0);
    EXPECT_EQ(boxes[1].top, 0);
    EXPECT_EQ(boxes[1].right, 100);
    EXPECT_EQ(boxes[1].bottom, 30);
    // Pixels read the cell under their centre: a 4 x 3 map of the input.
    std::vector<int32_t> ys;
    // 30 image rows lie on 19 input rows from row 14 on, and a cell covers 48 / 3 = 16 input rows,
    // so the cells change at input rows 16 and 32.
    CellsOfAxis(30, p.y, p.height, 48, 3, ys);
    EXPECT_EQ(ys.front(), 0);  // input row 14.3 of 48: cell 0
    EXPECT_EQ(ys[15], 1);      // input row 24.1: cell 1
    EXPECT_EQ(ys.back(), 2);   // input row 32.7: cell 2
    std::vector<int32_t> stretched;
    // Pixel i reads cell (i + 0.5) * 3 / 7 rounded down: pixel 1 gives 0.64 and cell 0, pixel 2
    // gives 1.07 and cell 1, pixel 5 gives 2.36 and cell 2.
    CellsOfAxis(7, 0, 48, 48, 3, stretched);
    EXPECT_EQ(stretched, (std::vector<int32_t>{0, 0, 1, 1, 1, 2, 2}));
}

TEST(Decode, TheLetterboxPadIsNormalisedLikeAPixel) {
    InputForm form;
    form.width = 4;
    form.height = 4;
    form.channels = 3;
    form.resize = ResizeMode::kLetterbox;
    form.pad = 114;
    for (int c = 0; c < 3; ++c) {
        // A different mean for each channel shows up a pad normalised with the wrong channel's
        // value.
        form.mean[c] = 10.0f * c;
        form.scale[c] = 2.0f;
    }
    const std::string pixels(4 * 2 * 3, static_cast<char>(200));
    TervixImage image{};
    image.width = 4;
    image.height = 2;
    image.channels = 3;
    image.stride = 12;
    // 200 does not fit a signed char, but read back as uint8_t the byte is 200 again. The image
    // only points at the bytes, so the string has to outlive the call.
    image.pixels = reinterpret_cast<const uint8_t*>(pixels.data());
    Tensor blob;
    MakeInputTensor(image, form, blob);
    ASSERT_EQ(blob.values.size(), 48u);
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < 4; ++y) {
            // The 4 x 2 image leaves two of the four rows free, one above and one below, so rows 1
            // and 2 are image and rows 0 and 3 are pad. In channel 1 they give (200 - 10) / 2 = 95
            // and (114 - 10) / 2 = 52.
            const float expected = (y == 1 || y == 2 ? 200.0f : 114.0f) - 10.0f * c;
            for (int x = 0; x < 4; ++x) {
                // The blob has one 4 x 4 plane per channel, hence the step of 16. The expected
                // values are whole numbers, so exact equality is fair.
                EXPECT_EQ(blob.values[c * 16 + y * 4 + x], expected / 2) << c << y << x;
            }
        }
    }
}

}  // namespace
}  // namespace tervix::backend

// Numbers whose exponent would overflow RapidJSON's int count: bounded
// before the parse, and read exactly as RapidJSON reads them where it does
// not overflow; every other number left byte for byte as it is.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "params/infer_param_json.h"
#include "params/json_fields.h"
#include "params/json_numbers.h"
#include "params/train_param.h"

namespace tervix {
namespace {

using json_numbers::BoundNumbers;

std::string Zeros(size_t n) { return std::string(n, '0'); }

// What a document reads: its compact text (distinct doubles write distinct
// texts, -0.0 and 0 included), or the error and where it is.
std::string Reading(const rapidjson::Document& doc) {
    if (doc.HasParseError()) {
        return "error " + std::to_string(doc.GetParseError()) + " at " +
               std::to_string(doc.GetErrorOffset());
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return buffer.GetString();
}

std::string Guarded(const std::string& text) {
    rapidjson::Document doc;
    json_fields::ParseText(doc, text);
    return Reading(doc);
}

TEST(JsonNumbers, OrdinaryNumbersAreLeftAsTheyAre) {
    const std::string rows[] = {
        "",
        R"({"input_scale":1.0,"image_scale":0.10000000149011612})",
        "[1e308,1.7976931348623157e308,5e-324,2.2250738585072014e-308]",
        "[1e9999,1e-9999,-1E+0009999,0.0001e-0000000009999]",  // 4 digits
        "[-2147483648,4294967296,123456789012345678901234567890]",
        "[0." + Zeros(10000) + "1,-0." + Zeros(10000) + "e-9999]",
        // Inside strings, escaped quotes included, nothing is a number.
        R"({"a":"1e-2147483648","b\"1e-99999":"\"0.5e99999"})",
        // Where the grammar breaks, the reader stops there anyway.
        "[1.e-99999,1e,-,01e5]",
    };
    for (const std::string& text : rows) {
        std::string out = "untouched";
        EXPECT_FALSE(BoundNumbers(text.data(), text.data() + text.size(), out))
            << text.substr(0, 80);
        EXPECT_EQ(out, "untouched");
    }
}

// Each text here is rewritten, but is also one RapidJSON reads without
// overflowing: its own reading is the one to keep.
TEST(JsonNumbers, BoundedNumbersReadAsRapidJsonReadsThem) {
    const std::string z = Zeros(20000);
    const std::string rows[] = {
        "[1e-99999,-1.5e-123456789,123456789012345678901234567890.25e-100000]",
        "[0e-99999,-0e-99999,-0.0e-99999,1e-1234567890123456789012]",
        // Too big: refused.
        "[1e99999]",
        "[2.5E+000000000000000000000000099999]",
        "[0.0e99999]",
        "[3e+1234567890123456789012]",
        "[0." + z + "123]",
        "[0." + z + "123e19990]",  // 1.23e-11
        "[-0." + z + "7e-5]",      // -0.0
        "[0." + z + "e20000]",     // zeros alone: 0.0
        "[0." + z + "1e20309]",    // 1e308
        "[0." + z + "1e20310]",    // past it: refused
        "[0." + z + "17976931348623157e20309]",
        "[0." + z + "1e+0000000000000000000000000000000020309]",
        "[0.00001e-99999,0.10000000149011612e-123456]",
        R"({"keep":"0.5e-99999","a":[1e-99999,"1e-99999"],"b":2})",
        // A later error stays where it was.
        "[1e-99999,0." + z + "1 x]",
    };
    for (const std::string& text : rows) {
        SCOPED_TRACE(text.substr(0, 60));
        std::string out;
        ASSERT_TRUE(BoundNumbers(text.data(), text.data() + text.size(), out));
        EXPECT_EQ(out.size(), text.size());
        rapidjson::Document raw;
        raw.Parse(text.c_str());
        EXPECT_EQ(Guarded(text), Reading(raw));
    }
}

// Numbers past the int's end in RapidJSON's count: read as the same
// number with a bounded exponent, 0 or refused; no overflow on the way.
TEST(JsonNumbers, ExponentsPastTheCountReadWithoutOverflow) {
    struct Row {
        std::string text;
        std::string reading;
    } const rows[] = {
        {"[1.100000001490116120e-2147483638]", "[0.0]"},
        {"[-1.100000001490116120e-2147483638]", "[-0.0]"},
        {"[0.12345678901234567890e-2147483647,1]", "[0.0,1]"},
        {"[1.5e2147483647]", Guarded("[1e400]")},  // refused
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Guarded(row.text), row.reading) << row.text;
    }
}

// The text found by fuzzing, as a header holds it: both readers take the
// number as 0, and the other keys as written.
TEST(JsonNumbers, HeaderTextWithAnExponentPastTheCountReads) {
    const std::string text =
        R"({"channel":3,"input_scale":1.100000001490116120e-2147483638,)"
        R"("image_scale":-1.5e-2147483640,"Label":["a"]})";
    InferParam param{};
    LabelList labels;
    ASSERT_TRUE(InferParamFromJson(text, param, labels));
    EXPECT_EQ(param.channel, 3);
    EXPECT_EQ(param.input_scale, 0.0);
    EXPECT_EQ(param.image_scale, 0.0);
    EXPECT_EQ(labels, LabelList{"a"});

    TrainParam train{};
    labels.clear();
    ASSERT_TRUE(TrainParamFromJson(text, train, labels));
    EXPECT_EQ(train.channel, 3);
    EXPECT_EQ(train.input_scale, 0.0f);
    EXPECT_EQ(labels, LabelList{"a"});
}

}  // namespace
}  // namespace tervix

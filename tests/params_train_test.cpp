// TrainParam: reading and writing its JSON text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "params/train_param.h"
#include "params_testing.h"

namespace tervix {
namespace {

using namespace std::string_literals;

// Names each non-text field once, whatever its type, for ExpectSameRecord to expand. A field added
// to TrainParam must be added here as well; otherwise the table rows would not check it.
#define TRAIN_SCALARS(X)                                                  \
    X(flip) X(blur) X(hsv) X(transform) X(crop) X(train_size)             \
    X(kLogInterval) X(save_model_iterval) X(batch_size) X(use_model_type) \
    X(channel) X(height) X(width) X(input_scale) X(learn_rate)            \
    X(train_iter) X(save_interval_flag) X(vflip) X(max_rotate_angle)      \
    X(loss_type) X(image_scale) X(infer_height) X(infer_width)            \
    X(label_smooth) X(in_memory_train) X(model_type) X(with_prob)         \
    X(crop_min_scale) X(crop_max_scale)
// Kept apart from the scalars because these are char arrays: EXPECT_EQ on them would compare
// addresses, so they go through Text first.
#define TRAIN_TEXTS(X)                                              \
    X(data_file_root) X(val_data_file_root) X(harddata_file_root) \
    X(pretrained_model_path) X(save_model_path)

// The record every fallback gives, text fields empty.
TrainParam Fallbacks() {
    TrainParam p;
    // Fields not set below fall back to zero or false. That includes infer_height and infer_width,
    // which follow height and width and are therefore 0 here too.
    std::memset(&p, 0, sizeof p);
    p.train_size = 1000;
    p.kLogInterval = 10;
    p.save_model_iterval = 10;
    p.input_scale = 1.0f;
    p.max_rotate_angle = 15.0f;
    p.image_scale = 1.0f;
    p.in_memory_train = true;
    p.with_prob = true;
    p.crop_min_scale = 0.5;
    p.crop_max_scale = 2.0;
    return p;
}

// Keeps all 256 bytes, so stale bytes behind the terminator count as a difference.
std::string Text(const char (&field)[256]) { return std::string(field, 256); }

void ExpectSameRecord(const TrainParam& actual, const TrainParam& expected) {
// The stringised field name goes into the failure message, since each check comes from the same
// source line. Equality lets -0.0 pass as 0.0 and ignores padding; ReadThenWriteKeepsEveryField
// adds a memcmp for both.
#define TERVIX_EXPECT_FIELD(f) EXPECT_EQ(actual.f, expected.f) << #f;
    TRAIN_SCALARS(TERVIX_EXPECT_FIELD)
#undef TERVIX_EXPECT_FIELD
#define TERVIX_EXPECT_TEXT(f) EXPECT_EQ(Text(actual.f), Text(expected.f)) << #f;
    TRAIN_TEXTS(TERVIX_EXPECT_TEXT)
#undef TERVIX_EXPECT_TEXT
}

// Reads into a record full of stale bytes: every field must be assigned.
TrainParam Read(const std::string& text, LabelList& labels, bool expect_ok) {
    TrainParam p;
    std::memset(&p, 0xAB, sizeof p);
    // The result is compared but the record is returned either way, because a text that cannot be
    // read must still leave every field at its fallback.
    EXPECT_EQ(TrainParamFromJson(text, p, labels), expect_ok);
    return p;
}

std::string Write(const TrainParam& p, const LabelList& labels) {
    // Shows up in the exact comparison if the writer appends instead of replacing.
    std::string text = "stale";
    EXPECT_TRUE(TrainParamToJson(p, labels, text));
    return text;
}

// Added to most rows, although the reader does not insist on these keys: the row on missing or
// non-string texts leaves save_model_path out and still expects success.
const char kFiveTexts[] =
    R"("data_file_root":"","val_data_file_root":"","harddata_file_root":"",)"
    R"("pretrained_model_path":"","save_model_path":"")";

std::string WithTexts(const std::string& members) {
    // The comma depends on there being members, or WithTexts("") would begin with "{," and not
    // parse. The row's members come first, so a text key given there would win over the empty one.
    return "{" + members + (members.empty() ? "" : ",") + kFiveTexts + "}";
}

const char kExampleText[] =
    R"({"flip":true,"blur":false,"hsv":false,"transform":false,"crop":false,)"
    R"("train_size":1000,"kLogInterval":10,"save_model_iterval":10,)"
    R"("batch_size":8,"use_model_type":0,"channel":3,"height":224,"width":224,)"
    R"("data_file_root":"D:\\train","val_data_file_root":"D:\\val",)"
    R"("harddata_file_root":"","input_scale":1.0,)"
    R"("learn_rate":0.10000000149011612,"pretrained_model_path":"",)"
    R"("save_model_path":"D:\\out","train_iter":0,"save_interval_flag":false,)"
    R"("vflip":false,"max_rotate_angle":15.0,"loss_type":0,"image_scale":1.0,)"
    R"("infer_height":224,"infer_width":224,"label_smooth":0.0,)"
    R"("in_memory_train":true,"model_type":0,"Label":["cat","dog"],)"
    R"("with_prob":true,"crop_min_scale":0.5,"crop_max_scale":2.0})";

TEST(TrainParamText, ExampleRecordWritesExactTextAndReadsBack) {
    TrainParam p = Fallbacks();
    p.flip = true;
    p.batch_size = 8;
    p.channel = 3;
    // All four sizes are set because the text carries infer_height and infer_width explicitly; a
    // record with 0 there would be written as 0 and not match.
    p.height = p.width = p.infer_height = p.infer_width = 224;
    std::strcpy(p.data_file_root, "D:\\train");
    std::strcpy(p.val_data_file_root, "D:\\val");
    std::strcpy(p.save_model_path, "D:\\out");
    p.learn_rate = 0.1f;
    const LabelList names = {"cat", "dog"};

    EXPECT_EQ(Write(p, names), kExampleText);

    LabelList labels;
    ExpectSameRecord(Read(kExampleText, labels, true), p);
    EXPECT_EQ(labels, names);
}

TEST(TrainParamText, FiveTextKeysAloneGiveEveryFallback) {
    LabelList labels = {"kept"};
    // Doubles as the check that a list is left alone when there is no Label key, as opposed to an
    // empty array, which clears it.
    ExpectSameRecord(Read(WithTexts(""), labels, true), Fallbacks());
    EXPECT_EQ(labels, LabelList{"kept"});
}

// One row per text: the expected record is the fallback record changed by
// the row, and the list the reader should leave.
struct ReadCase {
    // Used as the test's name, so unique and made of letters, digits and underscores only.
    const char* name;
    std::string text;
    // May be nullptr, which the test takes to mean the plain fallback record. Unlike the other
    // reader, this one fills in no names, so there are no completion results to add.
    std::function<void(TrainParam&)> expect;
    // The list afterwards comes before the list beforehand, so {"a", "b"}, {"old"} reads as old
    // replaced by a and b.
    LabelList labels_after;
    LabelList labels_before;
    // What TrainParamFromJson should return. False goes with texts that do not parse or whose root
    // is no object; a wrong type in a single member still counts as success.
    bool ok;
};

// Found by GoogleTest through argument-dependent lookup, so that a failure shows the row's name
// and not raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class TrainParamRead : public testing::TestWithParam<ReadCase> {};

TEST_P(TrainParamRead, GivesRecordAndList) {
    const ReadCase& c = GetParam();
    LabelList labels = c.labels_before;
    const TrainParam actual = Read(c.text, labels, c.ok);
    TrainParam expected = Fallbacks();
    // The check is needed because calling an empty std::function throws, and many rows pass
    // nullptr.
    if (c.expect) c.expect(expected);
    ExpectSameRecord(actual, expected);
    // Also compared for rows that fail, where the list must be as it was even if the text held a
    // Label array before the error, as in the truncated row.
    EXPECT_EQ(labels, c.labels_after);
}

// The longest text that leaves a terminator in a 256-byte field. It is copied while kReadCases is
// initialised, so it must be defined above it.
const std::string k255(255, 't');

const ReadCase kReadCases[] = {
    // Switches: only the literal true is on.
    {"switches_on",
     WithTexts(R"("flip":true,"blur":true,"hsv":true,"transform":true,)"
               R"("crop":true,"save_interval_flag":true,"vflip":true)"),
     [](TrainParam& p) {
         // In_memory_train and with_prob are not in the text: their fallback is already true, and
         // the next row turns them off with false and with 0.
         p.flip = p.blur = p.hsv = p.transform = p.crop = true;
         p.save_interval_flag = p.vflip = true;
     },
     {}, {}, true},
    {"switch_like_values_are_off",
     WithTexts(R"("flip":1,"blur":"true","hsv":null,"transform":[true],)"
               R"("crop":{"on":true},"in_memory_train":false,"with_prob":0)"),
     [](TrainParam& p) { p.in_memory_train = p.with_prob = false; },
     {}, {}, true},

    // Integers.
    {"every_integer",
     WithTexts(R"("train_size":1,"kLogInterval":2,"save_model_iterval":3,)"
               R"("batch_size":4,"use_model_type":5,"channel":6,"height":7,)"
               R"("width":8,"train_iter":-9,"loss_type":10,"infer_height":11,)"
               R"("infer_width":12,"model_type":13)"),
     [](TrainParam& p) {
         // Each key has its own value, so two swapped fields cannot go unnoticed. The infer sizes
         // 11 and 12 differ from height 7 and width 8, which shows that given values beat the
         // fallback.
         p.train_size = 1;
         p.kLogInterval = 2;
         p.save_model_iterval = 3;
         p.batch_size = 4;
         p.use_model_type = 5;
         p.channel = 6;
         p.height = 7;
         p.width = 8;
         p.train_iter = -9;
         p.loss_type = 10;
         p.infer_height = 11;
         p.infer_width = 12;
         p.model_type = 13;
     },
     {}, {}, true},
    {"infer_size_falls_back_to_size",
     WithTexts(R"("height":300,"width":-4)"),
     [](TrainParam& p) {
         // Without keys of their own the infer sizes copy the values just read, 300 and -4. The
         // negative width is passed on unchanged, not corrected.
         p.height = p.infer_height = 300;
         p.width = p.infer_width = -4;
     },
     {}, {}, true},
    {"integer_range_ends",
     WithTexts(R"("train_size":2147483647,"batch_size":-2147483648)"),
     [](TrainParam& p) {
         // The largest value that fits; 2147483648 and -2147483649 in the next row lie one step
         // outside and read as absent.
         p.train_size = std::numeric_limits<int32_t>::max();
         p.batch_size = std::numeric_limits<int32_t>::min();
     },
     {}, {}, true},
    {"wrong_integers_read_as_absent",
     WithTexts(R"("train_size":"5","kLogInterval":3.5,)"
               R"("save_model_iterval":2147483648,"batch_size":-2147483649,)"
               R"("channel":true,"height":null,"width":[1],"train_iter":{},)"
               R"("loss_type":1e1,"model_type":2.0)"),
     nullptr, {}, {}, true},
    {"first_of_repeated_keys_counts",
     WithTexts(R"("batch_size":2,"batch_size":3)"),
     [](TrainParam& p) { p.batch_size = 2; }, {}, {}, true},
    {"keys_match_case_sensitively",
     WithTexts(R"("BATCH_SIZE":5,"Batch_size":5,"label":["x"],"LABEL":[])"),
     nullptr, {"kept"}, {"kept"}, true},

    // Floating fields.
    {"integers_are_numbers_and_floats_narrow",
     WithTexts(R"("input_scale":2,"learn_rate":0.1,"max_rotate_angle":-30,)"
               R"("image_scale":0.5,"label_smooth":0.1,"crop_min_scale":0,)"
               R"("crop_max_scale":1e300)"),
     [](TrainParam& p) {
         p.input_scale = 2.0f;
         // This field is a float, so 0.1 is narrowed, whereas label_smooth is a double and keeps
         // 0.1 exactly as parsed.
         p.learn_rate = 0.1f;
         p.max_rotate_angle = -30.0f;
         p.image_scale = 0.5f;
         p.label_smooth = 0.1;
         // A given 0 is a value and not a sign of absence, so it replaces the fallback of 0.5.
         p.crop_min_scale = 0.0;
         // Beyond the range of a float but kept, as the limit depends on the type of the field;
         // input_scale reads 1e39 as absent in the next row.
         p.crop_max_scale = 1e300;
     },
     {}, {}, true},
    {"numbers_past_their_range_read_as_absent",
     WithTexts(R"("input_scale":1e39,"learn_rate":-1e39,)"
               R"("max_rotate_angle":3.5e38,"image_scale":3.4e38,)"
               R"("label_smooth":2.7976931348623157e308)"),
     [](TrainParam& p) { p.image_scale = 3.4e38f; }, {}, {}, true},
    {"wrong_floating_types_read_as_absent",
     WithTexts(R"("input_scale":"2","learn_rate":null,"max_rotate_angle":[1],)"
               R"("image_scale":true,"label_smooth":{},"crop_min_scale":"x",)"
               R"("crop_max_scale":false)"),
     nullptr, {}, {}, true},

    // Texts.
    {"texts_are_copied",
     R"({"data_file_root":"D:\\data","val_data_file_root":"\u00e9",)"
     R"("harddata_file_root":"a\"b","pretrained_model_path":"\/p",)"
     "\"save_model_path\":\"\xC4\xE3\\n\"}",
     [](TrainParam& p) {
         // The text holds two backslashes and the field one. The other fields cover an escape that
         // becomes two UTF-8 bytes, an escaped quote, an escaped slash, and high bytes that are
         // copied without a UTF-8 check.
         std::strcpy(p.data_file_root, "D:\\data");
         std::strcpy(p.val_data_file_root, "\xC3\xA9");
         std::strcpy(p.harddata_file_root, "a\"b");
         std::strcpy(p.pretrained_model_path, "/p");
         std::strcpy(p.save_model_path, "\xC4\xE3\n");
     },
     {}, {}, true},
    {"text_of_255_bytes_fills_field",
     R"({"data_file_root":")" + k255 + R"(","save_model_path":")" + k255 +
         R"(x"})",
     [](TrainParam& p) {
         std::memcpy(p.data_file_root, k255.data(), 255);
         // The text for this field has 256 bytes, k255 and an "x". The x is dropped so that the
         // last byte stays NUL.
         std::memcpy(p.save_model_path, k255.data(), 255);
     },
     {}, {}, true},
    {"longer_text_is_cut",
     R"({"harddata_file_root":")" + std::string(1000, 'h') + R"("})",
     [](TrainParam& p) { std::memset(p.harddata_file_root, 'h', 255); },
     {}, {}, true},
    {"escaped_nul_ends_text",
     R"({"data_file_root":"ab\u0000cd","Label":["x\u0000y"]})",
     [](TrainParam& p) { std::strcpy(p.data_file_root, "ab"); },
     {"x"}, {}, true},
    {"missing_or_non_string_texts_stay_empty",
     R"({"data_file_root":1,"val_data_file_root":null,)"
     R"("harddata_file_root":["a"],"pretrained_model_path":{"a":"b"}})",
     nullptr, {}, {}, true},

    // Labels.
    {"label_array_replaces_list",
     WithTexts(R"("Label":["a","b"])"), nullptr, {"a", "b"}, {"old"}, true},
    {"empty_label_array_empties_list",
     WithTexts(R"("Label":[])"), nullptr, {}, {"old"}, true},
    {"label_string_leaves_list",
     WithTexts(R"("Label":"a")"), nullptr, {"old"}, {"old"}, true},
    {"non_string_label_keeps_its_place",
     WithTexts(R"("Label":[1,"b",null,["c"]])"), nullptr, {"", "b", "", ""},
     {}, true},
    {"unknown_members_are_ignored",
     WithTexts(R"("extra":{"flip":true},"lr":[1],"batch_size":1)"),
     [](TrainParam& p) { p.batch_size = 1; }, {}, {}, true},

    // The text ends at its first NUL.
    {"zero_fill_after_text_is_ignored",
     WithTexts(R"("channel":3)") + std::string(64, '\0') + "junk",
     [](TrainParam& p) { p.channel = 3; }, {}, {}, true},

    // Texts that cannot be read still fill the fallbacks, but report it.
    {"empty_text", "", nullptr, {"kept"}, {"kept"}, false},
    {"array_root", R"([{"flip":true}])", nullptr, {"kept"}, {"kept"}, false},
    {"number_root", "3", nullptr, {}, {}, false},
    {"truncated", R"({"flip":true,"Label":["a")", nullptr, {"kept"}, {"kept"}, false},
    {"trailing_garbage", WithTexts(R"("flip":true)") + "x", nullptr, {}, {}, false},
    {"nan_literal", R"({"learn_rate":NaN})", nullptr, {}, {}, false},
    {"nul_before_the_end", "{\"flip\":true\0}"s, nullptr, {}, {}, false},
};

// ValuesIn takes the rows in table order, and the lambda names each test after its row instead of
// its index, so adding a row renames no other test.
INSTANTIATE_TEST_SUITE_P(Cases, TrainParamRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                             return std::string(info.param.name);
                         });

std::string Member(const TrainParam& p, const LabelList& labels,
                   const std::string& key) {
    // Takes the value from a fresh write of the record as raw text, so the spelling of numbers and
    // escapes can be compared.
    return MemberText(Write(p, labels), key);
}

// Nesting far deeper than any stack holds frames for: read like any other
// text, the members around it kept.
TEST(TrainParamText, DeepNestingNeedsNoStackPerLevel) {
    const size_t depth = 1000000;
    TrainParam p{};
    LabelList labels;
    // Called directly and not through Read, as only success and one field matter here. The
    // batch_size of 4 differs from its fallback of 0, so it can only have come from the text.
    EXPECT_TRUE(TrainParamFromJson(
        WithTexts(R"("batch_size":4,"deep":)" + std::string(depth, '[') +
                  std::string(depth, ']')),
        p, labels));
    EXPECT_EQ(p.batch_size, 4);
}

TEST(TrainParamWrite, NumbersTakeRapidJsonForms) {
    TrainParam p = Fallbacks();
    p.train_iter = -5;
    p.batch_size = std::numeric_limits<int32_t>::min();
    p.learn_rate = 1e-7f;
    p.image_scale = -0.0f;
    // The smallest power of ten here still written as a plain decimal; 1.5e-7 further down takes
    // an exponent.
    p.label_smooth = 0.000001;
    // Written out as 21 digits and ".0", while 1e21 in the next field switches to an exponent, so
    // the two mark the edge between the forms.
    p.crop_min_scale = 1e20;
    p.crop_max_scale = 1e21;
    EXPECT_EQ(Member(p, {}, "max_rotate_angle"), "15.0");
    EXPECT_EQ(Member(p, {}, "input_scale"), "1.0");
    EXPECT_EQ(Member(p, {}, "train_iter"), "-5");
    EXPECT_EQ(Member(p, {}, "batch_size"), "-2147483648");
    EXPECT_EQ(Member(p, {}, "learn_rate"), "1.0000000116860974e-7");
    EXPECT_EQ(Member(p, {}, "image_scale"), "-0.0");
    EXPECT_EQ(Member(p, {}, "label_smooth"), "0.000001");
    EXPECT_EQ(Member(p, {}, "crop_min_scale"), "100000000000000000000.0");
    EXPECT_EQ(Member(p, {}, "crop_max_scale"), "1e21");
    // Changing one field and writing again is enough, since Member produces a new text on each
    // call.
    p.label_smooth = 1.5e-7;
    EXPECT_EQ(Member(p, {}, "label_smooth"), "1.5e-7");
    p.label_smooth = 0.0;
    EXPECT_EQ(Member(p, {}, "label_smooth"), "0.0");
}

TEST(TrainParamWrite, StringsEscapeOnlyWhatJsonNeeds) {
    TrainParam p = Fallbacks();
    std::strcpy(p.data_file_root, "C:\\a\"b");
    std::strcpy(p.save_model_path, "/x\x7F\xC4\xE3\b\t\n\f\r\x1F");
    EXPECT_EQ(Member(p, {}, "data_file_root"), R"("C:\\a\"b")");
    EXPECT_EQ(Member(p, {}, "save_model_path"),
              "\"/x\x7F\xC4\xE3\\b\\t\\n\\f\\r\\u001F\"");
    EXPECT_EQ(Member(p, {}, "Label"), "[]");
    // The third label is cut at its NUL to "a". The lone 0xC4 is no valid UTF-8 and must be
    // written all the same, not refused or replaced.
    EXPECT_EQ(Member(p, {"\x01", "\xC4", "a\0b"s}, "Label"),
              "[\"\\u0001\",\"\xC4\",\"a\"]");
}

TEST(TrainParamWrite, UnterminatedTextStopsAtFieldEnd) {
    TrainParam p = Fallbacks();
    // Fills the field without a terminator, so the writer has to stop at the field's size and not
    // search on into the next one. All 256 bytes are written, one more than the reader stores, so
    // such a text would come back one byte shorter.
    std::memset(p.val_data_file_root, 'v', 256);
    EXPECT_EQ(Member(p, {}, "val_data_file_root"),
              "\"" + std::string(256, 'v') + "\"");
}

TEST(TrainParamWrite, ReadThenWriteKeepsEveryField) {
    TrainParam p;
    // Needed for the memcmp below: padding and unused text bytes must be zero here, since the
    // reader is expected to leave them zero.
    std::memset(&p, 0, sizeof p);
    p.flip = p.hsv = p.crop = p.vflip = true;
    p.blur = p.transform = p.save_interval_flag = false;
    // False where the fallback is true, as train_size is 0 where it is 1000. A field lost on the
    // way would come back as its fallback and be noticed.
    p.in_memory_train = false;
    p.with_prob = false;
    p.train_size = 0;
    p.kLogInterval = -1;
    p.save_model_iterval = 2147483647;
    p.batch_size = 32;
    p.use_model_type = 2;
    p.channel = 1;
    p.height = 512;
    p.width = 256;
    // An explicit 0 beside a height of 512: the fallback to height must depend on the key being
    // absent, not on the value being 0.
    p.infer_height = 0;
    p.infer_width = -256;
    std::memcpy(p.data_file_root, k255.data(), 255);
    std::strcpy(p.val_data_file_root, "\xC4\xE3\xBA\xC3\\\"\x01\x1F");
    std::strcpy(p.harddata_file_root, "line\nbreak\ttab");
    std::strcpy(p.pretrained_model_path, "C:/models/x.pt");
    std::strcpy(p.save_model_path, "");
    p.input_scale = 1.0f / 255.0f;
    p.learn_rate = 3e-4f;
    // Equal to 0.0f under ==, so only the memcmp shows whether the sign survived the text.
    p.max_rotate_angle = -0.0f;
    p.image_scale = 1e30f;
    p.train_iter = 100000;
    p.loss_type = 3;
    p.label_smooth = 0.1;
    p.model_type = 2;
    p.crop_min_scale = 1.0 / 3.0;
    // The smallest positive double, which becomes 0 if writing or reading loses precision.
    p.crop_max_scale = 5e-324;
    const LabelList names = {"\xB9\xB7", "", "q\"b\\s\n"};

    const std::string text = Write(p, names);
    LabelList labels = {"old"};
    const TrainParam back = Read(text, labels, true);
    ExpectSameRecord(back, p);
    // Read filled its record with 0xAB beforehand, so equality here also means that the reader
    // overwrote the padding between fields.
    EXPECT_EQ(std::memcmp(&back, &p, sizeof p), 0);
    EXPECT_EQ(labels, names);
}

TEST(TrainParamWrite, UnknownMemberIsDroppedByReadAndWrite) {
    LabelList labels;
    const TrainParam p =
        Read(WithTexts(R"("note":"keep me","flip":true)"), labels, true);
    const std::string text = Write(p, labels);
    // The record has no place for members it does not know, so reading a text and writing it back
    // is not a way to preserve it in full.
    EXPECT_EQ(text.find("note"), std::string::npos);
    EXPECT_EQ(MemberText(text, "flip"), "true");
}

TEST(TrainParamWrite, NonFiniteValuesWriteNullAndReadAsAbsent) {
    TrainParam p = Fallbacks();
    // Together these assignments cover all seven floating fields, float and double alike, so each
    // must be written as null for the text to parse.
    p.input_scale = std::numeric_limits<float>::quiet_NaN();
    p.learn_rate = std::numeric_limits<float>::infinity();
    p.max_rotate_angle = -std::numeric_limits<float>::infinity();
    p.image_scale = std::numeric_limits<float>::quiet_NaN();
    p.label_smooth = std::numeric_limits<double>::infinity();
    p.crop_min_scale = std::numeric_limits<double>::quiet_NaN();
    p.crop_max_scale = -std::numeric_limits<double>::infinity();

    const std::string text = Write(p, {"a"});
    // The writer has to replace each such value by itself, as JSON knows neither NaN nor infinity.
    // An assertion, because the checks below mean nothing on a broken text.
    ASSERT_TRUE(ParsesAsObject(text)) << text;
    EXPECT_EQ(MemberText(text, "learn_rate"), "null");
    EXPECT_EQ(MemberText(text, "crop_max_scale"), "null");

    LabelList labels;
    // Null reads as absent, so each field returns to its own fallback: learn_rate from infinity to
    // 0, crop_max_scale from minus infinity to 2.0. The other fields held their fallbacks from the
    // start, which is why the whole record can be compared.
    ExpectSameRecord(Read(text, labels, true), Fallbacks());
    EXPECT_EQ(labels, LabelList{"a"});
}

}  // namespace
}  // namespace tervix

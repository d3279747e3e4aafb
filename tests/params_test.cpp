// InferParam: completion, reading and writing its JSON text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "params/infer_param_json.h"
#include "params_testing.h"

namespace tervix {
namespace {

using namespace std::string_literals;

// What an empty block gives before completion: all zero, both scales 1.0.
InferParam BaseRecord() {
    InferParam p;
    // The memset also zeroes the padding and the unused bytes of each name slot. ExpectSameRecord
    // compares those with memcmp, so an expected record has to start from known bytes, not only
    // from known fields.
    std::memset(&p, 0, sizeof p);
    p.input_scale = 1.0;
    p.image_scale = 1.0;
    return p;
}

// The base record after completion with model_type 0 and channel 0.
InferParam CompletedDefault() {
    InferParam p = BaseRecord();
    // With channel 0 completion sets no mean or scale entry, so only the counts and the first
    // names differ from the base record, and scale_values stay 0 rather than 255.
    p.input_count = 1;
    std::strcpy(p.input_name[0], "data");
    p.output_count = 1;
    std::strcpy(p.output_name[0], "softmax");
    return p;
}

// Takes all 64 bytes, NULs included, so bytes left behind a terminator show up as a difference; a
// C string comparison would stop before them. The reference to an array of exactly 64 makes a slot
// of another size a compile error.
std::string Slot(const char (&slot)[64]) { return std::string(slot, 64); }

// Field by field for a readable failure, then every byte, the alignment gap
// and the bytes after each name's terminator included.
void ExpectSameRecord(const InferParam& actual, const InferParam& expected) {
    EXPECT_EQ(actual.use_model_type, expected.use_model_type);
    EXPECT_EQ(actual.batch_size, expected.batch_size);
    EXPECT_EQ(actual.channel, expected.channel);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    EXPECT_EQ(actual.label_num, expected.label_num);
    // Exact comparison on purpose: the reader must give back the same double. It lets -0.0 pass as
    // 0.0, which the memcmp at the end tells apart.
    EXPECT_EQ(actual.input_scale, expected.input_scale);
    EXPECT_EQ(actual.model_type, expected.model_type);
    // Runs over the full arrays, not up to channel, so entries beyond the channels in use are
    // checked as well. The loop over the three name slots ignores the counts in the same way.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(actual.mean_values[i], expected.mean_values[i]) << "mean " << i;
        EXPECT_EQ(actual.scale_values[i], expected.scale_values[i]) << "scale " << i;
    }
    EXPECT_EQ(actual.input_count, expected.input_count);
    EXPECT_EQ(actual.output_count, expected.output_count);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Slot(actual.input_name[i]), Slot(expected.input_name[i])) << "input " << i;
        EXPECT_EQ(Slot(actual.output_name[i]), Slot(expected.output_name[i])) << "output " << i;
    }
    EXPECT_EQ(actual.image_scale, expected.image_scale);
    // Both records need defined padding for this to hold. The expected one has it from BaseRecord;
    // the actual one was filled with 0xAB by Read, so the reader must overwrite the gap too, not
    // just assign the fields.
    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0) << "bytes differ";
}

// Reads into a record full of stale bytes, so anything not overwritten shows.
InferParam Read(const std::string& text, LabelList& labels) {
    InferParam p;
    // A zero fill would hide a field the reader forgot, since 0 is the fallback of most fields.
    // With 0xAB in every byte such a field shows up as a large negative integer or an odd double.
    std::memset(&p, 0xAB, sizeof p);
    // True is expected for every text, also for one that does not parse: the rows with broken JSON
    // pass through here and get the completed default. TrainParamFromJson differs, as it returns
    // false for such texts. The list goes in as the caller filled it, because the reader may leave
    // it alone.
    EXPECT_TRUE(InferParamFromJson(text, p, labels));
    return p;
}

std::string Write(const InferParam& p, const LabelList& labels) {
    // The exact texts compared later would begin with this word if the writer appended to the
    // string instead of replacing its content.
    std::string text = "stale";
    EXPECT_TRUE(InferParamToJson(p, labels, text));
    return text;
}

// Compared byte for byte, so key order and number forms are part of the expectation. The value
// arrays are empty because the writer lists as many entries as channel says, here 0, while the
// name arrays follow the completed counts of 1.
const char kEmptyRecordText[] =
    R"({"batch_size":0,"use_model_type":0,"channel":0,"height":0,"width":0,)"
    R"("input_scale":1.0,"model_type":0,"label_num":0,"Label":[],)"
    R"("mean_values":[],"scale_values":[],"input_count":1,"input_name":["data"],)"
    R"("output_count":1,"output_name":["softmax"],"image_scale":1.0})";

// Channel 3 cuts the four stored mean and scale entries to three. Both counts are 1, so completion
// does not run when this text is read back, and the 0.0 and 255.0 values come from the text
// itself.
const char kCatDogText[] =
    R"({"batch_size":1,"use_model_type":0,"channel":3,"height":224,"width":224,)"
    R"("input_scale":1.0,"model_type":0,"label_num":2,"Label":["cat","dog"],)"
    R"("mean_values":[0.0,0.0,0.0],"scale_values":[255.0,255.0,255.0],)"
    R"("input_count":1,"input_name":["data"],"output_count":1,)"
    R"("output_name":["softmax"],"image_scale":1.0})";

TEST(InferParamText, EmptyTextGivesCompletedDefaultAndItsExactText) {
    LabelList labels;
    const InferParam p = Read("", labels);
    ExpectSameRecord(p, CompletedDefault());
    EXPECT_TRUE(labels.empty());
    EXPECT_EQ(Write(p, labels), kEmptyRecordText);
}

TEST(InferParamText, CatDogRecordWritesExactTextAndReadsBack) {
    InferParam p = BaseRecord();
    p.batch_size = 1;
    p.channel = 3;
    p.height = 224;
    p.width = 224;
    for (int i = 0; i < 3; ++i) p.scale_values[i] = 255.0f;
    p.input_count = 1;
    std::strcpy(p.input_name[0], "data");
    p.output_count = 1;
    std::strcpy(p.output_name[0], "softmax");
    // Has to match the size of the list: the reader takes label_num from the Label array, so any
    // other number would be written but not come back.
    p.label_num = 2;
    const LabelList names = {"cat", "dog"};

    EXPECT_EQ(Write(p, names), kCatDogText);

    LabelList labels;
    ExpectSameRecord(Read(kCatDogText, labels), p);
    EXPECT_EQ(labels, names);
}

// One row per text: the expected record is the base record (before
// completion) changed by the row, and the list the reader should leave.
struct ReadCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // A std::string and not a C string, because several rows carry NUL bytes inside or after the
    // JSON.
    std::string text;
    // Applied to BaseRecord, which is the state before completion. A row whose text leaves a count
    // at 0 must therefore add the completion results itself, mostly through Completed.
    std::function<void(InferParam&)> expect;
    // Stands before labels_before in each row: {"x"}, {"old", "older"} means that a list holding
    // old and older ends up holding x.
    LabelList labels_after;
    // Non-empty where a row has to tell a list that was left alone from one that was emptied;
    // starting from an empty list, both would look the same.
    LabelList labels_before;
};

// GoogleTest finds this overload through argument-dependent lookup and prints the row's name for a
// failing parameter; without it the output would be a dump of the object's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class InferParamRead : public testing::TestWithParam<ReadCase> {};

TEST_P(InferParamRead, GivesRecordAndList) {
    const ReadCase& c = GetParam();
    LabelList labels = c.labels_before;
    const InferParam actual = Read(c.text, labels);
    InferParam expected = BaseRecord();
    // Called without a check for an empty function, which would throw std::bad_function_call, so
    // each row in this table must supply one. Rows without changes of their own pass Completed or
    // Counted.
    c.expect(expected);
    ExpectSameRecord(actual, expected);
    EXPECT_EQ(labels, c.labels_after);
}

// The completion results most rows share.
void Completed(InferParam& p) {
    // Covers model_type 0 and a channel of 0 or less only. A row with a positive channel must also
    // set the mean and scale entries that completion writes, up to the smaller of channel and 4.
    p.input_count = 1;
    std::strcpy(p.input_name[0], "data");
    p.output_count = 1;
    std::strcpy(p.output_name[0], "softmax");
}

// Counts of 1 keep the completion away, so a row shows the raw reading.
const char kCounts[] = R"("input_count":1,"output_count":1)";

std::string Obj(const std::string& members) {
    // The row's members come first, and the first of repeated keys counts, so a row could still
    // give its own input_count. Members must not be empty, or the text would begin with "{," and
    // fail to parse.
    return "{" + members + "," + kCounts + "}";
}

void Counted(InferParam& p) {
    // No names here: when both counts are given, completion leaves the slots as read, so they stay
    // empty unless the row's text fills them.
    p.input_count = 1;
    p.output_count = 1;
}

// The longest name that still leaves room for a terminator in a 64-byte slot; k64 is one byte too
// long. Rows in kReadCases copy both while static objects are being initialised, in order of
// definition, so they must stay above the table.
const std::string k63(63, 'n');
const std::string k64(64, 'n');

const ReadCase kReadCases[] = {
    // Completion of the input and output description.
    {"no_keys", "{}", Completed, {}, {}},
    {"model_type_2_channel_3",
     R"({"model_type":2,"channel":3})",
     [](InferParam& p) {
         // Model type 2 changes two completion results: mean and scale become 127.5 instead of 0
         // and 255, and there are two output names instead of one. Channel 3 limits the values to
         // entries 0 to 2, so entry 3 stays 0.
         p.model_type = 2;
         p.channel = 3;
         for (int i = 0; i < 3; ++i) {
             p.mean_values[i] = 127.5f;
             p.scale_values[i] = 127.5f;
         }
         p.input_count = 1;
         std::strcpy(p.input_name[0], "data");
         p.output_count = 2;
         std::strcpy(p.output_name[0], "argmax0_out");
         std::strcpy(p.output_name[1], "softmax0_out");
     },
     {}, {}},
    {"channel_1_sets_entry_0_only",
     R"({"channel":1,"mean_values":[9,9],"scale_values":[9,9]})",
     [](InferParam& p) {
         Completed(p);
         p.channel = 1;
         // The text puts 9 into entries 0 and 1, then completion overwrites as many entries as
         // there are channels. With channel 1 that is entry 0 only, giving 0 and 255 there, and
         // entry 1 keeps the 9.
         p.mean_values[0] = 0.0f;
         p.mean_values[1] = 9.0f;
         p.scale_values[0] = 255.0f;
         p.scale_values[1] = 9.0f;
     },
     {}, {}},
    {"channel_6_sets_four_entries",
     R"({"channel":6})",
     [](InferParam& p) {
         Completed(p);
         p.channel = 6;
         // Channel stays 6 in the record, but the loop over the values has to end at the array's
         // four entries. The means are set as well, to the 0 they already hold.
         for (int i = 0; i < 4; ++i) p.scale_values[i] = 255.0f;
     },
     {}, {}},
    {"negative_channel_sets_none",
     R"({"channel":-2})",
     [](InferParam& p) {
         Completed(p);
         // A negative channel gives no entries to fill, yet the names and counts are still
         // completed, as those do not depend on channel.
         p.channel = -2;
     },
     {}, {}},
    {"input_count_2_without_output_count",
     R"({"input_count":2,"input_name":["abcdefgh","second"]})",
     [](InferParam& p) {
         // The absent output_count reads as 0 and starts completion, which also sets the given
         // input_count of 2 back to 1. The name in slot 1 survives although it is no longer
         // counted.
         Completed(p);
         // "data" and its terminator overwrite the slot's head only.
         std::strcpy(p.input_name[0], "abcdefgh");
         // Writing five bytes over "abcdefgh" leaves "data", a NUL, then "fgh". Doing the two
         // copies in this order builds exactly those bytes, which the comparison of whole slots
         // requires.
         std::strcpy(p.input_name[0], "data");
         std::strcpy(p.input_name[1], "second");
     },
     {}, {}},
    {"completion_overrides_given_values",
     R"({"channel":2,"mean_values":[1,2,3,4],"scale_values":[5,6,7,8],)"
     R"("input_count":0,"output_count":3,"output_name":["a","b","c"]})",
     [](InferParam& p) {
         // A count given as 0 works like an absent one, so completion runs. With channel 2 it
         // replaces entries 0 and 1 of both arrays and keeps 3, 4 and 7, 8 behind them;
         // output_count drops from 3 to 1, and only output slot 0 is renamed.
         p.channel = 2;
         p.mean_values[0] = 0.0f;
         p.mean_values[1] = 0.0f;
         p.mean_values[2] = 3.0f;
         p.mean_values[3] = 4.0f;
         p.scale_values[0] = 255.0f;
         p.scale_values[1] = 255.0f;
         p.scale_values[2] = 7.0f;
         p.scale_values[3] = 8.0f;
         p.input_count = 1;
         std::strcpy(p.input_name[0], "data");
         p.output_count = 1;
         std::strcpy(p.output_name[0], "softmax");
         std::strcpy(p.output_name[1], "b");
         std::strcpy(p.output_name[2], "c");
     },
     {}, {}},
    {"counts_given_are_not_completed",
     R"({"channel":3,"input_count":1,"output_count":1})",
     [](InferParam& p) {
         Counted(p);
         // The scales stay 0 despite the three channels, since completion as a whole depends on a
         // count being 0, not on the values being absent.
         p.channel = 3;
     },
     {}, {}},
    {"negative_count_is_not_completed",
     R"({"input_count":-1,"output_count":1})",
     [](InferParam& p) {
         // Completion is triggered by a count of exactly 0. A test for less than 1 would turn this
         // -1 into 1 and fill in names.
         p.input_count = -1;
         p.output_count = 1;
     },
     {}, {}},

    // Keys and labels.
    {"all_integer_keys",
     Obj(R"("batch_size":4,"use_model_type":-7,"channel":3,"height":480,)"
         R"("width":640,"model_type":5)"),
     [](InferParam& p) {
         Counted(p);
         p.batch_size = 4;
         p.use_model_type = -7;
         p.channel = 3;
         p.height = 480;
         p.width = 640;
         p.model_type = 5;
     },
     {}, {}},
    {"label_num_comes_from_label_array",
     R"({"label_num":5,"Label":["cat","dog"]})",
     [](InferParam& p) {
         Completed(p);
         // The 5 in the text is dropped; the number comes from the two entries of Label.
         p.label_num = 2;
     },
     {"cat", "dog"}, {}},
    {"label_array_replaces_list",
     R"({"Label":["x"]})",
     [](InferParam& p) {
         Completed(p);
         p.label_num = 1;
     },
     {"x"}, {"old", "older"}},
    {"no_label_leaves_list_and_counts_none",
     R"({"label_num":5})", Completed, {"kept"}, {"kept"}},
    {"label_string_is_ignored",
     R"({"Label":"cat"})", Completed, {"kept"}, {"kept"}},
    {"empty_label_array_empties_list",
     R"({"Label":[]})", Completed, {}, {"old"}},
    {"non_string_label_keeps_its_place",
     R"({"Label":["a",1,null,{},"b"]})",
     [](InferParam& p) {
         Completed(p);
         // Each entry that is no string becomes an empty label and is counted. Skipping them would
         // move "b" from index 4 to index 1 and change which label belongs to an index.
         p.label_num = 5;
     },
     {"a", "", "", "", "b"}, {}},
    {"lower_case_label_is_another_key",
     R"({"label":["a"],"Channel":3,"CHANNEL":3})", Completed, {"kept"}, {"kept"}},
    {"first_of_repeated_keys_counts",
     Obj(R"("channel":2,"channel":3,"Label":["a"],"Label":["b","c"])"),
     [](InferParam& p) {
         // The second Label array neither replaces the first nor adds to it, so the count is 1 and
         // not 2 or 3.
         Counted(p);
         p.channel = 2;
         p.label_num = 1;
     },
     {"a"}, {}},
    {"first_of_repeated_keys_counts_out_of_order",
     Obj(R"("width":7,"height":5,"channel":2,"height":6,"width":8,)"
         R"("channel":3,"batch_size":1,"width":9)"),
     [](InferParam& p) {
         // The repeats are interleaved, with width at the first, fifth and eighth member, so the
         // result may not depend on a repeat directly following its first occurrence. The values
         // 7, 5 and 2 are the first ones seen for width, height and channel.
         Counted(p);
         p.width = 7;
         p.height = 5;
         p.channel = 2;
         p.batch_size = 1;
     },
     {}, {}},
    {"keys_match_whole_names_only",
     Obj(R"("chan":1,"channelx":2,"channel\u0000":3,"\u0000channel":4,)"
         R"("channel ":5,"Label\u0000":["x"],"Labe":["y"],"channel":6)"),
     [](InferParam& p) {
         Counted(p);
         // Only the last member matches. A comparison by prefix would take 1 from "chan" or 2 from
         // "channelx", and one that stops at a NUL would take 3, so the key's length has to count
         // as well as its bytes.
         p.channel = 6;
     },
     {"kept"}, {"kept"}},
    {"unknown_keys_are_ignored",
     Obj(R"("extra":{"channel":9},"list":[1,2],"batch_size":2)"),
     [](InferParam& p) {
         // The channel inside "extra" belongs to a nested object and must not reach the record,
         // where channel stays 0.
         Counted(p);
         p.batch_size = 2;
     },
     {}, {}},

    // Scales and values.
    {"input_scale_integer_is_number",
     Obj(R"("input_scale":2,"image_scale":-0.25)"),
     [](InferParam& p) {
         Counted(p);
         // Floating fields accept a JSON integer. The reverse does not hold: integer fields read
         // 3.0 as absent, as a later row shows.
         p.input_scale = 2.0;
         p.image_scale = -0.25;
     },
     {}, {}},
    {"values_round_to_float_first_four",
     Obj(R"("mean_values":[0.1,-1,2.5,3,99],"scale_values":[1e3])"),
     [](InferParam& p) {
         Counted(p);
         // Values are narrowed from double to float, so 0.1 must arrive as 0.1f. The fifth value,
         // 99, has no entry and is dropped instead of being written past the array.
         p.mean_values[0] = 0.1f;
         p.mean_values[1] = -1.0f;
         p.mean_values[2] = 2.5f;
         p.mean_values[3] = 3.0f;
         p.scale_values[0] = 1000.0f;
     },
     {}, {}},
    {"values_are_read_whatever_the_channel",
     Obj(R"("channel":1,"mean_values":[1,2,3])"),
     [](InferParam& p) {
         Counted(p);
         p.channel = 1;
         // Channel limits what completion sets and what the writer lists, not what the reader
         // stores, so all three values arrive with channel 1. The counts in the text keep
         // completion from resetting entry 0.
         p.mean_values[0] = 1.0f;
         p.mean_values[1] = 2.0f;
         p.mean_values[2] = 3.0f;
     },
     {}, {}},
    {"non_number_value_stays_zero",
     Obj(R"("mean_values":[1,"2",null,4],"scale_values":{"0":1})"),
     [](InferParam& p) {
         Counted(p);
         p.mean_values[0] = 1.0f;
         // The string "2" is not converted and the null is not skipped over: both leave a 0 in
         // their place, so 4 still lands in entry 3. The object given for scale_values is no array
         // and counts as absent.
         p.mean_values[3] = 4.0f;
     },
     {}, {}},

    // Names.
    {"names_are_taken_independently_of_counts",
     R"({"input_count":2,"output_count":1,"input_name":["in"],)"
     R"("output_name":["o1","o2","o3","o4"]})",
     [](InferParam& p) {
         // Slots are filled from the array's length, up to three, whatever the counts say. Two
         // inputs with one name leave slot 1 empty, and one output still stores "o2" and "o3";
         // "o4" has no slot.
         p.input_count = 2;
         std::strcpy(p.input_name[0], "in");
         p.output_count = 1;
         std::strcpy(p.output_name[0], "o1");
         std::strcpy(p.output_name[1], "o2");
         std::strcpy(p.output_name[2], "o3");
     },
     {}, {}},
    {"non_string_name_leaves_slot_empty",
     Obj(R"("input_name":[1,"x",["y"]],"output_name":"softmax")"),
     [](InferParam& p) {
         Counted(p);
         // The number and the nested array leave slots 0 and 2 empty without moving "x" out of
         // slot 1. A plain string for output_name is not taken as a list of one.
         std::strcpy(p.input_name[1], "x");
     },
     {}, {}},
    {"name_of_63_bytes_fits",
     Obj(R"("input_name":[")" + k63 + R"("])"),
     [](InferParam& p) {
         Counted(p);
         // Copies no terminator: byte 63 is the NUL already there from BaseRecord.
         std::memcpy(p.input_name[0], k63.data(), 63);
     },
     {}, {}},
    {"longer_names_are_cut_to_63",
     Obj(R"("input_name":[")" + k64 + R"(",")" + std::string(200, 'm') +
         R"("],"output_name":[")" + k64 + "\"]"),
     [](InferParam& p) {
         Counted(p);
         // Both names lose what goes beyond 63 bytes, so byte 63 stays NUL. The 200-byte name must
         // not run on into slot 2 either, which is expected to be empty.
         std::memcpy(p.input_name[0], k63.data(), 63);
         std::memset(p.input_name[1], 'm', 63);
         std::memcpy(p.output_name[0], k63.data(), 63);
     },
     {}, {}},
    {"escaped_nul_ends_a_string",
     Obj(R"("input_name":["ab\u0000cd"],"Label":["x\u0000y","\u0000"])"),
     [](InferParam& p) {
         Counted(p);
         // A label that is cut down to nothing still counts, hence 2. In the slot, "cd" must not
         // remain behind the terminator, because all 64 bytes are compared.
         p.label_num = 2;
         std::strcpy(p.input_name[0], "ab");
     },
     {"x", ""}, {}},
    {"escapes_become_bytes",
     Obj(R"("Label":["\u00e9\ud83d\ude00","q\"\\\/\b\f\n\r\t"])"),
     [](InferParam& p) {
         Counted(p);
         // The surrogate pair joins into one character of four UTF-8 bytes, F0 9F 98 80, and "\/"
         // becomes a plain slash. Both texts fit into two labels.
         p.label_num = 2;
     },
     {"\xC3\xA9\xF0\x9F\x98\x80", "q\"\\/\b\f\n\r\t"}, {}},
    {"high_bytes_pass_unchecked",
     Obj("\"input_name\":[\"\xC4\xE3\xBA\xC3\"],\"Label\":[\"\xFF\x80\"]"),
     [](InferParam& p) {
         Counted(p);
         p.label_num = 1;
         // C4 followed by E3 is not valid UTF-8. A reader that validated encodings would refuse
         // the whole text and return the defaults, so names in other encodings depend on this
         // being left unchecked.
         std::strcpy(p.input_name[0], "\xC4\xE3\xBA\xC3");
     },
     {"\xFF\x80"}, {}},

    // Types the table does not give read as absent.
    {"wrong_integer_types_read_as_absent",
     R"({"batch_size":"8","use_model_type":true,"channel":3.5,)"
     R"("height":2147483648,"width":-2147483649,"model_type":null,)"
     R"("input_count":[1],"output_count":{"n":1}})",
     Completed, {}, {}},
    {"integer_with_exponent_or_fraction_reads_as_absent",
     Obj(R"("batch_size":1e2,"channel":3.0,"height":-0.0)"), Counted, {}, {}},
    {"integer_range_ends_are_kept",
     Obj(R"("height":2147483647,"width":-2147483648)"),
     [](InferParam& p) {
         Counted(p);
         // One step further, 2147483648 and -2147483649 read as absent in the row on wrong integer
         // types; together the rows pin both ends of the 32-bit range.
         p.height = std::numeric_limits<int32_t>::max();
         p.width = std::numeric_limits<int32_t>::min();
     },
     {}, {}},
    {"wrong_scale_types_read_as_absent",
     Obj(R"("input_scale":"2","image_scale":null)"), Counted, {}, {}},
    // Numbers the fields cannot hold, which would turn into infinities
    // that no text can carry back.
    {"numbers_past_their_range_read_as_absent",
     Obj(R"("channel":2,"input_scale":2.7976931348623157e308,)"
         R"("image_scale":-1.8e308,"mean_values":[1e39,-1e39],)"
         R"("scale_values":[3.4e38,1e39])"),
     [](InferParam& p) {
         Counted(p);
         // One number out of range costs only its own field: channel still arrives, and both
         // scales fall back to 1.0.
         p.channel = 2;
         // 3.4e38 lies just below the largest float, about 3.4028e38, and is kept. The 1e39 behind
         // it lies above, so entry 1 stays 0, as do both means.
         p.scale_values[0] = 3.4e38f;
     },
     {}, {}},
    {"arrays_of_another_type_are_ignored",
     Obj(R"("mean_values":1,"scale_values":"x","input_name":"data",)"
         R"("output_name":{"0":"x"},"Label":1)"),
     Counted, {"kept"}, {"kept"}},

    // Texts that do not parse, or whose root is no object.
    {"empty_text", "", Completed, {"kept"}, {"kept"}},
    {"array_root", R"([{"channel":3}])", Completed, {"kept"}, {"kept"}},
    {"string_root", R"("channel")", Completed, {}, {}},
    {"trailing_garbage", R"({"channel":3}x)", Completed, {"kept"}, {"kept"}},
    {"trailing_comma", R"({"channel":3,})", Completed, {}, {}},
    {"comment", R"(/*c*/{"channel":3})", Completed, {}, {}},
    {"nan_literal", R"({"input_scale":NaN})", Completed, {}, {}},
    {"single_quotes", R"({'channel':3})", Completed, {}, {}},
    {"two_roots", R"({"channel":3}{})", Completed, {}, {}},
    {"json_whitespace_is_allowed",
     " \t\r\n{ \"channel\" :\n3 ,\"input_count\":1,\"output_count\":1 }\r\n\t ",
     [](InferParam& p) {
         Counted(p);
         p.channel = 3;
     },
     {}, {}},
    {"zero_fill_after_text_is_ignored",
     Obj(R"("channel":3)") + std::string(100, '\0'),
     [](InferParam& p) {
         // The fill is part of the std::string's size, so a parser given the full length would
         // meet 100 NUL bytes after the root object.
         Counted(p);
         p.channel = 3;
     },
     {}, {}},
    {"text_ends_at_first_nul",
     "{\"channel\":3,\"input_count\":1,\"output_count\":1}\0garbage"s,
     [](InferParam& p) {
         // The s suffix matters here: without it the string would be built from a C string, end at
         // the NUL itself, and the garbage would not reach the reader.
         Counted(p);
         p.channel = 3;
     },
     {}, {}},
    {"nul_inside_object_cuts_the_text",
     "{\"channel\":3\0,\"input_count\":1}"s, Completed, {}, {}},
};

// The lambda names each test after its row; by default GoogleTest would number them, and inserting
// a row would rename all those after it.
INSTANTIATE_TEST_SUITE_P(Cases, InferParamRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(InferParamComplete, LeavesRecordWithBothCountsAlone) {
    InferParam p = BaseRecord();
    p.channel = 3;
    p.input_count = 3;
    // Negative, yet not 0, so neither count asks for completion. The empty names and zero scales
    // must survive although channel is 3.
    p.output_count = -1;
    const InferParam before = p;
    CompleteInferParam(p);
    ExpectSameRecord(p, before);
}

TEST(InferParamComplete, OutputCountZeroAloneTriggersIt) {
    InferParam p = BaseRecord();
    p.model_type = 2;
    p.channel = 4;
    // Output_count is still 0 from BaseRecord. That alone resets the input side too: the count
    // goes from 3 to 1 and slot 0 becomes "data", while slot 2 is not touched.
    p.input_count = 3;
    std::strcpy(p.input_name[2], "third");
    CompleteInferParam(p);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.mean_values[i], 127.5f);
        EXPECT_EQ(p.scale_values[i], 127.5f);
    }
    EXPECT_EQ(p.input_count, 1);
    EXPECT_STREQ(p.input_name[0], "data");
    EXPECT_STREQ(p.input_name[2], "third");
    EXPECT_EQ(p.output_count, 2);
    EXPECT_STREQ(p.output_name[0], "argmax0_out");
    EXPECT_STREQ(p.output_name[1], "softmax0_out");
}

std::string Member(const InferParam& p, const LabelList& labels,
                   const std::string& key) {
    // Writes the whole record anew for each call and returns the value as it is spelled, so 1.0
    // and 1 or -0.0 and 0.0 stay distinct, which parsing the text back could hide.
    return MemberText(Write(p, labels), key);
}

TEST(InferParamWrite, ValuesFollowChannelAtMostFour) {
    InferParam p = CompletedDefault();
    for (int i = 0; i < 4; ++i) {
        p.mean_values[i] = static_cast<float>(i) + 0.5f;
        // Negating the float 0 gives -0.0, which is why the expected text starts with "-0.0". The
        // two arrays hold different values so that mixing them up would show.
        p.scale_values[i] = -static_cast<float>(i);
    }
    // The number of entries written is channel held between 0 and 4: 0 and -1 give none, 2 gives
    // two, 6 gives all four.
    p.channel = 0;
    EXPECT_EQ(Member(p, {}, "mean_values"), "[]");
    p.channel = -1;
    EXPECT_EQ(Member(p, {}, "scale_values"), "[]");
    p.channel = 2;
    EXPECT_EQ(Member(p, {}, "mean_values"), "[0.5,1.5]");
    EXPECT_EQ(Member(p, {}, "scale_values"), "[-0.0,-1.0]");
    p.channel = 6;
    EXPECT_EQ(Member(p, {}, "mean_values"), "[0.5,1.5,2.5,3.5]");
    EXPECT_EQ(Member(p, {}, "scale_values"), "[-0.0,-1.0,-2.0,-3.0]");
}

TEST(InferParamWrite, NamesFollowCountsAtMostThree) {
    InferParam p = CompletedDefault();
    std::strcpy(p.output_name[1], "b");
    std::strcpy(p.output_name[2], "c");
    // The count is written as it stands, 5, while the list ends at the third slot, so count and
    // list length may differ in the text.
    p.output_count = 5;
    EXPECT_EQ(Member(p, {}, "output_name"), R"(["softmax","b","c"])");
    EXPECT_EQ(Member(p, {}, "output_count"), "5");
    p.output_count = -3;
    EXPECT_EQ(Member(p, {}, "output_name"), "[]");
    p.input_count = 0;
    EXPECT_EQ(Member(p, {}, "input_name"), "[]");
    // Slot 1 is empty but within the count, so it is written as "" and not left out.
    p.input_count = 2;
    EXPECT_EQ(Member(p, {}, "input_name"), R"(["data",""])");
}

TEST(InferParamWrite, UnterminatedSlotStopsAtItsEnd) {
    InferParam p = CompletedDefault();
    // No terminator is left, and slot 1 directly follows in memory. A writer that relied on strlen
    // would run on and produce the 64 letters followed by "next".
    std::memset(p.input_name[0], 'a', 64);
    std::strcpy(p.input_name[1], "next");
    EXPECT_EQ(Member(p, {}, "input_name"), "[\"" + std::string(64, 'a') + "\"]");
}

TEST(InferParamWrite, NumbersTakeRapidJsonForms) {
    InferParam p = CompletedDefault();
    p.batch_size = -1;
    p.width = std::numeric_limits<int32_t>::min();
    p.label_num = 7;  // written as it stands, whatever the list holds
    p.input_scale = -0.0;
    // Large enough for the exponent form, which carries no ".0", whereas 16777216 below is written
    // in full with ".0" although it is a whole number.
    p.image_scale = 1e21;
    p.channel = 4;
    // The float is widened to double before writing, so the digits are those of the nearest float,
    // 0.10000000149011612, and not "0.1". Reading them back and narrowing gives the same float.
    p.mean_values[0] = 0.1f;
    p.mean_values[1] = 1e-7f;
    p.mean_values[2] = 0.25f;
    p.mean_values[3] = 16777216.0f;
    EXPECT_EQ(Member(p, {"a"}, "batch_size"), "-1");
    EXPECT_EQ(Member(p, {}, "width"), "-2147483648");
    EXPECT_EQ(Member(p, {"a"}, "label_num"), "7");
    EXPECT_EQ(Member(p, {}, "input_scale"), "-0.0");
    EXPECT_EQ(Member(p, {}, "image_scale"), "1e21");
    EXPECT_EQ(Member(p, {}, "mean_values"),
              "[0.10000000149011612,1.0000000116860974e-7,0.25,16777216.0]");
}

TEST(InferParamWrite, EscapesOnlyWhatJsonNeeds) {
    InferParam p = CompletedDefault();
    // The slash, 0x7F and the two high bytes must come out unchanged; the quote, the backslash and
    // the bytes below 0x20 are escaped, with upper-case hex digits.
    std::strcpy(p.input_name[0], "a\"b\\c/d\x01\x1F\x7F\xC4\xE3");
    // The third label holds five bytes, but the writer ends it at its NUL, so the text has "ab",
    // just as the reader would cut it.
    const LabelList labels = {"\b\t\n\f\r", "\x0B\xFF", "ab\0cd"s};
    EXPECT_EQ(Member(p, labels, "input_name"),
              "[\"a\\\"b\\\\c/d\\u0001\\u001F\x7F\xC4\xE3\"]");
    EXPECT_EQ(Member(p, labels, "Label"),
              "[\"\\b\\t\\n\\f\\r\",\"\\u000B\xFF\",\"ab\"]");
}

TEST(InferParamWrite, ReadThenWriteKeepsEveryField) {
    InferParam p = BaseRecord();
    p.use_model_type = 3;
    p.batch_size = 16;
    p.channel = 4;
    p.width = 320;
    p.height = -200;
    // Must equal the number of names below, because the reader counts the Label array instead of
    // trusting this field.
    p.label_num = 3;
    p.input_scale = 0.00392156862745098;
    p.model_type = 2;
    const float values[4] = {0.1f, 1.0f / 3.0f, -7.25f, 1e-30f};
    for (int i = 0; i < 4; ++i) {
        p.mean_values[i] = values[i];
        // Reversed and doubled, the scales are 2e-30, -14.5, two thirds and 0.2, so no entry
        // equals the mean at its index and swapped arrays cannot pass.
        p.scale_values[i] = values[3 - i] * 2;
    }
    // Both counts must be nonzero, or completion on reading would overwrite the names and values.
    p.input_count = 3;
    std::strcpy(p.input_name[0], "in\"quoted\"");
    std::strcpy(p.input_name[1], "back\\slash\nline");
    std::strcpy(p.input_name[2], "\x01\x1F\t\xC4\xE3\xBA\xC3");
    p.output_count = 2;
    std::strcpy(p.output_name[0], "\xD6\xD0\xCE\xC4");
    std::memcpy(p.output_name[1], k63.data(), 63);
    p.image_scale = 123456.789;
    const LabelList names = {"\xC3\xA8\xB1\xC3", "", "a\"\\\n\x02"};

    const std::string text = Write(p, names);
    LabelList labels;
    ExpectSameRecord(Read(text, labels), p);
    EXPECT_EQ(labels, names);
    EXPECT_NE(text.find("\xC4\xE3\xBA\xC3"), std::string::npos)
        << "GBK bytes must appear as they are";
}

// Nesting far deeper than any stack holds frames for: read like any other
// text, the members around it kept.
TEST(InferParamText, DeepNestingNeedsNoStackPerLevel) {
    const size_t depth = 1000000;
    // The deep member stands between channel and Label, so finding both shows that reading went on
    // correctly after it.
    const std::string text = R"({"channel":3,"deep":)" +
                             std::string(depth, '[') + std::string(depth, ']') +
                             R"(,"Label":["a"]})";
    LabelList labels;
    const InferParam p = Read(text, labels);
    EXPECT_EQ(p.channel, 3);
    EXPECT_EQ(labels, LabelList{"a"});
}

TEST(InferParamWrite, NonFiniteValuesWriteNullAndReadAsAbsent) {
    InferParam p = CompletedDefault();
    p.input_scale = std::numeric_limits<double>::quiet_NaN();
    p.image_scale = -std::numeric_limits<double>::infinity();
    // Opens all four entries to the writer, so that the null entries are actually written.
    p.channel = 4;
    p.mean_values[0] = std::numeric_limits<float>::infinity();
    p.mean_values[1] = 2.0f;
    p.mean_values[2] = std::numeric_limits<float>::quiet_NaN();
    p.mean_values[3] = 4.0f;
    p.scale_values[0] = -std::numeric_limits<float>::infinity();

    const std::string text = Write(p, {});
    // JSON has no form for NaN or infinity, and RapidJSON's Writer by default stops at one and
    // leaves the text unfinished. The parse shows that each was replaced and the object completed.
    ASSERT_TRUE(ParsesAsObject(text)) << text;
    EXPECT_EQ(Member(p, {}, "input_scale"), "null");
    EXPECT_EQ(Member(p, {}, "mean_values"), "[null,2.0,null,4.0]");

    LabelList labels;
    const InferParam back = Read(text, labels);
    // Null is no number, so the scale takes its fallback of 1.0, not 0.
    EXPECT_EQ(back.input_scale, 1.0);
    EXPECT_EQ(back.image_scale, 1.0);
    EXPECT_EQ(back.mean_values[0], 0.0f);
    EXPECT_EQ(back.mean_values[1], 2.0f);
    // The null keeps its position: entry 2 is 0 and 4.0 still sits in entry 3. The counts of 1 in
    // the text keep completion from writing over these values.
    EXPECT_EQ(back.mean_values[2], 0.0f);
    EXPECT_EQ(back.mean_values[3], 4.0f);
    EXPECT_EQ(back.scale_values[0], 0.0f);
}

}  // namespace
}  // namespace tervix

// The parameter records as ordered lists of named values, so that the text
// and the JSON output, and the report of what a command changed, all come
// from one description of each record.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "params/json.h"
#include "params/train_param.h"
#include "tervix.h"

namespace tervix::tool {

// A floating value and whether the record keeps it as a float, so that it
// is shown at the precision it has.
struct Number {
    double value;
    bool single;
};

using FieldValue = std::variant<bool, int64_t, Number, std::string,
                                std::vector<Number>, std::vector<std::string>>;

struct Field {
    const char* name;
    FieldValue value;
};

using FieldList = std::vector<Field>;

// In the order of the stored text. Mean and scale values are listed for the
// channels in use, names for the inputs and outputs in use.
FieldList DescribeInferParam(const InferParam& param);
FieldList DescribeTrainParam(const TrainParam& param);

// The value as the tool shows it in text: lists comma-separated, an empty
// string as "".
std::string FormatValue(const FieldValue& value);

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes the value; a floating value with no JSON form is written as null.
void WriteValue(JsonWriter& writer, const FieldValue& value);
void WriteFields(JsonWriter& writer, const FieldList& fields);
void WriteString(JsonWriter& writer, const std::string& bytes);

// "name old -> new" for each field whose value differs; both lists must
// describe the same kind of record.
std::vector<std::string> DescribeChanges(const FieldList& before,
                                         const FieldList& after);

}  // namespace tervix::tool

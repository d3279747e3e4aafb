// InferParam defaults, completion and its JSON text.
#pragma once

#include <string>
#include <vector>

#include "tervix.h"

namespace tervix {

// Class names in the order of the "Label" array; byte strings.
using LabelList = std::vector<std::string>;

// Gives a record whose input or output count is 0 the default tensor
// description ("data" in; "softmax", or "argmax0_out" and "softmax0_out"
// for model_type 2) and its mean and scale values.
void CompleteInferParam(InferParam& param);

// Reads a parameter text (up to its first NUL) into param, overwritten whole.
// labels is replaced only when the text holds a "Label" array; label_num is
// that array's length, 0 without one. Never fails.
bool InferParamFromJson(const std::string& text, InferParam& param,
                        LabelList& labels);

// Writes param and labels as the compact stored text, replacing text.
bool InferParamToJson(const InferParam& param, const LabelList& labels,
                      std::string& text);

}  // namespace tervix

// Members of a parameter text that the records do not hold: a header text
// may carry members of its own beside the record's (the engines read some),
// and a write keeps them.
#pragma once

#include <string>

namespace tervix {

// Appends to the object text `written` every top-level member of `stored`
// whose key `written` lacks, in stored order, each as the bytes it was
// stored with. `written` stays byte for byte as it was when there is none,
// or when `stored` is no object text that parses.
void KeepOtherMembers(const std::string& stored, std::string& written);

}  // namespace tervix

// A small model file made by hand, not by the code under test: the ONXRT
// magic, a zero time stamp, an 8 x 8 three-channel input with two labels,
// then the body.
#pragma once

#include <cstring>
#include <string>

namespace tervix::test_support {

inline std::string SmallModelBytes(const std::string& body) {
    std::string block(4096, '\0');
    std::memcpy(&block[0], "ONXRT", 5);
    const std::string text =
        R"({"batch_size":1,"channel":3,"height":8,"width":8,)"
        R"("label_num":2,"Label":["a","b"]})";
    block.replace(13, text.size(), text);
    return block + body;
}

}  // namespace tervix::test_support

/*
 * Joins a prototxt and its caffemodel into one string behind a four-byte length, which tells a
 * reader where the text stops and the weights start.
 */
#include "caffe_body.h"

#include <cstdint>

#include "common.h"

namespace tervix::tool {

std::string MakeCaffeBody(const std::string& prototxt_path,
                          const std::string& prototxt,
                          const std::string& caffemodel) {
    if (prototxt.empty()) ThrowFailure(prototxt_path, "the prototxt is empty");
    if (prototxt.size() > UINT32_MAX) {
        ThrowFailure(prototxt_path, "the prototxt is longer than 4 GiB");
    }
    const auto n = static_cast<uint32_t>(prototxt.size());
    std::string body;
    body.reserve(4 + prototxt.size() + caffemodel.size());
    // Low byte first on any host: a length of 300 (0x12c) gives 2c 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) {
        body += static_cast<char>((n >> shift) & 0xff);
    }
    body += prototxt;
    body += caffemodel;
    return body;
}

}  // namespace tervix::tool

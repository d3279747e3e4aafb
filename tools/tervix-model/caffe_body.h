// The CAFFE body: a Caffe network's description and weights in one piece.
#pragma once

#include <string>

namespace tervix::tool {

// The body of a CAFFE model file made from a prototxt text and the bytes
// of its caffemodel: the text's length as a little-endian uint32, the
// text, then the caffemodel. A Failure naming prototxt_path when the text
// is empty or longer than the length field can tell.
std::string MakeCaffeBody(const std::string& prototxt_path,
                          const std::string& prototxt,
                          const std::string& caffemodel);

}  // namespace tervix::tool

// The body of a CAFFE model file: the network description and its weights
// in one byte string, little-endian:
//
//   offset  size  field
//   0       4     uint32 L, the length of the prototxt text
//   4       L     the prototxt text (no terminator)
//   4 + L   rest  the caffemodel bytes (a binary NetParameter)
//
// tervix-model pack makes it from the two files.
#ifndef TERVIX_OPENCV_CAFFE_BODY_H
#define TERVIX_OPENCV_CAFFE_BODY_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tervix::backend::opencv {

struct CaffeBody {
    const char* prototxt;
    size_t prototxt_size;
    const char* weights;
    size_t weights_size;
};

inline CaffeBody SplitCaffeBody(const uint8_t* body, size_t size) {
    if (size < 4) {
        throw std::runtime_error("the CAFFE body is shorter than its length field");
    }
    const size_t text = uint32_t{body[0]} | uint32_t{body[1]} << 8 |
                        uint32_t{body[2]} << 16 | uint32_t{body[3]} << 24;
    if (text > size - 4) {
        throw std::runtime_error("the CAFFE body's prototxt length (" +
                                 std::to_string(text) +
                                 ") runs past the body's end");
    }
    if (text == 0) throw std::runtime_error("the CAFFE body has no prototxt");
    if (text == size - 4) {
        throw std::runtime_error("the CAFFE body has no caffemodel after its prototxt");
    }
    const char* bytes = reinterpret_cast<const char*>(body);
    return CaffeBody{bytes + 4, text, bytes + 4 + text, size - 4 - text};
}

}  // namespace tervix::backend::opencv

#endif  // TERVIX_OPENCV_CAFFE_BODY_H

// What the ONNX engine checks in a body before ONNX Runtime sees it: the
// tensors the body stores (initializers, constant and attribute tensors, in
// every graph and subgraph and function) hold the data their dimensions
// declare, and none refers to data in other files. ONNX Runtime 1.21 sizes
// an initializer's buffer by its dimensions before it looks at the data:
// a body of a few KiB that declares 4 x 1056914424 floats has it allocate
// 16 GiB. Nor does it check the attributes it divides by while it infers
// shapes: a Conv with a stride of 0 stops the process with a division by
// zero. Strides, dilations, kernel shapes, groups and block sizes must be
// positive. And a segmenter whose input declared no shape had it abort: the
// main graph's tensor inputs must declare their rank.
//
// The wire format itself is left to ONNX Runtime's parser: where the bytes
// cannot be walked, the check stops and passes the body on, and the parser
// gives its own reason.
#ifndef TERVIX_ONNXRUNTIME_ONNX_BODY_CHECK_H
#define TERVIX_ONNXRUNTIME_ONNX_BODY_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tervix::backend::onnxruntime {

// Empty when the body may go to ONNX Runtime, else the reason it may not.
std::string CheckOnnxBody(const uint8_t* data, size_t size);

}  // namespace tervix::backend::onnxruntime

#endif  // TERVIX_ONNXRUNTIME_ONNX_BODY_CHECK_H

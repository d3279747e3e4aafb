// Structural checks of network bodies before a third-party parser reads
// them. Each catches a class of malformed body that made a parser read
// past a buffer, divide by zero or allocate gigabytes, and refuses it with
// a reason that names the tensor or node. What a structural reading cannot
// catch is left to the checked open (checking.h).
#ifndef TERVIX_BACKEND_BODY_CHECKS_H
#define TERVIX_BACKEND_BODY_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <memory_resource>

#include "engine.h"

namespace tervix::backend {

// The most elements one tensor or declared shape may hold: 4 GiB of
// float32, far past any vision network's, far below what exhausts a host.
constexpr uint64_t kMaxTensorElements = uint64_t{1} << 30;

// An ONNX ModelProto: every tensor's data (raw_data or its typed field)
// against its dims and data type, no data kept in outside files, shapes
// without negative or absurd dimensions, the attributes that divide
// (group, kernel_shape, strides, dilations, blocksize) positive, every
// node's inputs given before it, and shape tensors of constant value
// within kMaxTensorElements. Throws std::runtime_error with the reason.
// What the check remembers of the graph (every value's name) is kept in
// `memory`.
void CheckOnnxBody(const uint8_t* data, size_t size,
                   std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// A TorchScript archive: the zip's records inside the file, and every
// tensor that data.pkl and constants.pkl rebuild
// (torch._utils._rebuild_tensor_v2) within the storage record it uses.
// A pickle that is clearly malformed (its stack or memo read past what it
// put there, cut short) is refused; opcodes beyond what tensors need end
// the reading without a verdict. Throws std::runtime_error with the reason.
void CheckTorchBody(const uint8_t* data, size_t size);

// The checks of the body's kind (none here for Caffe bodies), what they
// remember in `memory`.
void CheckBody(BodyKind kind, BodyBytes body,
               std::pmr::memory_resource* memory = std::pmr::get_default_resource());

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_BODY_CHECKS_H

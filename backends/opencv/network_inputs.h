// The inputs a network body declares, read from the body itself: OpenCV
// does not tell a loaded network's input names or shapes.
#ifndef TERVIX_OPENCV_NETWORK_INPUTS_H
#define TERVIX_OPENCV_NETWORK_INPUTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tervix::backend::opencv {

struct DeclaredInput {
    std::string name;
    std::vector<int64_t> shape;  // 0 for a dimension left open; may be empty
};

// The graph inputs of an ONNX model that are no initializers. Throws
// std::runtime_error when the bytes are no ONNX model.
std::vector<DeclaredInput> OnnxInputs(const uint8_t* data, size_t size);

// The inputs of a Caffe network description (prototxt): the top-level
// "input" fields with "input_shape" or "input_dim", and layers of type
// "Input". Throws std::runtime_error when the text does not parse.
std::vector<DeclaredInput> CaffeInputs(const std::string& prototxt);

// The graph outputs of an ONNX model, by name. Throws as OnnxInputs.
std::vector<std::string> OnnxOutputs(const uint8_t* data, size_t size);

// The outputs of a Caffe network description: the tops that no later
// layer takes as a bottom. Throws as CaffeInputs.
std::vector<std::string> CaffeOutputs(const std::string& prototxt);

}  // namespace tervix::backend::opencv

#endif  // TERVIX_OPENCV_NETWORK_INPUTS_H

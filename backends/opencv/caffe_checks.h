// Structural checks of a CAFFE body before OpenCV reads it. OpenCV 4.6
// trusts a network's numbers: a convolution of no outputs divides by zero,
// weights of another shape than the layer computes are read past their end,
// a layer's type changed in one of the two files runs the other layer's code
// on these weights. What a reading of the two files can tell is refused
// here, naming the layer.
#ifndef TERVIX_OPENCV_CAFFE_CHECKS_H
#define TERVIX_OPENCV_CAFFE_CHECKS_H

#include <cstddef>
#include <string>

namespace tervix::backend::opencv {

// Throws std::runtime_error with the reason when the prototxt text or the
// caffemodel bytes (a binary NetParameter) describe a network that OpenCV
// must not be given.
void CheckCaffeNetwork(const std::string& prototxt, const char* weights,
                       size_t weights_size);

}  // namespace tervix::backend::opencv

#endif  // TERVIX_OPENCV_CAFFE_CHECKS_H

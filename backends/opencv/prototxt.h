// The protobuf text form of Caffe's network descriptions (prototxt), read
// into a tree: enough for the engine's own reading of a network before
// OpenCV's (its inputs, its structural checks).
#ifndef TERVIX_OPENCV_PROTOTXT_H
#define TERVIX_OPENCV_PROTOTXT_H

#include <memory>
#include <string>
#include <vector>

namespace tervix::backend::opencv {

struct TextNode {
    std::string name;
    std::string value;  // a scalar field's value, quotes removed
    std::vector<std::unique_ptr<TextNode>> children;
    bool message = false;

    std::vector<const TextNode*> All(const std::string& key) const;
    const TextNode* First(const std::string& key) const;
};

// The tree of a whole prototxt text. Throws std::runtime_error when the
// text does not parse.
TextNode ParsePrototxt(const std::string& text);

}  // namespace tervix::backend::opencv

#endif  // TERVIX_OPENCV_PROTOTXT_H

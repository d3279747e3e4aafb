// One open model of a shipped back-end module: what its file's parameters
// say, the engine that runs its body, and which tensors it reads and fills.
#ifndef TERVIX_BACKEND_MODEL_H
#define TERVIX_BACKEND_MODEL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "engine.h"
#include "output_rules.h"
#include "preprocess.h"
#include "tervix.h"
#include "tervix_vision.h"

namespace tervix::backend {

// The names of the two outputs that model_type 2 names.
constexpr const char* kArgmaxOutput = "argmax0_out";
constexpr const char* kSoftmaxOutput = "softmax0_out";
// The most values an input tensor may hold: 256 MiB of float32, 4096 x 4096
// RGBA.
constexpr int64_t kMaxInputValues = int64_t{1} << 26;

class Model {
public:
    // Opens the model file; throws std::exception with the reason when it
    // cannot. `threads` is Tervix_Init's first value (0: the engine's own).
    // `checked`: the body runs in the checking program first (checking.h),
    // and is loaded here only when that ended cleanly.
    Model(const char* path, int threads, bool checked = false);

    int32_t ModelType() const { return model_type_; }
    const InputForm& Form() const { return form_; }
    const std::string& InputName() const { return input_; }

    // The network's number of classes, from its output's shape; runs the
    // network once on a blank input when no call has run it yet. For a
    // detection output, which names no count, the number of labels.
    int32_t ClassCount();
    // The class's name from the file's labels, or "class N".
    std::string LabelName(int32_t index) const;

    void Classify(const TervixImage& image, TervixClass& best,
                  std::vector<float>& scores);
    void Detect(const TervixImage& image, float score_threshold,
                float nms_threshold, std::vector<TervixBox>& boxes);
    // Writes what is not null: the image's mask and probabilities (width x
    // height each), the pixels each class wins (ClassCount values).
    void Segment(const TervixImage& image, uint8_t* mask, float* probability,
                 int32_t* counts);

    std::string error;  // the last failure, for Tervix_GetErrorString

private:
    // Runs the network on the image; the outputs in OutputNames order.
    const std::vector<NamedTensor>& Run(const TervixImage& image);
    const std::vector<NamedTensor>& RunOn(const Tensor& blob);
    const Tensor& Output(size_t index) const;
    // A detection reads the output the parameters name, else the first
    // that fits the layout (for boxes a table of more than one row, N x 6
    // or 1 x N x 6) among the outputs (a TorchScript forward may return it
    // beside other tensors), else the first output.
    const Tensor& BoxOutput() const;
    // Refuses a file whose output does not fit its yolo layout or whose
    // labels outnumber the layout's classes.
    void CheckLayout();

    std::unique_ptr<Engine> engine_;
    int32_t model_type_ = 0;
    OutputRules rules_;
    std::vector<std::string> labels_;
    InputForm form_;
    std::string input_;
    size_t output_ = 0;           // the output read
    bool output_named_ = false;   // the parameters name it
    bool argmax_pair_ = false;    // model_type 2 with both of its outputs
    size_t argmax_ = 0, softmax_ = 0;
    int64_t classes_ = -1;        // unknown until the network has run
    Tensor blob_;
    std::vector<NamedTensor> outputs_;
    // A segmentation's cells, kept from call to call: a megabyte each of
    // indices and probabilities at 512 x 512, which Windows' heap hands
    // out as fresh pages every time.
    MapAnswer cells_;
};

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_MODEL_H

// The engine on OpenCV's DNN module: Caffe bodies (CAFFE files, laid out
// as caffe_body.h says), and ONNX bodies for the benchmarks.
#include "opencv_engine.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "caffe_body.h"
#include "caffe_checks.h"
#include "network_inputs.h"
#include "opencv_reason.h"

namespace tervix::backend {
namespace {

using opencv::DeclaredInput;

// Threads of Tervix_Init value 0, where the machine has that many: on this
// machine class, the count whose worst loss against the fastest count of
// each small network measured is the least (BENCHMARKS.md, "The CPU
// engine").
constexpr int kDefaultThreads = 6;

int DefaultThreads() {
    return std::max(1, std::min(kDefaultThreads, cv::getNumberOfCPUs()));
}

class OpenCvEngine final : public Engine {
public:
    OpenCvEngine(cv::dnn::Net net, std::vector<DeclaredInput> inputs,
                 int threads)
        : net_(std::move(net)), inputs_(std::move(inputs)),
          threads_(threads > 0 ? threads : DefaultThreads()) {
        for (const auto& name : net_.getUnconnectedOutLayersNames()) {
            outputs_.push_back(name);
        }
        net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    }

    std::vector<std::string> InputNames() const override {
        std::vector<std::string> names;
        for (const auto& input : inputs_) names.push_back(input.name);
        return names;
    }

    std::vector<std::string> OutputNames() const override { return outputs_; }
    int Threads() const override { return threads_; }

    std::vector<int64_t> InputShape(const std::string& input) const override {
        for (const auto& declared : inputs_) {
            if (declared.name == input) return declared.shape;
        }
        return {};
    }

    using Engine::Forward;

    void Forward(const std::string& input, const Tensor& blob,
                 std::vector<NamedTensor>& outputs) override {
        std::vector<int> dims(blob.shape.begin(), blob.shape.end());
        // OpenCV reads the values in place; it never writes its input.
        const cv::Mat in(static_cast<int>(dims.size()), dims.data(), CV_32F,
                         const_cast<float*>(blob.values.data()));
        std::vector<cv::Mat> mats;
        try {
            // The setting is the process's; calls come one at a time. Set
            // only when another model or the application changed it: a
            // setting remakes OpenCV's thread pool (arena), which costs
            // time on small networks and grows the process.
            if (cv::getNumThreads() != threads_) cv::setNumThreads(threads_);
            net_.setInput(in, input);
            net_.forward(mats, outputs_);
        } catch (const cv::Exception& e) {
            throw std::runtime_error("OpenCV failed in the forward pass: " +
                                     opencv::ReasonFromOpenCv(e.err));
        }
        outputs.resize(mats.size());
        for (size_t i = 0; i < mats.size(); ++i) {
            outputs[i].name = i < outputs_.size() ? outputs_[i] : std::string();
            cv::Mat values = mats[i];
            if (values.depth() != CV_32F) values.convertTo(values, CV_32F);
            if (!values.isContinuous()) values = values.clone();
            Tensor& t = outputs[i].tensor;
            t.shape.assign(values.size.p, values.size.p + values.dims);
            const auto* p = values.ptr<float>();
            t.values.assign(p, p + values.total() * values.channels());
        }
    }

private:
    cv::dnn::Net net_;
    std::vector<DeclaredInput> inputs_;
    std::vector<std::string> outputs_;
    int threads_;
};

}  // namespace

std::unique_ptr<Engine> LoadOpenCvEngine(BodyKind kind, BodyBytes body, int threads) {
    std::vector<DeclaredInput> inputs;
    cv::dnn::Net net;
    try {
        switch (kind) {
        case BodyKind::kOnnx:
            inputs = opencv::OnnxInputs(body.data, body.size);
            net = cv::dnn::readNetFromONNX(
                reinterpret_cast<const char*>(body.data), body.size);
            break;
        case BodyKind::kCaffe: {
            const opencv::CaffeBody caffe =
                opencv::SplitCaffeBody(body.data, body.size);
            const std::string prototxt(caffe.prototxt, caffe.prototxt_size);
            inputs = opencv::CaffeInputs(prototxt);
            opencv::CheckCaffeNetwork(prototxt, caffe.weights, caffe.weights_size);
            net = cv::dnn::readNetFromCaffe(caffe.prototxt, caffe.prototxt_size,
                                            caffe.weights, caffe.weights_size);
            break;
        }
        default:
            throw std::runtime_error(
                "the CPU engine runs ONXRT and CAFFE models only");
        }
    } catch (const cv::Exception& e) {
        throw std::runtime_error("OpenCV cannot load the network: " +
                                 opencv::ReasonFromOpenCv(e.err));
    }
    if (net.empty()) throw std::runtime_error("OpenCV found no layers in the body");
    if (inputs.empty()) throw std::runtime_error("the network declares no input");
    return std::make_unique<OpenCvEngine>(std::move(net), std::move(inputs),
                                          threads);
}

// OpenCV's feature line ("SSE SSE2 SSE3 *SSE4.1 *AVX2? ...": a star for
// code chosen at run time, a question mark for what this CPU lacks or
// OPENCV_CPU_DISABLE turned off) as the dispatched code in use.
std::string OpenCvVectorCode() {
    const std::string line = cv::getCPUFeaturesLine();
    std::string in_use;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        const std::string word = line.substr(at, end - at);
        at = end + 1;
        if (word.size() < 2 || word[0] != '*' || word.back() == '?') continue;
        if (!in_use.empty()) in_use += ' ';
        in_use += word.substr(1);
    }
    return in_use.empty() ? "none" : in_use;
}

std::string OpenCvDescription() { return "OpenCV " CV_VERSION " DNN"; }

int OpenCvProcessors() { return cv::getNumberOfCPUs(); }

}  // namespace tervix::backend

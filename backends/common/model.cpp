#include "model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory_resource>
#include <stdexcept>

#include "body_checks.h"
#include "checking.h"
#include "parallel.h"
#include "modelfile/model_file_header.h"
#include "params/infer_param_json.h"
#include "params/json_fields.h"
#include "params/train_param.h"
#include "platform/platform.h"
#include <rapidjson/error/en.h>

namespace tervix::backend {
namespace {

[[noreturn]] void Refuse(const std::string& reason) {
    throw std::runtime_error(reason);
}

// The file's magic, from a regular file at least a header long.
std::string ReadMagic(const char* path) {
    std::FILE* file = platform::OpenRegularFile(path, platform::FileAccess::kRead);
    if (file == nullptr) Refuse("cannot open the file");
    char head[kMagicSize];
    const bool ok = platform::Seek64(file, 0, SEEK_END) &&
                    platform::Tell64(file) >= static_cast<int64_t>(kHeaderSize) &&
                    platform::Seek64(file, 0, SEEK_SET) &&
                    std::fread(head, 1, sizeof head, file) == sizeof head;
    std::fclose(file);
    if (!ok) Refuse("the file is shorter than a model file's header");
    return std::string(head, sizeof head);
}

// The body (byte 4096 on), mapped from the file for the time of the load:
// the engine reads it straight from the file cache, with no copy to fault
// in (BENCHMARKS.md, "The CPU engine"). Another program that cuts the file
// short during those milliseconds ends the process (platform.h); the
// library itself never shortens a model file in place. Where the file
// cannot be mapped, it is read into `copy`.
BodyBytes MapBody(const char* path, platform::MappedFile& mapped,
                  std::vector<uint8_t>& copy) {
    if (platform::MapFileReadOnly(path, kHeaderSize, mapped)) {
        return BodyBytes{mapped.data(), mapped.size()};
    }
    if (errno == ERANGE) Refuse("the file has no model body");
    std::FILE* file = platform::OpenRegularFile(path, platform::FileAccess::kRead);
    if (file == nullptr) Refuse("cannot open the file");
    bool ok = platform::Seek64(file, 0, SEEK_END);
    const int64_t size = ok ? platform::Tell64(file) : -1;
    ok = size > static_cast<int64_t>(kHeaderSize) &&
         static_cast<uint64_t>(size) <= SIZE_MAX &&
         platform::Seek64(file, static_cast<int64_t>(kHeaderSize), SEEK_SET);
    if (ok) {
        copy.resize(static_cast<size_t>(size) - kHeaderSize);
        ok = std::fread(copy.data(), 1, copy.size(), file) == copy.size();
    }
    std::fclose(file);
    if (size >= 0 && size <= static_cast<int64_t>(kHeaderSize)) {
        Refuse("the file has no model body");
    }
    if (!ok) Refuse("cannot read the file");
    return BodyBytes{copy.data(), copy.size()};
}

// Bodies from this size on are brought in by a helper while they load.
constexpr size_t kPageInBeside = size_t{1} << 20;

// The normalisation of a TORCH file's input, which its training settings do
// not give: channel c is (x - 0) / 255, whatever the model_type.
constexpr float kTorchMean = 0.0f;
constexpr float kTorchScale = 255.0f;

// A TORCH file keeps training settings: the record is the one that
// Tervix_GetInferParamFormModelFile gives (the inference geometry
// infer_width x infer_height, the task kind, no tensor names, so the
// network's first input and output), with the TORCH normalisation.
void FromTrainParam(const TrainParam& train, InferParam& param) {
    std::memset(&param, 0, sizeof param);
    param.use_model_type = train.use_model_type;
    param.batch_size = 1;
    param.channel = train.channel;
    param.width = train.infer_width;
    param.height = train.infer_height;
    param.input_scale = train.input_scale;
    param.model_type = train.model_type;
    param.image_scale = train.image_scale;
    for (int c = 0; c < 4; ++c) {
        param.mean_values[c] = kTorchMean;
        param.scale_values[c] = kTorchScale;
    }
}

// The library reads a text that does not parse as one without keys; an
// engine that did so would run the network with every default and answer
// wrongly with confidence. An empty text is the documented defaults.
void RefuseUnreadableText(const std::string& text) {
    if (std::strlen(text.c_str()) == 0) return;
    rapidjson::Document doc;
    json_fields::ParseText(doc, text);
    if (doc.HasParseError()) {
        Refuse(std::string("the header's parameter text is no valid JSON: ") +
               rapidjson::GetParseError_En(doc.GetParseError()) + " (at byte " +
               std::to_string(doc.GetErrorOffset()) + ")");
    }
    if (!doc.IsObject()) Refuse("the header's parameter text is no JSON object");
}

// A checked open: the structural checks first, so that what they refuse
// costs no process, then the body once in the checking program.
void RunInCheckingProcess(const char* path, BodyKind kind) {
    {
        platform::MappedFile mapped;
        std::vector<uint8_t> copy;
        CheckBody(kind, MapBody(path, mapped, copy));
    }
    char module[4096];
    if (platform::OwnModulePath(module, sizeof module) == 0) {
        Refuse("the module cannot tell its own path, so it cannot find its "
               "checking program");
    }
    const checker::Verdict verdict = checker::CheckWithModule(module, path);
    if (!verdict.clean) Refuse(verdict.reason);
}

std::string Field(const char* text, size_t size) {
    const void* end = std::memchr(text, '\0', size);
    return std::string(text, end != nullptr ? static_cast<const char*>(end) - text
                                            : size);
}

size_t IndexOf(const std::vector<std::string>& names, const std::string& name,
               size_t fallback) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? fallback : static_cast<size_t>(it - names.begin());
}

}  // namespace

Model::Model(const char* path, int threads, bool checked) {
    if (path == nullptr || *path == '\0') Refuse("no model path given");
    if (threads < 0) {
        Refuse("the thread count " + std::to_string(threads) +
               " is negative; 0 leaves the choice to the engine");
    }
    const std::string magic = ReadMagic(path);

    BodyKind kind;
    if (magic == "ONXRT") {
        kind = BodyKind::kOnnx;
    } else if (magic == "CAFFE") {
        kind = BodyKind::kCaffe;
    } else if (magic == "TORCH") {
        kind = BodyKind::kTorch;
    } else {
        Refuse("the file is no ONXRT, CAFFE or TORCH model file");
    }
    ModelFileHeader header;
    const bool torch = kind == BodyKind::kTorch;
    if (!ReadModelFileHeader(path, header, torch)) {
        Refuse("cannot read the file's header");
    }
    RefuseUnreadableText(header.param_text);
    InferParam param{};
    if (torch) {
        TrainParam train{};
        TrainParamFromJson(header.param_text, train, labels_);
        FromTrainParam(train, param);
    } else {
        InferParamFromJson(header.param_text, param, labels_);
    }
    model_type_ = param.model_type;
    std::string rules_reason;
    if (!ReadOutputRules(header.param_text, rules_, rules_reason)) {
        Refuse(rules_reason);
    }
    {
        // Unmapped as soon as the engine has its own copy of the network.
        // The structural checks see the bytes the engine loads. A checked
        // open holds no view while the checking process runs, and checks
        // the body it maps again.
        if (checked) RunInCheckingProcess(path, kind);
        // What the checks remember is given back only once the engine has
        // loaded. Their many small frees just before the load made the
        // heap hand the memory of the last model closed back to the
        // system, which the engine then had to fault in anew: an open and
        // close took 1.2 to 1.3 times as long as the engine's own.
        std::pmr::monotonic_buffer_resource check_memory;
        platform::MappedFile mapped;
        std::vector<uint8_t> copy;
        const BodyBytes body = MapBody(path, mapped, copy);
        const auto load = [&] {
            CheckBody(kind, body, &check_memory);
            engine_ = LoadEngine(kind, body, threads);
        };
        // A helper brings the body's pages in ahead of the checks and the
        // engine, which read it from the start: the faults of 46 MB took
        // 2 to 9 ms of an open on the loading thread. A small body's take
        // less than handing the work over.
        if (mapped.size() >= kPageInBeside) {
            RunBeside([&] { mapped.PageIn(); }, load);
        } else {
            load();
        }
    }

    const std::vector<std::string> inputs = engine_->InputNames();
    const std::vector<std::string> outputs = engine_->OutputNames();
    if (inputs.empty()) Refuse("the network has no input");
    if (outputs.empty()) Refuse("the network has no output");
    const std::string wanted_in =
        param.input_count > 0 ? Field(param.input_name[0], 64) : std::string();
    input_ = inputs[IndexOf(inputs, wanted_in, 0)];
    const std::string wanted_out =
        param.output_count > 0 ? Field(param.output_name[0], 64) : std::string();
    output_ = IndexOf(outputs, wanted_out, outputs.size());
    output_named_ = output_ < outputs.size();
    if (!output_named_) output_ = 0;
    if (model_type_ == 2) {
        argmax_ = IndexOf(outputs, kArgmaxOutput, outputs.size());
        softmax_ = IndexOf(outputs, kSoftmaxOutput, outputs.size());
        argmax_pair_ = argmax_ < outputs.size() && softmax_ < outputs.size();
    }

    // The input: the network's declared shape where it fixes one, the
    // parameters where it leaves a dimension open; the two must agree.
    const std::vector<int64_t> shape = engine_->InputShape(input_);
    if (!shape.empty() && shape.size() != 4) {
        Refuse("the network's input " + input_ + " has " +
               std::to_string(shape.size()) + " dimensions, not N x C x H x W");
    }
    auto declared = [&](size_t i) -> int64_t {
        return shape.empty() ? 0 : std::max<int64_t>(shape[i], 0);
    };
    auto settle = [&](const char* what, int64_t net, int32_t given) -> int {
        if (given < 0) {
            Refuse(std::string("the parameters give a negative ") + what);
        }
        if (net > 0 && given > 0 && net != given) {
            Refuse("the network's input " + input_ + " has " + what + " " +
                   std::to_string(net) + ", the parameters give " +
                   std::to_string(given));
        }
        const int64_t value = net > 0 ? net : given;
        if (value <= 0) {
            Refuse(std::string("neither the parameters nor the network give "
                               "the input's ") + what);
        }
        if (value > 1 << 16) {
            Refuse(std::string("the input's ") + what + " " +
                   std::to_string(value) + " is too large");
        }
        return static_cast<int>(value);
    };
    form_.channels = settle("channel count", declared(1), param.channel);
    form_.height = settle("height", declared(2), param.height);
    form_.width = settle("width", declared(3), param.width);
    if (form_.channels != 1 && form_.channels != 3 && form_.channels != 4) {
        Refuse("the network takes " + std::to_string(form_.channels) +
               " channels; 1, 3 or 4 are supported");
    }
    // Each side alone may be long; their product is the float tensor every
    // call fills, and 65536 x 65536 of it would be 48 GiB.
    const int64_t values = static_cast<int64_t>(form_.channels) * form_.width *
                           form_.height;
    if (values > kMaxInputValues) {
        Refuse("the input " + std::to_string(form_.width) + "x" +
               std::to_string(form_.height) + "x" +
               std::to_string(form_.channels) + " is too large (at most " +
               std::to_string(kMaxInputValues) + " values)");
    }
    // Entries past the parameters' channel count (none is stored for them)
    // leave the value as it is.
    for (int c = 0; c < form_.channels; ++c) {
        const bool stored = c < param.channel;
        form_.mean[c] = stored ? param.mean_values[c] : 0.0f;
        form_.scale[c] = stored ? param.scale_values[c] : 1.0f;
        // A scale too small for its inverse to be a float (1e-40) would
        // make every value infinite or NaN.
        if (!std::isfinite(form_.mean[c]) || !std::isfinite(form_.scale[c]) ||
            form_.scale[c] == 0.0f || !std::isfinite(1.0f / form_.scale[c])) {
            Refuse("mean_values[" + std::to_string(c) + "] and scale_values[" +
                   std::to_string(c) + "] cannot normalise the input");
        }
    }
    form_.resize = rules_.resize;
    form_.pad = rules_.pad_value;
    if (rules_.layout != DetectionLayout::kBoxes) CheckLayout();
}

const std::vector<NamedTensor>& Model::RunOn(const Tensor& blob) {
    try {
        engine_->Forward(input_, blob, outputs_);
    } catch (...) {
        outputs_.clear();  // nothing half-written is read
        throw;
    }
    const size_t expected = std::max({output_, argmax_pair_ ? argmax_ : 0,
                                      argmax_pair_ ? softmax_ : 0});
    if (outputs_.size() <= expected) {
        Refuse("the network gave fewer outputs than it names");
    }
    if (classes_ < 0) {
        const Tensor& shown = argmax_pair_ ? Output(softmax_) : Output(output_);
        classes_ = ClassCountOfShape(shown.shape);
        if (rules_.layout != DetectionLayout::kBoxes) {
            classes_ = std::max<int64_t>(
                LayoutClassCount(BoxOutput().shape, rules_.layout), 0);
        } else if (!output_named_ && ClassCountOfShape(BoxOutput().shape) == 0) {
            classes_ = 0;
        }
        if (classes_ == 0) classes_ = static_cast<int64_t>(labels_.size());
        classes_ = std::min<int64_t>(classes_, INT32_MAX);
    }
    return outputs_;
}

const std::vector<NamedTensor>& Model::Run(const TervixImage& image) {
    MakeInputTensor(image, form_, blob_);
    return RunOn(blob_);
}

const Tensor& Model::Output(size_t index) const {
    return outputs_[index].tensor;
}

const Tensor& Model::BoxOutput() const {
    if (!output_named_ && rules_.layout != DetectionLayout::kBoxes) {
        for (const NamedTensor& out : outputs_) {
            if (LayoutClassCount(out.tensor.shape, rules_.layout) > 0) return out.tensor;
        }
    } else if (!output_named_) {
        // 1 x 6 could be six class scores; a table with more rows cannot.
        for (const NamedTensor& out : outputs_) {
            const auto& shape = out.tensor.shape;
            if (IsBoxTable(shape) && ClassCountOfShape(shape) == 0) return out.tensor;
        }
    }
    return Output(output_);
}

int32_t Model::ClassCount() {
    if (classes_ < 0) {
        Tensor blank;
        blank.shape = {1, form_.channels, form_.height, form_.width};
        blank.values.assign(static_cast<size_t>(form_.channels) * form_.height *
                                form_.width,
                            0.0f);
        RunOn(blank);
    }
    return static_cast<int32_t>(classes_);
}

std::string Model::LabelName(int32_t index) const {
    if (index >= 0 && static_cast<size_t>(index) < labels_.size() &&
        !labels_[index].empty()) {
        return labels_[index];
    }
    return "class " + std::to_string(index);
}

void Model::Classify(const TervixImage& image, TervixClass& best,
                     std::vector<float>& scores) {
    Run(image);
    std::string reason;
    if (!ClassScores(Output(output_), scores, reason)) Refuse(reason);
    const auto top = std::max_element(scores.begin(), scores.end());
    best.index = static_cast<int32_t>(top - scores.begin());
    best.score = *top;
}

void Model::CheckLayout() {
    // The class count and the labels are known only once the network has
    // run: once on a blank input, at open.
    const int32_t classes = ClassCount();
    const Tensor& output = BoxOutput();
    if (LayoutClassCount(output.shape, rules_.layout) <= 0) {
        std::string shape;
        for (int64_t d : output.shape) {
            shape += (shape.empty() ? "" : "x") + std::to_string(d);
        }
        Refuse("the network's output (" + shape + ") does not fit the \"" +
               kLayoutMember + "\" \"" + LayoutName(rules_.layout) +
               "\": \"yolo\" takes 1 x N x (5 + K), \"yolo-transposed\" 1 x (4 + K) x N");
    }
    if (labels_.size() > static_cast<size_t>(classes)) {
        Refuse("the file's \"Label\" list names " + std::to_string(labels_.size()) +
               " classes, more than the " + std::to_string(classes) +
               " of the network's output");
    }
}

void Model::Detect(const TervixImage& image, float score_threshold,
                   float nms_threshold, std::vector<TervixBox>& boxes) {
    Run(image);
    BoxFrame frame;
    frame.layout = rules_.layout;
    frame.nms = rules_.nms;
    frame.net_width = form_.width;
    frame.net_height = form_.height;
    frame.place = PlaceImage(image.width, image.height, form_);
    frame.image_width = image.width;
    frame.image_height = image.height;
    std::string reason;
    if (!DecodeDetections(BoxOutput(), frame, score_threshold, nms_threshold,
                          boxes, reason)) {
        Refuse(reason);
    }
}

void Model::Segment(const TervixImage& image, uint8_t* mask, float* probability,
                    int32_t* counts) {
    Run(image);
    std::string reason;
    MapAnswer& answer = cells_;
    const bool want_probability = probability != nullptr;
    const bool ok =
        argmax_pair_
            ? DecodeArgmaxPair(Output(argmax_), Output(softmax_), want_probability,
                               answer, reason)
            : DecodeClassMaps(Output(output_), want_probability, answer, reason,
                              engine_->Threads());
    if (!ok) Refuse(reason);
    if (mask != nullptr && answer.classes > 256) {
        Refuse("the network has more classes than a mask of bytes can tell apart");
    }
    if (counts != nullptr && answer.classes != ClassCount()) {
        Refuse("the network's maps give " + std::to_string(answer.classes) +
               " classes, Tervix_GetClassNum " + std::to_string(ClassCount()));
    }
    // Decoded at the map's size; each image pixel reads its cell.
    const Placement place = PlaceImage(image.width, image.height, form_);
    std::vector<int32_t> xs, ys;
    CellsOfAxis(image.width, place.x, place.width, form_.width, answer.width, xs);
    CellsOfAxis(image.height, place.y, place.height, form_.height, answer.height, ys);
    if (counts != nullptr) CountPixels(answer, xs, ys, counts);
    if (mask != nullptr || probability != nullptr) {
        WriteMask(answer, xs, ys, mask, probability, engine_->Threads());
    }
}

}  // namespace tervix::backend

// The ONNX engine on ONNX Runtime's C API. The runtime is loaded by full
// path from the module's sub-directory at the first ONNX open and stays
// for the rest of the process, with one environment for every session.
#include "onnxruntime_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "onnx_body_check.h"
#include "ort_api.h"
#include "runtime_library.h"

namespace tervix::backend {
namespace {

using onnxruntime::LoadRuntimeLibrary;
using onnxruntime::RuntimeLibrary;

int DefaultThreads() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(1, std::min(kOnnxRuntimeDefaultThreads, cores));
}

// Set when the module's static objects are being destroyed at process
// exit: the runtime's own have gone before them by then (it was loaded
// after the module), so the sessions still open are left to the system.
std::atomic<bool> process_ending{false};

struct EndMark {
    ~EndMark() { process_ending = true; }
};

void DropLogMessage(void*, OrtLoggingLevel, const char*, const char*,
                    const char*, const char*) {}

// The runtime and the process's one environment, made at the first ONNX
// open. A failed load is tried again at the next open.
class Runtime {
public:
    static const Runtime& Get() {
        static std::mutex lock;
        static const Runtime* runtime = nullptr;
        std::lock_guard<std::mutex> guard(lock);
        if (runtime == nullptr) {
            static EndMark end_mark;  // destroyed before any open model
            runtime = new Runtime();  // never freed: see process_ending
        }
        return *runtime;
    }

    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    OrtMemoryInfo* cpu = nullptr;
    OrtAllocator* allocator = nullptr;
    std::string path;

private:
    Runtime() {
        const RuntimeLibrary library = LoadRuntimeLibrary();
        path = library.path;
        using GetApiBase = const OrtApiBase*(ORT_API_CALL*)();
        const OrtApiBase* base =
            reinterpret_cast<GetApiBase>(library.get_api_base)();
        const char* version = base != nullptr ? base->GetVersionString() : nullptr;
        if (version == nullptr ||
            std::strcmp(version, TERVIX_ONNXRUNTIME_VERSION) != 0) {
            throw std::runtime_error(
                path + " is ONNX Runtime " + (version ? version : "of no version") +
                "; the engine needs " TERVIX_ONNXRUNTIME_VERSION);
        }
        api = base->GetApi(ORT_API_VERSION);
        if (api == nullptr) {
            throw std::runtime_error(path + " offers no C API version " +
                                     std::to_string(ORT_API_VERSION));
        }
        // Reasons come back with each call; nothing goes to the console.
        Check(api->CreateEnvWithCustomLogger(DropLogMessage, nullptr,
                                             ORT_LOGGING_LEVEL_ERROR, "tervix", &env),
              "cannot start ONNX Runtime");
        Check(api->DisableTelemetryEvents(env), "cannot start ONNX Runtime");
        Check(api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &cpu),
              "cannot start ONNX Runtime");
        Check(api->GetAllocatorWithDefaultOptions(&allocator),
              "cannot start ONNX Runtime");
    }

public:
    // Throws with `what` and the runtime's reason when status is a failure.
    void Check(OrtStatus* status, const std::string& what) const {
        if (status == nullptr) return;
        std::string reason = api->GetErrorMessage(status);
        api->ReleaseStatus(status);
        throw std::runtime_error(what + ": " + reason);
    }
};

// An object of the runtime released with its own function.
template <typename T>
class Owned {
public:
    using Release = void(ORT_API_CALL*)(T*);
    explicit Owned(Release release) : release_(release) {}
    ~Owned() { reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept
        : release_(other.release_), p_(std::exchange(other.p_, nullptr)) {}

    T** out() { reset(); return &p_; }
    T* get() const { return p_; }
    T* take() { return std::exchange(p_, nullptr); }
    void reset() {
        if (p_ != nullptr) release_(std::exchange(p_, nullptr));
    }

private:
    Release release_;
    T* p_ = nullptr;
};

const char* TypeName(ONNXTensorElementDataType type) {
    switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "an unusual type";
    }
}

template <typename T>
void Widen(const void* data, size_t count, std::vector<float>& out) {
    const T* values = static_cast<const T*>(data);
    out.resize(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(values[i]);
}

// An output's values as float32, from the types a classifier, detector or
// segmenter may give (an arg-max output is integral).
void ToFloat(ONNXTensorElementDataType type, const void* data, size_t count,
             const std::string& name, std::vector<float>& out) {
    switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: {
        const float* values = static_cast<const float*>(data);
        out.assign(values, values + count);
        return;
    }
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return Widen<double>(data, count, out);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return Widen<uint8_t>(data, count, out);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return Widen<int8_t>(data, count, out);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return Widen<uint16_t>(data, count, out);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return Widen<int16_t>(data, count, out);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return Widen<uint32_t>(data, count, out);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return Widen<int32_t>(data, count, out);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return Widen<uint64_t>(data, count, out);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return Widen<int64_t>(data, count, out);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return Widen<bool>(data, count, out);
    default:
        throw std::runtime_error("the network's output " + name + " holds " +
                                 TypeName(type) + " values, which the module cannot read");
    }
}

// The values of a declared shape: 0 for one with an open dimension, and for
// one too large to allocate on the network's word (a hostile body may
// declare any shape; the runtime allocates what the run gives).
size_t DeclaredCount(const std::vector<int64_t>& shape) {
    constexpr int64_t kMost = int64_t{1} << 26;  // 256 MiB of float32
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d <= 0 || d > kMost || n * d > kMost) return 0;
        n *= d;
    }
    return static_cast<size_t>(n);
}

struct Declared {
    std::string name;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<int64_t> shape;  // 0 for an open dimension
    bool tensor = false;
};

class OnnxRuntimeEngine final : public Engine {
public:
    OnnxRuntimeEngine(const Runtime& runtime, OrtSession* session, int threads)
        : rt_(runtime), api_(runtime.api), session_(session), threads_(threads) {
        inputs_ = Describe(true);
        outputs_ = Describe(false);
        for (const auto& d : outputs_) output_names_.push_back(d.name.c_str());
    }

    ~OnnxRuntimeEngine() override {
        if (!process_ending) {
            api_->ReleaseSession(session_);
            return;
        }
        // Kept where a leak checker that runs after the module's static
        // objects still finds it.
        try {
            static auto* left = new std::vector<OrtSession*>();
            left->push_back(session_);
        } catch (...) {
        }
    }

    int Threads() const override { return threads_; }
    std::vector<std::string> InputNames() const override { return Names(inputs_); }
    std::vector<std::string> OutputNames() const override { return Names(outputs_); }

    std::vector<int64_t> InputShape(const std::string& input) const override {
        for (const auto& d : inputs_) {
            if (d.name == input) return d.shape;
        }
        return {};
    }

    using Engine::Forward;

    void Forward(const std::string& input, const Tensor& blob,
                 std::vector<NamedTensor>& outputs) override {
        const auto in = std::find_if(inputs_.begin(), inputs_.end(),
                                     [&](const Declared& d) { return d.name == input; });
        if (in == inputs_.end()) {
            throw std::runtime_error("the network has no input " + input);
        }
        if (!in->tensor || in->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            throw std::runtime_error(
                "the network's input " + input + " takes " +
                (in->tensor ? TypeName(in->type) : "no tensor") +
                " values; the module gives float32");
        }
        Owned<OrtValue> value(api_->ReleaseValue);
        // The runtime reads the values in place; it never writes its input.
        rt_.Check(api_->CreateTensorWithDataAsOrtValue(
                      rt_.cpu, const_cast<float*>(blob.values.data()),
                      blob.values.size() * sizeof(float), blob.shape.data(),
                      blob.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                      value.out()),
                  "ONNX Runtime cannot take the input");
        outputs.resize(outputs_.size());
        std::vector<Owned<OrtValue>> results;
        OrtStatus* status = Run(in->name.c_str(), value.get(), outputs, write_in_place_, results);
        if (status != nullptr && write_in_place_) {
            // A run that fails with its outputs given: a network whose
            // outputs are not of the shapes it declares. Run it again into
            // the runtime's own storage, as from now on; a network that
            // fails for any other reason fails again with its reason.
            api_->ReleaseStatus(status);
            for (size_t i = 0; i < outputs.size(); ++i) {
                if (InPlace(i)) std::vector<float>().swap(outputs[i].tensor.values);
            }
            write_in_place_ = false;
            status = Run(in->name.c_str(), value.get(), outputs, false, results);
        }
        rt_.Check(status, "ONNX Runtime cannot run the network");
        for (size_t i = 0; i < results.size(); ++i) {
            outputs[i].name = outputs_[i].name;
            if (!InPlace(i)) Read(results[i].get(), outputs_[i].name, outputs[i].tensor);
        }
    }

private:
    static std::vector<std::string> Names(const std::vector<Declared>& list) {
        std::vector<std::string> names;
        names.reserve(list.size());
        for (const auto& d : list) names.push_back(d.name);
        return names;
    }

    std::vector<Declared> Describe(bool inputs) const {
        const char* what = inputs ? "ONNX Runtime cannot tell the network's inputs"
                                  : "ONNX Runtime cannot tell the network's outputs";
        size_t count = 0;
        rt_.Check(inputs ? api_->SessionGetInputCount(session_, &count)
                         : api_->SessionGetOutputCount(session_, &count),
                  what);
        std::vector<Declared> list(count);
        for (size_t i = 0; i < count; ++i) {
            char* name = nullptr;
            rt_.Check(inputs ? api_->SessionGetInputName(session_, i, rt_.allocator, &name)
                             : api_->SessionGetOutputName(session_, i, rt_.allocator, &name),
                      what);
            list[i].name = name != nullptr ? name : "";
            if (name != nullptr) rt_.Check(api_->AllocatorFree(rt_.allocator, name), what);

            Owned<OrtTypeInfo> type(api_->ReleaseTypeInfo);
            rt_.Check(inputs ? api_->SessionGetInputTypeInfo(session_, i, type.out())
                             : api_->SessionGetOutputTypeInfo(session_, i, type.out()),
                      what);
            const OrtTensorTypeAndShapeInfo* tensor = nullptr;
            rt_.Check(api_->CastTypeInfoToTensorInfo(type.get(), &tensor), what);
            if (tensor == nullptr) continue;  // a sequence or a map
            list[i].tensor = true;
            rt_.Check(api_->GetTensorElementType(tensor, &list[i].type), what);
            size_t rank = 0;
            rt_.Check(api_->GetDimensionsCount(tensor, &rank), what);
            list[i].shape.resize(rank);
            rt_.Check(api_->GetDimensions(tensor, list[i].shape.data(), rank), what);
            // A symbolic or unknown dimension is -1: open.
            for (auto& d : list[i].shape) d = std::max<int64_t>(d, 0);
        }
        return list;
    }

    // Whether output i is written in place: float32 of a shape the network
    // declares whole and of a size worth it, while the network keeps to
    // its declared shapes.
    bool InPlace(size_t i) const {
        const Declared& d = outputs_[i];
        return write_in_place_ && d.tensor && d.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
               DeclaredCount(d.shape) > 0;
    }

    // One Run; with in_place, the outputs that can be are given to the
    // runtime as outputs[i]'s storage to write. The results are held
    // before the status is looked at: a failed run may leave some.
    OrtStatus* Run(const char* input_name, const OrtValue* input,
                   std::vector<NamedTensor>& outputs, bool in_place,
                   std::vector<Owned<OrtValue>>& results) {
        results.clear();
        results.reserve(outputs_.size());
        std::vector<OrtValue*> raw(outputs_.size(), nullptr);
        for (size_t i = 0; i < outputs_.size(); ++i) {
            results.emplace_back(api_->ReleaseValue);
            if (!in_place || !InPlace(i)) continue;
            Tensor& t = outputs[i].tensor;
            t.shape = outputs_[i].shape;
            t.values.resize(DeclaredCount(t.shape));
            OrtStatus* status = api_->CreateTensorWithDataAsOrtValue(
                rt_.cpu, t.values.data(), t.values.size() * sizeof(float), t.shape.data(),
                t.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, results.back().out());
            if (status != nullptr) return status;
            raw[i] = results.back().get();
        }
        OrtStatus* status = api_->Run(session_, nullptr, &input_name, &input, 1,
                                      output_names_.data(), output_names_.size(), raw.data());
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != results[i].get()) *results[i].out() = raw[i];
        }
        return status;
    }

    void Read(const OrtValue* value, const std::string& name, Tensor& out) const {
        const char* what = "ONNX Runtime cannot give the network's output";
        int is_tensor = 0;
        rt_.Check(api_->IsTensor(value, &is_tensor), what);
        if (!is_tensor) {
            throw std::runtime_error("the network's output " + name + " is no tensor");
        }
        Owned<OrtTensorTypeAndShapeInfo> info(api_->ReleaseTensorTypeAndShapeInfo);
        rt_.Check(api_->GetTensorTypeAndShape(value, info.out()), what);
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        rt_.Check(api_->GetTensorElementType(info.get(), &type), what);
        size_t rank = 0, count = 0;
        rt_.Check(api_->GetDimensionsCount(info.get(), &rank), what);
        out.shape.resize(rank);
        rt_.Check(api_->GetDimensions(info.get(), out.shape.data(), rank), what);
        rt_.Check(api_->GetTensorShapeElementCount(info.get(), &count), what);
        void* data = nullptr;
        if (count > 0) {
            rt_.Check(api_->GetTensorMutableData(const_cast<OrtValue*>(value), &data),
                      what);
        }
        ToFloat(type, data, count, name, out.values);
    }

    const Runtime& rt_;
    const OrtApi* api_;
    OrtSession* session_;
    int threads_;
    bool write_in_place_ = true;
    std::vector<Declared> inputs_, outputs_;
    std::vector<const char*> output_names_;  // into outputs_
};

}  // namespace

std::unique_ptr<Engine> LoadOnnxRuntimeEngine(BodyBytes body, int threads) {
    const std::string refused = onnxruntime::CheckOnnxBody(body.data, body.size);
    if (!refused.empty()) throw std::runtime_error(refused);
    const Runtime& rt = Runtime::Get();
    const OrtApi* api = rt.api;
    const std::string what = "ONNX Runtime cannot load the network";

    Owned<OrtSessionOptions> options(api->ReleaseSessionOptions);
    rt.Check(api->CreateSessionOptions(options.out()), what);
    if (threads == 0) threads = DefaultThreads();
    rt.Check(api->SetIntraOpNumThreads(options.get(), threads), what);
    rt.Check(api->SetInterOpNumThreads(options.get(), 1), what);
    rt.Check(api->SetSessionExecutionMode(options.get(), ORT_SEQUENTIAL), what);
    rt.Check(api->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL), what);
    rt.Check(api->AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning",
                                        kOnnxRuntimeIntraOpSpinning),
             what);
    // An ONXRT body is an ONNX model, never the runtime's own format.
    rt.Check(api->AddSessionConfigEntry(options.get(), "session.load_model_format", "ONNX"),
             what);

    Owned<OrtSession> session(api->ReleaseSession);
    rt.Check(api->CreateSessionFromArray(rt.env, body.data, body.size, options.get(),
                                         session.out()),
             what);
    auto engine = std::make_unique<OnnxRuntimeEngine>(rt, session.get(), threads);
    session.take();  // the engine owns it now
    return engine;
}

std::string OnnxRuntimeDescription() { return "ONNX Runtime " TERVIX_ONNXRUNTIME_VERSION; }

}  // namespace tervix::backend

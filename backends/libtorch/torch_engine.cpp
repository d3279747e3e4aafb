// The TorchScript engine: loads the archive that torch.jit.save writes and
// runs its forward method on the CPU.
#include "torch_engine.h"

#include "engine.h"
#include "torch_blas.h"

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/script.h>
#include <torch/version.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>

namespace tervix::backend {
namespace torch_engine {
namespace {

std::once_flag interop_once;
int interop_threads = 0;
// OpenMP keeps its thread count per calling thread, so each host thread
// that runs a model sets it for itself.
thread_local int intraop_threads = 0;

// LibTorch's errors carry a C++ backtrace in what(); a reason needs only
// the message.
[[noreturn]] void Rethrow(const char* doing) {
    try {
        throw;
    } catch (const c10::Error& e) {
        std::string message = e.what_without_backtrace();
        size_t plea = message.find("  (Could this error message be improved?");
        if (plea != std::string::npos) message.erase(plea);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        throw std::runtime_error(std::string(doing) + ": " + message);
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(doing) + ": " + e.what());
    }
}

// A read-only, seekable stream over the body, without a copy of it.
class BodyBuffer : public std::streambuf {
public:
    explicit BodyBuffer(BodyBytes body) {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(body.data));
        setg(begin, begin, begin + body.size);
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        off_type base = dir == std::ios_base::beg   ? 0
                        : dir == std::ios_base::cur ? gptr() - eback()
                                                    : egptr() - eback();
        return seekpos(pos_type(base + off), which);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        off_type at = off_type(pos);
        if (!(which & std::ios_base::in) || at < 0 || at > egptr() - eback()) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + at, egptr());
        return pos;
    }
};

// What torch.jit.save writes is a zip archive. Anything else (LibTorch
// also reads a flatbuffer form, which it does not check as closely) is
// refused before LibTorch sees it.
bool LooksLikeArchive(BodyBytes body) {
    static const uint8_t kZipSignature[4] = {'P', 'K', 3, 4};
    return body.size >= sizeof kZipSignature &&
           std::memcmp(body.data, kZipSignature, sizeof kZipSignature) == 0;
}

// Every tensor of a forward's result, depth first: a lone tensor is
// "output", the items of a tuple or list "output0", "output1", ... (nested
// ones "output1.0"), and a dict's values take their keys as names. Each is
// made dense float32 on the CPU.
void Collect(const c10::IValue& value, const std::string& name, bool top,
             std::vector<TorchOutput>& out) {
    auto child = [&](size_t i) {
        return top ? name + std::to_string(i) : name + "." + std::to_string(i);
    };
    if (value.isTensor()) {
        out.push_back({name, value.toTensor().to(at::kCPU, at::kFloat).contiguous()});
    } else if (value.isTuple() || value.isList()) {
        std::vector<c10::IValue> items = value.isTuple()
            ? value.toTupleRef().elements().vec()
            : value.toListRef().vec();
        for (size_t i = 0; i < items.size(); ++i) Collect(items[i], child(i), false, out);
    } else if (value.isGenericDict()) {
        size_t i = 0;
        for (const auto& item : value.toGenericDict()) {
            std::string key = item.key().isString() ? item.key().toStringRef() : child(i);
            Collect(item.value(), key, false, out);
            ++i;
        }
    }
}

class TorchEngine final : public TorchModel {
public:
    TorchEngine(torch::jit::Module module, std::string input, int threads,
                std::vector<std::string> outputs)
        : module_(std::move(module)), input_(std::move(input)), threads_(threads),
          outputs_(std::move(outputs)) {}

    std::vector<std::string> InputNames() const override { return {input_}; }
    std::vector<std::string> OutputNames() const override { return outputs_; }

    // A TorchScript forward declares no shape; the file's parameters give it.
    std::vector<int64_t> InputShape(const std::string&) const override { return {}; }
    int Threads() const override { return threads_; }

    using Engine::Forward;

    void Forward(const std::string& input, const Tensor& blob,
                 std::vector<NamedTensor>& outputs) override {
        std::vector<TorchOutput> raw =
            ForwardTensors(input, blob.shape.data(), blob.shape.size(),
                           blob.values.data(), blob.values.size());
        outputs.resize(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            const TorchOutput& item = raw[i];
            outputs[i].name = item.name;
            outputs[i].tensor.shape.assign(item.tensor.sizes().begin(),
                                           item.tensor.sizes().end());
            const float* data = item.tensor.data_ptr<float>();
            outputs[i].tensor.values.assign(data, data + item.tensor.numel());
        }
    }

    std::vector<TorchOutput> ForwardTensors(const std::string& input, const int64_t* shape,
                                            size_t rank, const float* values,
                                            size_t count) override {
        if (input != input_) {
            throw std::invalid_argument("the network has no input \"" + input +
                                        "\"; its forward takes \"" + input_ + "\"");
        }
        int64_t product = 1;
        for (size_t i = 0; i < rank; ++i) product *= shape[i];
        if (rank == 0 || product != static_cast<int64_t>(count)) {
            throw std::invalid_argument("the input tensor's shape does not match its values");
        }
        try {
            UseThreads(threads_);
            c10::InferenceMode no_grad;
            // A tensor of the forward's own: a network may keep its input
            // past the call (self.prev = x), so it must not be a view of a
            // buffer that the caller fills anew or frees.
            at::Tensor x = at::empty(c10::IntArrayRef(shape, rank), at::kFloat);
            std::memcpy(x.data_ptr<float>(), values, count * sizeof(float));
            std::vector<c10::IValue> args{std::move(x)};
            c10::IValue result = module_.forward(std::move(args));
            std::vector<TorchOutput> out;
            Collect(result, "output", true, out);
            if (out.empty()) {
                throw std::runtime_error("forward returned no tensor");
            }
            outputs_.clear();
            for (const auto& item : out) outputs_.push_back(item.name);
            return out;
        } catch (...) {
            Rethrow("TorchScript forward failed");
        }
    }

private:
    torch::jit::Module module_;
    std::string input_;
    int threads_;
    std::vector<std::string> outputs_;  // known from the declared result, then from the last forward
};

// Whether a value of the type can hold a tensor.
bool HoldsTensor(const c10::TypePtr& type) {
    if (type->kind() == c10::TypeKind::TensorType || type->kind() == c10::TypeKind::AnyType) {
        return true;
    }
    for (const c10::TypePtr& inner : type->containedTypes()) {
        if (HoldsTensor(inner)) return true;
    }
    return false;
}

// The output names a forward's declared result gives before any run: a
// tensor is "output", a tuple of tensors "output0", "output1", ... A dict
// or list says how many tensors it holds only when it is returned, so
// until the first run it is one output, "output", standing for its first
// tensor.
std::vector<std::string> DeclaredOutputs(const c10::TypePtr& type) {
    if (auto tuple = type->cast<c10::TupleType>()) {
        std::vector<std::string> names;
        for (size_t i = 0; i < tuple->elements().size(); ++i) {
            if (tuple->elements()[i]->kind() != c10::TypeKind::TensorType) return {"output"};
            names.push_back("output" + std::to_string(i));
        }
        if (!names.empty()) return names;
    }
    return {"output"};
}

}  // namespace

int CpuCount() {
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int DefaultThreads() { return std::max(1, std::min(kMostDefaultThreads, CpuCount() / 2)); }

int ResolveThreads(int requested) {
    if (requested < 0) {
        throw std::invalid_argument("the threads value must be 0 (the engine's default) or more, not " +
                                    std::to_string(requested));
    }
    if (requested == 0) return DefaultThreads();
    // More threads than CPUs only wait for each other; and OpenMP ends the
    // process when it cannot start the threads it was told to use.
    return std::min(requested, CpuCount());
}

void UseThreads(int threads) {
    std::call_once(interop_once, [threads] {
        try {
            at::set_num_interop_threads(threads);
            interop_threads = threads;
        } catch (const std::exception&) {
            // Someone in the process already started LibTorch's inter-op
            // pool; it keeps its size.
        }
    });
    if (intraop_threads != threads) {
        at::set_num_threads(threads);
        intraop_threads = threads;
    }
    SetBlasThreads(threads);
}

int InteropThreads() { return interop_threads; }


std::unique_ptr<TorchModel> LoadTorchModel(BodyBytes body, int threads) {
    int use = ResolveThreads(threads);
    if (body.size == 0) throw std::invalid_argument("the model file has no body");
    if (!LooksLikeArchive(body)) {
        throw std::invalid_argument("the body is not a TorchScript archive (no zip signature)");
    }
    try {
        UseThreads(use);
        BodyBuffer buffer(body);
        std::istream stream(&buffer);
        torch::jit::Module module = torch::jit::load(stream, torch::kCPU);
        module.eval();
        auto forward = module.find_method("forward");
        if (!forward) throw std::invalid_argument("the TorchScript module has no forward method");
        const c10::FunctionSchema& schema = forward->function().getSchema();
        const auto& args = schema.arguments();
        // arguments()[0] is the module itself.
        size_t required = 0;
        for (size_t i = 1; i < args.size(); ++i) {
            if (!args[i].default_value()) ++required;
        }
        if (args.size() < 2 || required > 1) {
            throw std::invalid_argument(
                "forward takes " + std::to_string(args.size() < 2 ? 0 : required) +
                " inputs; the engine gives it one image tensor");
        }
        const c10::TypePtr& input_type = args[1].type();
        if (input_type->kind() != c10::TypeKind::TensorType) {
            throw std::invalid_argument("forward's input \"" + args[1].name() + "\" is a " +
                                        input_type->str() + ", not a Tensor");
        }
        if (schema.returns().size() != 1 || !HoldsTensor(schema.returns()[0].type())) {
            throw std::invalid_argument(
                "forward returns " +
                (schema.returns().empty() ? std::string("nothing")
                                          : schema.returns()[0].type()->str()) +
                ", which holds no tensor");
        }
        std::vector<std::string> outputs = DeclaredOutputs(schema.returns()[0].type());
        return std::make_unique<TorchEngine>(std::move(module), args[1].name(), use,
                                             std::move(outputs));
    } catch (...) {
        Rethrow("the body is not a loadable TorchScript archive");
    }
}

std::string DeviceInfo() {
    return std::string("CPU, LibTorch ") + TORCH_VERSION + " TorchScript, " + BlasText() +
           "; every device code runs on the CPU";
}

}  // namespace torch_engine

std::unique_ptr<Engine> LoadEngine(BodyKind kind, BodyBytes body, int threads) {
    if (kind != BodyKind::kTorch) {
        throw std::invalid_argument("the TorchScript engine runs TORCH model files only");
    }
    return torch_engine::LoadTorchModel(body, threads);
}

std::string EngineDeviceInfo() { return torch_engine::DeviceInfo(); }

}  // namespace tervix::backend

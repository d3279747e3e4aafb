// The engine of tervixdll.dll, as the module's common part sees it: the
// TorchScript engine library in the module's libtorch/ sub-directory,
// loaded by full path at the first TORCH open and kept for the process.
// Nothing of LibTorch is loaded before; a process that opens only ONNX
// files never pays for it.
#include "engine.h"
#include "platform/platform.h"
#include "torch_seam.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tervix::backend {
namespace {

// The engine library's file, beside this module in libtorch/.
std::string EnginePath() {
    char own[4096];
    if (platform::OwnModulePath(own, sizeof own) == 0) return std::string();
    const char* separator = platform::LastSeparator(own);
    if (separator == nullptr) return std::string();
    const std::string folder(own, static_cast<size_t>(separator - own));
    const char slash = *separator;
    return folder + slash + "libtorch" + slash + TERVIX_TORCH_ENGINE_FILE;
}

std::mutex load_lock;
const TervixTorchSeam* seam = nullptr;  // set once, never unset

// The seam, loading the engine library on the first call; throws with the
// loader's reason (which names what is missing) when it cannot.
const TervixTorchSeam& Seam() {
    std::lock_guard<std::mutex> guard(load_lock);
    if (seam != nullptr) return *seam;
    const std::string path = EnginePath();
    if (path.empty()) throw std::runtime_error("cannot tell where the TorchScript engine lies");
    platform::Module library = platform::LoadModule(path.c_str());
    if (library == nullptr) {
        char why[1024] = "";
        platform::LastLoadError(why, sizeof why);
        throw std::runtime_error("cannot load the TorchScript engine " + path + ": " +
                                 (why[0] != '\0' ? why : "the system gives no reason"));
    }
    auto get = reinterpret_cast<TervixTorchSeamFunction>(
        platform::FindSymbol(library, TERVIX_TORCH_SEAM_FUNCTION));
    const TervixTorchSeam* found = get != nullptr ? get() : nullptr;
    if (found == nullptr || found->version != TERVIX_TORCH_SEAM_VERSION ||
        found->size < sizeof(TervixTorchSeam)) {
        platform::FreeModule(library);
        throw std::runtime_error("the TorchScript engine " + path +
                                 " is not the one this module was built with");
    }
    // Never freed: LibTorch keeps threads and handlers of its own.
    seam = found;
    return *seam;
}

[[noreturn]] void Fail(const char* reason) {
    throw std::runtime_error(reason != nullptr ? reason : "unknown failure");
}

// One model of the engine library behind the common part's interface.
class SeamEngine final : public Engine {
public:
    SeamEngine(const TervixTorchSeam& seam, TervixTorchModel* model)
        : seam_(seam), model_(model) {}
    ~SeamEngine() override { seam_.release(model_); }
    SeamEngine(const SeamEngine&) = delete;
    SeamEngine& operator=(const SeamEngine&) = delete;

    std::vector<std::string> InputNames() const override {
        return {seam_.input_name(model_)};
    }
    std::vector<std::string> OutputNames() const override {
        std::vector<std::string> names;
        const size_t count = seam_.output_count(model_);
        for (size_t i = 0; i < count; ++i) names.emplace_back(seam_.output_name(model_, i));
        return names;
    }
    std::vector<int64_t> InputShape(const std::string&) const override { return {}; }
    int Threads() const override { return seam_.threads(model_); }

    using Engine::Forward;

    void Forward(const std::string& input, const Tensor& blob,
                 std::vector<NamedTensor>& outputs) override {
        const TervixTorchTensor* views = nullptr;
        size_t count = 0;
        if (const char* reason =
                seam_.forward(model_, input.c_str(), blob.shape.data(), blob.shape.size(),
                              blob.values.data(), blob.values.size(), &views, &count)) {
            Fail(reason);
        }
        outputs.resize(count);
        for (size_t i = 0; i < count; ++i) {
            const TervixTorchTensor& t = views[i];
            outputs[i].name = t.name;
            outputs[i].tensor.shape.assign(t.shape, t.shape + t.rank);
            outputs[i].tensor.values.assign(t.values, t.values + t.count);
        }
    }

private:
    const TervixTorchSeam& seam_;
    TervixTorchModel* model_;
};

}  // namespace

std::unique_ptr<Engine> LoadEngine(BodyKind kind, BodyBytes body, int threads) {
    if (kind != BodyKind::kTorch) {
        throw std::invalid_argument("the TorchScript engine runs TORCH model files only");
    }
    // Refused here, without loading LibTorch for it.
    if (threads < 0) {
        throw std::invalid_argument("the threads value must be 0 (the engine's default) or more, not " +
                                    std::to_string(threads));
    }
    const TervixTorchSeam& engine = Seam();
    TervixTorchModel* model = nullptr;
    if (const char* reason = engine.load(body.data, body.size, threads, &model)) Fail(reason);
    if (model == nullptr) Fail("the TorchScript engine gave no model");
    try {
        return std::make_unique<SeamEngine>(engine, model);
    } catch (...) {
        engine.release(model);
        throw;
    }
}

// Before the first TORCH open, what the module knows without LibTorch: the
// BLAS is told once the engine is loaded.
std::string EngineDeviceInfo() {
    {
        std::lock_guard<std::mutex> guard(load_lock);
        if (seam != nullptr) return seam->device_info();
    }
    return "CPU, LibTorch TorchScript (loaded at the first TORCH open); every device "
           "code runs on the CPU";
}

}  // namespace tervix::backend

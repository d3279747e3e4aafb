// The engine library's one export: the seam table over the TorchScript
// engine. Every call catches everything; a reason goes back as a text of
// this thread's own.
#include "torch_seam.h"

#include "torch_engine.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#define TERVIX_TORCH_SEAM_EXPORT __declspec(dllexport)
#else
// Keeps the one entry point visible even when the rest of the library is built with hidden
// symbols.
#define TERVIX_TORCH_SEAM_EXPORT __attribute__((visibility("default")))
#endif

using tervix::backend::BodyBytes;
using tervix::backend::torch_engine::TorchModel;
using tervix::backend::torch_engine::TorchOutput;

// The seam's opaque model: the engine's model and what the last forward
// gave, kept for the views handed out.
struct TervixTorchModel {
    std::unique_ptr<TorchModel> engine;
    std::vector<std::string> outputs;  // names as last asked for
    // Owns the tensors and names that the views point into, so it must not change while views are
    // in use.
    std::vector<TorchOutput> results;
    // One copied list of dimensions per result, at the same index.
    std::vector<std::vector<int64_t>> shapes;
    std::vector<TervixTorchTensor> views;
    std::string input;
};

namespace {

// Fixed buffers, not std::string: a thread-local with a destructor in a
// loaded library crashes LeakSanitizer's scan of the threads at exit.
thread_local char reason[4096];

// Cuts the text to fit and always ends it with a null: of 5000 bytes, a 4096-byte buffer keeps the
// first 4095. The size must be at least 1, or size - 1 wraps round.
const char* Kept(char* buffer, size_t size, const std::string& text) noexcept {
    const size_t n = std::min(text.size(), size - 1);
    text.copy(buffer, n);
    buffer[n] = '\0';
    return buffer;
}

// To be called only inside a catch block: the bare throw raises the current exception again to
// sort it by type, and with none in flight it would end the process.
const char* Failure() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        // Making a std::string of the message can itself run out of memory, and an exception
        // leaving a noexcept function ends the process.
        try {
            return Kept(reason, sizeof reason, e.what());
        } catch (...) {
            return "out of memory";
        }
    } catch (...) {
        return "unknown failure";
    }
}

// Replaces the stored strings, which ends the pointers InputName and OutputName gave out before.
void Remember(TervixTorchModel& model) {
    model.input = model.engine->InputNames().front();
    model.outputs = model.engine->OutputNames();
}

const char* Load(const uint8_t* body, size_t size, int32_t threads,
                 TervixTorchModel** out) noexcept {
    try {
        if (out == nullptr) return "no model pointer given";
        *out = nullptr;
        auto model = std::make_unique<TervixTorchModel>();
        model->engine = tervix::backend::torch_engine::LoadTorchModel(BodyBytes{body, size},
                                                                      threads);
        // Done while the unique_ptr still owns the model, so that a throw here frees it and leaves
        // the caller's pointer null.
        Remember(*model);
        *out = model.release();
        return nullptr;
    } catch (...) {
        return Failure();
    }
}

void Release(TervixTorchModel* model) noexcept {
    try {
        delete model;
    } catch (...) {
    }
}

const char* InputName(const TervixTorchModel* model) noexcept {
    return model != nullptr ? model->input.c_str() : "";
}

size_t OutputCount(const TervixTorchModel* model) noexcept {
    return model != nullptr ? model->outputs.size() : 0;
}

const char* OutputName(const TervixTorchModel* model, size_t index) noexcept {
    if (model == nullptr || index >= model->outputs.size()) return "";
    return model->outputs[index].c_str();
}

// Null is accepted for the shape when rank is 0 and for the values when count is 0.
const char* Forward(TervixTorchModel* model, const char* input, const int64_t* shape,
                    size_t rank, const float* values, size_t count,
                    const TervixTorchTensor** outputs, size_t* output_count) noexcept {
    try {
        if (model == nullptr || input == nullptr || outputs == nullptr ||
            output_count == nullptr || (rank > 0 && shape == nullptr) ||
            (count > 0 && values == nullptr)) {
            return "a forward without its model, input or results";
        }
        *outputs = nullptr;
        *output_count = 0;
        // The old views go first, since the next line replaces the tensors they point into; if the
        // run throws, none is left dangling.
        model->views.clear();
        model->results = model->engine->ForwardTensors(input, shape, rank, values, count);
        Remember(*model);
        model->shapes.clear();
        for (const TorchOutput& item : model->results) {
            model->shapes.emplace_back(item.tensor.sizes().begin(), item.tensor.sizes().end());
        }
        // Views borrow the name, shape and values without copying: a result of 1 x 1000 gives rank
        // 2 and count 1000. The caller's pointers are set only after the loop, so a failure midway
        // leaves them null and 0.
        for (size_t i = 0; i < model->results.size(); ++i) {
            const TorchOutput& item = model->results[i];
            model->views.push_back(TervixTorchTensor{
                item.name.c_str(), model->shapes[i].data(), model->shapes[i].size(),
                item.tensor.data_ptr<float>(), static_cast<size_t>(item.tensor.numel())});
        }
        *outputs = model->views.data();
        *output_count = model->views.size();
        return nullptr;
    } catch (...) {
        return Failure();
    }
}

const char* DeviceInfo() noexcept {
    // Separate from the reason buffer, so asking for the device does not overwrite an error text.
    static thread_local char info[1024];
    try {
        return Kept(info, sizeof info, tervix::backend::torch_engine::DeviceInfo());
    } catch (...) {
        return "CPU, LibTorch TorchScript; every device code runs on the CPU";
    }
}

int32_t Threads(const TervixTorchModel* model) noexcept {
    return model != nullptr ? model->engine->Threads() : 1;
}

// Filled by position, so the entries must keep the order of the struct in the header.
const TervixTorchSeam kSeam = {
    TERVIX_TORCH_SEAM_VERSION, sizeof(TervixTorchSeam),
    Load, Release, InputName, OutputCount, OutputName, Forward, DeviceInfo, Threads,
};

}  // namespace

// C linkage keeps the name unmangled, so it can be looked up by the text in
// TERVIX_TORCH_SEAM_FUNCTION. The table is static and stays valid while the library is loaded.
extern "C" TERVIX_TORCH_SEAM_EXPORT const TervixTorchSeam* TervixTorchEngineSeam(void) {
    return &kSeam;
}

// The 17 entry points of a shipped back-end module, written once for every
// engine. tervix_vision.h says what each pointer points to.
//
// The library makes one call into a module at a time; the module's own lock
// keeps it safe for an application that loads it directly. No exception
// leaves an entry point: each one records the reason for
// Tervix_GetErrorString and returns its failure value.
#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "model.h"
#include "tervix.h"
#include "tervix_vision.h"

namespace tervix::backend {
namespace {

std::mutex module_lock;
std::map<TervixHandle, std::unique_ptr<Model>> models;
std::string open_error;  // why the last open failed
uint64_t opens = 0;      // models opened so far

// A handle: the model's address, unique among the process's live models of
// every module, with the module's count of opens in the 16 bits above any
// user-space address. The allocator hands a closed model's address to the
// next one; the count keeps a closed handle from naming that model for the
// next 65535 opens.
TervixHandle NewHandle(const Model* model) {
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(model));
    return (address & ((uint64_t{1} << 48) - 1)) | ((++opens & 0xffff) << 48);
}

void CopyText(const std::string& text, char* out, size_t size) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::string Reason(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Opens under the lock; 0 with the reason in open_error on failure.
TervixHandle Open(const char* path, int32_t threads, int32_t flags = 0) {
    try {
        if ((flags & ~TERVIX_OPEN_CHECKED) != 0) {
            throw std::runtime_error(
                "the open flags " + std::to_string(flags) +
                " hold bits other than TERVIX_OPEN_CHECKED (1)");
        }
        auto model = std::make_unique<Model>(path, threads,
                                             (flags & TERVIX_OPEN_CHECKED) != 0);
        const TervixHandle handle = NewHandle(model.get());
        models[handle] = std::move(model);
        open_error.clear();
        return handle;
    } catch (...) {
        const std::string reason = Reason(std::current_exception());
        try {
            open_error = path != nullptr ? std::string(path) + ": " + reason
                                         : reason;
        } catch (...) {
            open_error.clear();
        }
        return 0;
    }
}

// Runs `call` on an open model under the lock. A false result or an
// exception is a failure; the reason stays in the model's error.
template <typename Call>
uint8_t WithModel(TervixHandle handle, Call call) {
    std::lock_guard<std::mutex> guard(module_lock);
    const auto it = models.find(handle);
    if (it == models.end()) return 0;
    Model& model = *it->second;
    try {
        model.error.clear();
        return call(model) ? 1 : 0;
    } catch (...) {
        const std::string reason = Reason(std::current_exception());
        try {
            model.error = reason;
        } catch (...) {
        }
        return 0;
    }
}

bool Fail(Model& model, const char* reason) {
    model.error = reason;
    return false;
}

// An inference call's image, checked against the network's input.
const TervixImage* Image(Model& model, const void* input) {
    const auto* image = static_cast<const TervixImage*>(input);
    const std::string reason = CheckImage(image, model.Form());
    if (!reason.empty()) {
        model.error = reason;
        return nullptr;
    }
    return image;
}

// The calls behind more than one entry point. Entry points never call each
// other by name: on Linux such a call could bind to the library's export of
// the same name.
uint8_t RunDetection(TervixHandle handle, void* input, void* output,
                     int32_t capacity, void* found, float score_threshold,
                     float nms_threshold) {
    return WithModel(handle, [&](Model& model) {
        const TervixImage* image = Image(model, input);
        if (image == nullptr) return false;
        if (found == nullptr) return Fail(model, "no count given");
        if (capacity < 0) return Fail(model, "the capacity is negative");
        if (capacity > 0 && output == nullptr) {
            return Fail(model, "no boxes given");
        }
        std::vector<TervixBox> boxes;
        model.Detect(*image, score_threshold, nms_threshold, boxes);
        const size_t n = std::min(boxes.size(), static_cast<size_t>(capacity));
        std::copy(boxes.begin(), boxes.begin() + static_cast<ptrdiff_t>(n),
                  static_cast<TervixBox*>(output));
        *static_cast<int32_t*>(found) = static_cast<int32_t>(n);
        return true;
    });
}

uint8_t RunSegmentation(TervixHandle handle, void* input, void* mask,
                        void* probability) {
    return WithModel(handle, [&](Model& model) {
        const TervixImage* image = Image(model, input);
        if (image == nullptr) return false;
        if (mask == nullptr) return Fail(model, "no mask given");
        model.Segment(*image, static_cast<uint8_t*>(mask),
                      static_cast<float*>(probability), nullptr);
        return true;
    });
}

}  // namespace
}  // namespace tervix::backend

using namespace tervix::backend;

extern "C" {

void Tervix_InitGlobalLog(void) {}

void Tervix_UnInitGlobalLog(void) {}

uint8_t Tervix_GetDeviceInfo(void* info) {
    if (info == nullptr) return 0;
    try {
        CopyText(EngineDeviceInfo(), static_cast<char*>(info),
                 TERVIX_DEVICE_INFO_SIZE);
        return 1;
    } catch (...) {
        return 0;
    }
}

// value1 is the number of threads the engine may use (0: its own choice);
// value2 holds the open flags (TERVIX_OPEN_CHECKED). The CPU engines ignore
// the device code.
TervixHandle Tervix_Init(const char* model_path, int32_t value1,
                         int32_t /*device*/, int32_t value2) {
    try {
        std::lock_guard<std::mutex> guard(module_lock);
        return Open(model_path, value1, value2);
    } catch (...) {
        return 0;
    }
}

// The block names no thread count: the engine's own choice.
uint8_t Tervix_InitV2(const InitV2Param* param, TervixHandle* handle,
                      char* message) {
    try {
        std::lock_guard<std::mutex> guard(module_lock);
        if (param == nullptr || handle == nullptr) {
            open_error = "no parameter block or handle given";
        } else {
            const char* field = param->model_path;
            const void* end = std::memchr(field, '\0', sizeof param->model_path);
            const std::string path(
                field, end != nullptr ? static_cast<const char*>(end) - field
                                      : sizeof param->model_path);
            *handle = Open(path.c_str(), 0);
            if (*handle != 0) return 1;
        }
        if (message != nullptr) {
            CopyText(open_error, message, TERVIX_MESSAGE_SIZE);
        }
    } catch (...) {
        if (message != nullptr) *message = '\0';
    }
    return 0;
}

uint8_t Tervix_GetInputInfo(TervixHandle handle, void* width, void* height,
                            void* channels, void* batch_size, void* name) {
    return WithModel(handle, [&](Model& model) {
        // Each result is written when its pointer is not null.
        const InputForm& form = model.Form();
        if (width != nullptr) *static_cast<int32_t*>(width) = form.width;
        if (height != nullptr) *static_cast<int32_t*>(height) = form.height;
        if (channels != nullptr) *static_cast<int32_t*>(channels) = form.channels;
        // One image per call.
        if (batch_size != nullptr) *static_cast<int32_t*>(batch_size) = 1;
        if (name != nullptr) {
            CopyText(model.InputName(), static_cast<char*>(name),
                     TERVIX_NAME_SIZE);
        }
        return true;
    });
}

uint8_t Tervix_GetModelType(TervixHandle handle) {
    uint8_t type = 0;
    WithModel(handle, [&](Model& model) {
        // A model_type whose successor a byte cannot hold would read as
        // failure or as another type.
        if (model.ModelType() < 0 || model.ModelType() > 254) {
            model.error = "the parameters' model_type " +
                          std::to_string(model.ModelType()) +
                          " does not fit the result's byte";
            return false;
        }
        type = static_cast<uint8_t>(model.ModelType() + 1);
        return true;
    });
    return type;
}

// A copy for the calling thread: the model's own text changes under the
// next failure on any thread and goes at its close.
const char* Tervix_GetErrorString(TervixHandle handle) {
    try {
        // A fixed buffer, not a std::string: a thread-local with a
        // destructor in a loaded module crashes LeakSanitizer's scan of the
        // threads at exit.
        thread_local char copy[4096];
        std::lock_guard<std::mutex> guard(module_lock);
        const auto it = models.find(handle);
        const std::string& text = it != models.end() ? it->second->error : open_error;
        const size_t n = std::min(text.size(), sizeof copy - 1);
        text.copy(copy, n);
        copy[n] = '\0';
        return copy;
    } catch (...) {
        return "";
    }
}

uint8_t Tervix_Cls_Infer(TervixHandle handle, void* input, void* output,
                         void* scores) {
    return WithModel(handle, [&](Model& model) {
        const TervixImage* image = Image(model, input);
        if (image == nullptr) return false;
        if (output == nullptr) return Fail(model, "no result record given");
        std::vector<float> probabilities;
        TervixClass best;
        model.Classify(*image, best, probabilities);
        // The caller sized `scores` by Tervix_GetClassNum, which a table
        // beside the scores (the labels stand in for its count) can set
        // apart from the scores' own count.
        const int32_t classes = model.ClassCount();
        if (probabilities.size() != static_cast<size_t>(classes)) {
            model.error = "the network gives " +
                          std::to_string(probabilities.size()) +
                          " class scores, Tervix_GetClassNum " +
                          std::to_string(classes);
            return false;
        }
        *static_cast<TervixClass*>(output) = best;
        if (scores != nullptr) {
            std::copy(probabilities.begin(), probabilities.end(),
                      static_cast<float*>(scores));
        }
        return true;
    });
}

uint8_t Tervix_Det_Infer(TervixHandle handle, void* input, void* output,
                         int32_t capacity, void* found) {
    return RunDetection(handle, input, output, capacity, found,
                        TERVIX_DET_SCORE_THRESHOLD, TERVIX_DET_NMS_THRESHOLD);
}

uint8_t Tervix_Det_InferV2(TervixHandle handle, void* input, void* output,
                           int32_t capacity, void* found, float score_threshold,
                           float nms_threshold) {
    return RunDetection(handle, input, output, capacity, found, score_threshold,
                        nms_threshold);
}

uint8_t Tervix_Seg_Infer(TervixHandle handle, void* input, void* mask) {
    return RunSegmentation(handle, input, mask, nullptr);
}

uint8_t Tervix_Seg_InferV2(TervixHandle handle, void* input, void* mask,
                           void* probability) {
    return RunSegmentation(handle, input, mask, probability);
}

uint8_t Tervix_Seg_InferV3(TervixHandle handle, void* input, void* counts) {
    return WithModel(handle, [&](Model& model) {
        const TervixImage* image = Image(model, input);
        if (image == nullptr) return false;
        if (counts == nullptr) return Fail(model, "no counts given");
        model.Segment(*image, nullptr, nullptr, static_cast<int32_t*>(counts));
        return true;
    });
}

void Tervix_Close(TervixHandle handle) {
    try {
        std::unique_ptr<Model> closing;  // freed after the lock is let go
        std::lock_guard<std::mutex> guard(module_lock);
        const auto it = models.find(handle);
        if (it == models.end()) return;
        closing = std::move(it->second);
        models.erase(it);
    } catch (...) {
    }
}

uint8_t Tervix_GetLabelName(TervixHandle handle, void* name, int32_t index) {
    return WithModel(handle, [&](Model& model) {
        if (name == nullptr) return Fail(model, "no name buffer given");
        const int32_t classes = model.ClassCount();
        if (index < 0 || (classes > 0 && index >= classes)) {
            model.error = "the network has no class " + std::to_string(index) +
                          " (it has " + std::to_string(classes) + ")";
            return false;
        }
        CopyText(model.LabelName(index), static_cast<char*>(name),
                 TERVIX_LABEL_SIZE);
        return true;
    });
}

int32_t Tervix_GetClassNum(TervixHandle handle) {
    int32_t classes = 0;
    WithModel(handle, [&](Model& model) {
        classes = model.ClassCount();
        return true;
    });
    return classes;
}

}  // extern "C"

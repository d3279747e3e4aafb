// Tervix_Init and Tervix_InitV2: opening a model on the back-end chosen from
// its file's type and the device code.
#include <cstring>

#include "dispatch/backend_registry.h"
#include "modelfile/model_file_header.h"
#include "modelfile/scoped_file.h"
#include "tervix.h"

namespace tervix {
namespace {

// GBK: "input is a null pointer".
constexpr char kNullInputMessage[] =
    "\xCA\xE4\xC8\xEB\xCA\xC7\xBF\xD5\xD6\xB8\xD5\xEB";
// GBK: "initialisation error".
constexpr char kInitErrorMessage[] = "\xB3\xF5\xCA\xBC\xBB\xAF\xD2\xEC\xB3\xA3";

constexpr size_t kModelPathField = sizeof(InitV2Param::model_path);

// Only a regular file that opens for reading is a model file: a folder, a
// FIFO or a device is refused at once (false). The path stays the caller's
// bytes (ANSI on Windows), never converted by a locale on the way. type is
// what the file's first bytes name, kNoModelType included.
bool ReadModelType(const char* path, ModelType& type) {
    ScopedFile file(path, platform::FileAccess::kRead);
    if (!file) return false;
    type = DetectModelType(file.get());
    return true;
}

BackendKind SelectBackend(ModelType type, int32_t device) {
    switch (type) {
        case TORCH:
            return BACKEND_LIBTORCH;  // whatever the device code
        case CAFFE:
        case ONXRT:
            if (device == DEVICE_CPU) return BACKEND_OPENVINO;
            if (device == DEVICE_GPU) return BACKEND_TENSORRT;
            return kNoBackend;
        case NVTRT:
            return device == DEVICE_GPU ? BACKEND_TENSORRT : kNoBackend;
        default:
            return kNoBackend;
    }
}

// The caller's buffer holds TERVIX_MESSAGE_SIZE bytes; nothing past the
// terminator is written.
void WriteMessage(char* buffer, const char* text) {
    size_t length = 0;
    while (length < TERVIX_MESSAGE_SIZE - 1 && text[length] != '\0') ++length;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

}  // namespace
}  // namespace tervix

using namespace tervix;

extern "C" TervixHandle Tervix_Init(const char* model_path, int32_t value1,
                                    int32_t device, int32_t value2) {
    try {
        ModelType type = kNoModelType;
        if (model_path == nullptr || !ReadModelType(model_path, type)) return 0;
        BackendRegistry& registry = Registry();
        registry.Raise();  // kept even when the open fails
        const BackendKind kind = SelectBackend(type, device);
        if (kind == kNoBackend) return 0;

        // Open and record in one holding: no other thread sees the handle
        // before it is known.
        platform::LockGuard hold(registry.Lock());
        const CInference* backend = registry.Usable(kind);
        if (backend == nullptr) return 0;
        const TervixHandle handle =
            backend->Entries().Tervix_Init(model_path, value1, device, value2);
        if (handle != 0) registry.Record(handle, kind);
        return handle;
    } catch (...) {
        return 0;
    }
}

extern "C" uint8_t Tervix_InitV2(const InitV2Param* param, TervixHandle* handle,
                                 char* message) {
    try {
        char local_message[TERVIX_MESSAGE_SIZE] = {};
        if (param == nullptr || handle == nullptr) {
            if (message != nullptr) WriteMessage(message, kNullInputMessage);
            return 0;
        }
        // A path that fills its field without a terminator is no path.
        ModelType type = kNoModelType;
        if (std::memchr(param->model_path, '\0', kModelPathField) == nullptr ||
            !ReadModelType(param->model_path, type)) {
            return 0;
        }
        BackendRegistry& registry = Registry();
        registry.Raise();  // kept even when the open fails
        const BackendKind kind = SelectBackend(type, param->device);
        if (kind == kNoBackend) return 0;

        {
            platform::LockGuard hold(registry.Lock());
            const CInference* backend = registry.Usable(kind);
            const Tervix_InitV2Entry open =
                backend != nullptr ? backend->Entries().Tervix_InitV2 : nullptr;
            if (open != nullptr && open(param, handle, message) != 0) {
                if (*handle != 0) {
                    registry.Record(*handle, kind);
                    return 1;  // the message stays as the back-end left it
                }
                WriteMessage(local_message, kInitErrorMessage);
            }
        }
        if (message != nullptr) WriteMessage(message, local_message);
        return 0;
    } catch (...) {
        return 0;
    }
}

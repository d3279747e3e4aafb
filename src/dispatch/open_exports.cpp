// Tervix_Init and Tervix_InitV2: opening a model on the back-end chosen from
// its file's type and the device code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dispatch/backend_registry.h"
#include "dispatch/init_error.h"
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

// What the first bytes of a file that names no model type hold, in hex
// and as text: "it begins with 89 50 4E 47 0D (\"?PNG?\")".
std::string DescribeFirstBytes(std::FILE* file) {
    std::rewind(file);
    unsigned char bytes[kMagicSize];
    const size_t count = std::fread(bytes, 1, kMagicSize, file);
    if (count == 0) return "it is empty";
    std::string hex;
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
        hex += byte;
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i])
                                                    : '?';
    }
    std::string said = count < kMagicSize ? "it holds only " +
                                                std::to_string(count) +
                                                " bytes, " + hex
                                          : "it begins with " + hex;
    return said + " (\"" + text + "\"), none of the magics CAFFE, TORCH, "
                  "NVTRT, ONXRT";
}

// Only a regular file that opens for reading is a model file: a folder, a
// FIFO or a device is refused at once (false, the reason in why). The path
// stays the caller's bytes (ANSI on Windows), never converted by a locale
// on the way. type is what the file's first bytes name, kNoModelType
// included, and then why says what they are.
bool ReadModelType(const char* path, ModelType& type, std::string& why) {
    ScopedFile file(path, platform::FileAccess::kRead);
    if (!file) {
        const int error = errno;
        const std::string shown = path;
        if (error == ENOENT || error == ENOTDIR) {
            why = shown + ": no such file";
        } else if (error == EISDIR) {
            why = shown + ": not a regular file (a folder)";
        } else if (error == EINVAL) {
            why = shown + ": not a regular file";
        } else {
            why = shown + ": cannot be read: " + std::strerror(error);
        }
        return false;
    }
    type = DetectModelType(file.get());
    if (type == kNoModelType) {
        why = std::string(path) + ": not a model file: " +
              DescribeFirstBytes(file.get());
    }
    return true;
}

const char* MagicName(ModelType type) {
    switch (type) {
        case CAFFE: return "CAFFE";
        case TORCH: return "TORCH";
        case NVTRT: return "NVTRT";
        case ONXRT: return "ONXRT";
        default: return "unknown";
    }
}

// Why SelectBackend found nothing for a file of a known type.
std::string NoBackendReason(const char* path, ModelType type, int32_t device) {
    if (type == kNoModelType) return std::string();  // told by ReadModelType
    const std::string served = type == NVTRT
                                   ? "DEVICE_GPU (1) only"
                                   : "DEVICE_CPU (0) and DEVICE_GPU (1)";
    const char* article = type == NVTRT || type == ONXRT ? "an " : "a ";
    return std::string(path) + ": " + article + MagicName(type) +
           " file, which device code " + std::to_string(device) +
           " does not serve: " + MagicName(type) + " files open on " + served;
}

// What a module that refused an open says of it, read at once, under the
// lock that the open holds.
std::string RefusalReason(const CInference& backend, BackendKind kind,
                          const char* path) {
    const Tervix_GetErrorStringEntry error_string =
        backend.Entries().Tervix_GetErrorString;
    const char* text = error_string != nullptr ? error_string(0) : nullptr;
    std::string reason = std::string(BackendName(kind)) + " back-end: ";
    if (text != nullptr && text[0] != '\0') return reason + text;
    return reason + path + ": the back-end refused the file";
}

// Our own failure (out of memory, most likely) as the thread's reason.
void SetUnexpectedFailure() noexcept {
    SetInitError("the open failed inside the library (out of memory?)");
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
        ClearInitError();
        if (model_path == nullptr) {
            SetInitError("no model path given (a null pointer)");
            return 0;
        }
        ModelType type = kNoModelType;
        std::string why;
        if (!ReadModelType(model_path, type, why)) {
            SetInitError(why);
            return 0;
        }
        BackendRegistry& registry = Registry();
        registry.Raise();  // kept even when the open fails
        const BackendKind kind = SelectBackend(type, device);
        if (kind == kNoBackend) {
            SetInitError(type == kNoModelType
                             ? why
                             : NoBackendReason(model_path, type, device));
            return 0;
        }

        // Open and record in one holding: no other thread sees the handle
        // before it is known, and the module's reason is its own.
        platform::LockGuard hold(registry.Lock());
        const CInference* backend = registry.Usable(kind);
        if (backend == nullptr) {
            SetInitError(std::string(model_path) + ": " +
                         registry.WhyUnusable(kind));
            return 0;
        }
        const TervixHandle handle =
            backend->Entries().Tervix_Init(model_path, value1, device, value2);
        if (handle != 0) {
            registry.Record(handle, kind);
        } else {
            SetInitError(RefusalReason(*backend, kind, model_path));
        }
        return handle;
    } catch (...) {
        SetUnexpectedFailure();
        return 0;
    }
}

extern "C" uint8_t Tervix_InitV2(const InitV2Param* param, TervixHandle* handle,
                                 char* message) {
    try {
        ClearInitError();
        char local_message[TERVIX_MESSAGE_SIZE] = {};
        if (param == nullptr || handle == nullptr) {
            SetInitError(param == nullptr
                             ? "no parameter block given (a null pointer)"
                             : "no handle location given (a null pointer)");
            if (message != nullptr) WriteMessage(message, kNullInputMessage);
            return 0;
        }
        // A path that fills its field without a terminator is no path.
        if (std::memchr(param->model_path, '\0', kModelPathField) == nullptr) {
            SetInitError("the model path fills its " +
                         std::to_string(kModelPathField) +
                         "-byte field without a terminator");
            return 0;
        }
        const char* path = param->model_path;
        ModelType type = kNoModelType;
        std::string why;
        if (!ReadModelType(path, type, why)) {
            SetInitError(why);
            return 0;
        }
        BackendRegistry& registry = Registry();
        registry.Raise();  // kept even when the open fails
        const BackendKind kind = SelectBackend(type, param->device);
        if (kind == kNoBackend) {
            SetInitError(type == kNoModelType
                             ? why
                             : NoBackendReason(path, type, param->device));
            return 0;
        }

        {
            platform::LockGuard hold(registry.Lock());
            const CInference* backend = registry.Usable(kind);
            const Tervix_InitV2Entry open =
                backend != nullptr ? backend->Entries().Tervix_InitV2 : nullptr;
            if (backend == nullptr) {
                SetInitError(std::string(path) + ": " +
                             registry.WhyUnusable(kind));
            } else if (open == nullptr) {
                SetInitError(std::string(BackendName(kind)) + " back-end: " +
                             path + ": the module lacks Tervix_InitV2");
            } else if (open(param, handle, message) != 0) {
                if (*handle != 0) {
                    registry.Record(*handle, kind);
                    return 1;  // the message stays as the back-end left it
                }
                SetInitError(std::string(BackendName(kind)) + " back-end: " +
                             path + ": the back-end reported success but "
                             "gave handle 0");
                WriteMessage(local_message, kInitErrorMessage);
            } else {
                SetInitError(RefusalReason(*backend, kind, path));
            }
        }
        if (message != nullptr) WriteMessage(message, local_message);
        return 0;
    } catch (...) {
        SetUnexpectedFailure();
        return 0;
    }
}

#include "dispatch/inference.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace tervix {
namespace {

struct BackendFiles {
    const char* subdirectory_format;  // applied to the library's directory
    const char* file_part;            // appended to the library's directory
};

// Indexed by BackendKind. The file lies beside the library; its
// sub-directory is only the current directory while it loads.
constexpr BackendFiles kBackendFiles[] = {
    {"%s\\libtorch", "\\tervixdll.dll"},     // BACKEND_LIBTORCH
    {"%s\\openvino", "\\tervixcpudll.dll"},  // BACKEND_OPENVINO
    {"%s\\tensorrt", "\\tervixgpudll.dll"},  // BACKEND_TENSORRT
};

template <class Entry>
Entry Resolve(platform::Module module, const char* name) {
    return reinterpret_cast<Entry>(platform::FindSymbol(module, name));
}

// Puts the current directory back on every road out of the load.
class CurrentDirRestorer {
public:
    explicit CurrentDirRestorer(const char* saved) : saved_(saved) {}
    ~CurrentDirRestorer() { platform::SetCurrentDir(saved_); }
    CurrentDirRestorer(const CurrentDirRestorer&) = delete;
    CurrentDirRestorer& operator=(const CurrentDirRestorer&) = delete;

private:
    const char* saved_;
};

constexpr const char* kBackendNames[] = {"LibTorch", "OpenVINO", "TensorRT"};

}  // namespace

const char* BackendName(BackendKind kind) {
    return kind >= 0 && kind <= BACKEND_TENSORRT ? kBackendNames[kind]
                                                 : "unknown";
}

std::string ModuleDirectory(const char* module_path) {
    const char* separator = platform::LastSeparator(module_path);
    if (separator == nullptr) return std::string(module_path);
    return std::string(module_path, separator);
}

CInference::CInference(BackendKind kind) : kind_(kind) {
    char current_dir[4096] = {};
    const bool have_current_dir =
        platform::GetCurrentDir(current_dir, sizeof current_dir - 1) != 0;

    // A path that could not be read whole is no path at all.
    char module_path[4096] = {};
    if (platform::OwnModulePath(module_path, sizeof module_path) == 0) {
        module_path[0] = '\0';
    }
    const std::string directory = ModuleDirectory(module_path);
    std::printf("%s %s\n", module_path, directory.c_str());

    // Without our own path there is nowhere to look for the module.
    if (kind < 0 || kind > BACKEND_TENSORRT) {
        load_error_ = "there is no back-end of kind " + std::to_string(kind);
        return;
    }
    if (module_path[0] == '\0') {
        load_error_ = std::string("the library cannot tell its own path, so "
                                  "it finds no ") +
                      BackendName(kind) + " back-end module beside it";
        return;
    }
    const BackendFiles& files = kBackendFiles[kind];

    char subdirectory[2048] = {};
    const int length = std::snprintf(subdirectory, sizeof subdirectory,
                                     files.subdirectory_format,
                                     directory.c_str());
    const std::string file = directory + files.file_part;

    // A directory we could not read cannot be restored, and a cut-short
    // sub-directory is the wrong one: load in place rather than switch.
    if (!have_current_dir || length <= 0 ||
        static_cast<size_t>(length) >= sizeof subdirectory) {
        LoadModule(file.c_str());
        return;
    }
    CurrentDirRestorer restore(current_dir);
    platform::SetCurrentDir(subdirectory);
    LoadModule(file.c_str());
}

CInference::~CInference() = default;

bool CInference::LoadModule(const char* path) {
    const std::string shown = platform::SystemPath(path);
    const std::string what =
        std::string("the ") + BackendName(kind_) + " back-end module " + shown;
    // A missing file is told apart from one that is there and fails: the
    // loader says the same of both on Windows.
    platform::FileFacts facts;
    if (platform::LookUpFile(shown.c_str(), facts) && !facts.exists) {
        load_error_ = what + " is missing (it must lie beside the library)";
        return false;
    }
    std::string why;
    const platform::Module module = platform::LoadModule(path, why);
    if (module == nullptr) {
        load_error_ = what + " does not load: " + why;
        return false;
    }
    module_ = module;

    entries_.Tervix_Init = Resolve<Tervix_InitEntry>(module, "Tervix_Init");
    if (entries_.Tervix_Init == nullptr) {
        platform::FreeModule(module);
        module_ = nullptr;
        load_error_ = what + " lacks Tervix_Init";
        return false;
    }
    entries_.Tervix_InitV2 =
        Resolve<Tervix_InitV2Entry>(module, "Tervix_InitV2");
#define TERVIX_RESOLVE_REST(slot, name, result, parameters, arguments) \
    if (slot != 4 && slot != 5)                                        \
        entries_.name = Resolve<name##Entry>(module, #name);
    TERVIX_BACKEND_ENTRIES(TERVIX_RESOLVE_REST, TERVIX_RESOLVE_REST)
#undef TERVIX_RESOLVE_REST

    // Still in the module's sub-directory here. A module whose
    // initialisation throws is released again, like one without
    // Tervix_Init; only after the catch, which still runs its code.
    bool initialised = true;
    if (entries_.Tervix_InitGlobalLog != nullptr) {
        try {
            entries_.Tervix_InitGlobalLog();
        } catch (...) {
            initialised = false;
        }
    }
    if (!initialised) {
        platform::FreeModule(module);
        module_ = nullptr;
        entries_ = EntryTable{};
        load_error_ = what + " failed in its Tervix_InitGlobalLog";
        return initialised;
    }
    load_error_.clear();
    return initialised;
}

bool CInference::IsUsable() const {
    return module_ != nullptr && entries_.Tervix_Init != nullptr;
}

}  // namespace tervix

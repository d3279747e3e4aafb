#include "dispatch/inference.h"

#include <cstdio>
#include <cstring>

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

}  // namespace

std::string ModuleDirectory(const char* module_path) {
    const char* separator = platform::LastSeparator(module_path);
    if (separator == nullptr) return std::string(module_path);
    return std::string(module_path, separator);
}

CInference::CInference(BackendKind kind) {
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
    if (module_path[0] == '\0' || kind < 0 || kind > BACKEND_TENSORRT) return;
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
    const platform::Module module = platform::LoadModule(path);
    if (module == nullptr) return false;
    module_ = module;

    entries_.Tervix_Init = Resolve<Tervix_InitEntry>(module, "Tervix_Init");
    if (entries_.Tervix_Init == nullptr) {
        platform::FreeModule(module);
        module_ = nullptr;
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
    }
    return initialised;
}

bool CInference::IsUsable() const {
    return module_ != nullptr && entries_.Tervix_Init != nullptr;
}

}  // namespace tervix

// The program's modules: winsim's own libraries, registered by name as if they lived in
// C:\Windows\system32, and library images on the simulated disk (host shared objects, loaded
// with dlopen). A module's resource table is the WinsimResources symbol of its image.
//
// Search order for a name without a folder: the current folder, then C:\Windows\system32 (the
// program's own folder means nothing here: the program is not a file on the disk).
// LOAD_LIBRARY_SEARCH_SYSTEM32 searches C:\Windows\system32 only. Within system32 a registered
// built-in module comes before a file of the same name.
#include "modules.h"
#include "win32.h"

#include <kernel/contract/disk.h>

#include <text/case.h>
#include <winsim/departures.h>
#include <winsim/modules.h>

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace {

using winsim::BuiltinExport;
using winsim::text::EqualNoCase;
using winsim::text::Upcase;
using winsim::user::Fail;

constexpr char16_t kSystemFolder[] = u"C:\\Windows\\system32";

struct Builtin {
    std::vector<BuiltinExport> Exports;
    const WinsimResourceTable *Resources = nullptr;
};

struct Module {
    enum Kind { Program, BuiltinLibrary, Image, ProgramImage } Type = Program;
    std::u16string Path; // full Windows path
    ULONG References = 1;
    void *Handle = nullptr; // dlopen's, for images and the program
    std::vector<BuiltinExport> Exports;
    const WinsimResourceTable *Resources = nullptr;
};

std::u16string FileName(const std::u16string &path) {
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string Text(LPCWSTR s) {
    return std::u16string(reinterpret_cast<const char16_t *>(s));
}

// A symbol the image itself exports, not one it reaches through a library it uses.
void *ExportOf(void *handle, const char *name) {
    void *symbol = dlsym(handle, name);
    link_map *image = nullptr, *owner = nullptr;
    Dl_info info{};
    if (symbol == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &image) != 0 ||
        dladdr1(symbol, &info, reinterpret_cast<void **>(&owner), RTLD_DL_LINKMAP) == 0 ||
        owner != image)
        return nullptr;
    return symbol;
}

const WinsimResourceTable *TableOf(void *handle) {
    auto *table =
        static_cast<const WinsimResourceTable *>(ExportOf(handle, WINSIM_RESOURCE_SYMBOL));
    return table != nullptr && table->Version == WINSIM_RESOURCE_TABLE_VERSION ? table : nullptr;
}

struct Registry {
    // Loading an image runs its initialisers, which may load libraries themselves.
    std::recursive_mutex Lock;
    std::map<std::u16string, Builtin> Builtins; // by upper-case file name
    std::list<std::unique_ptr<Module>> Loaded;
    Module Program;
    bool ProgramReady = false;
    std::u16string ProgramFile;
    // ntdll.dll is in every process from its start, and never leaves it.
    Module Ntdll;
    bool NtdllReady = false;

    Module *NtdllModule() {
        if (!NtdllReady) {
            NtdllReady = true;
            Ntdll.Type = Module::BuiltinLibrary;
            Ntdll.Path = std::u16string(kSystemFolder) + u"\\ntdll.dll";
            Ntdll.Exports = winsim::user::NtdllExports();
        }
        return &Ntdll;
    }

    Module *ProgramModule() {
        if (!ProgramReady) {
            ProgramReady = true;
            Program.Type = Module::Program;
            Program.Handle = dlopen(nullptr, RTLD_LAZY);
            Program.Resources = Program.Handle ? TableOf(Program.Handle) : nullptr;
        }
        return &Program;
    }

    // The module of the program the calling thread runs in: a started program's image, or the
    // host program.
    Module *CallerProgram() {
        if (HMODULE image = winsim::user::CurrentProgramModule())
            return reinterpret_cast<Module *>(image);
        return ProgramModule();
    }

    Module *Find(HMODULE handle) {
        if (handle == nullptr)
            return CallerProgram();
        if (reinterpret_cast<Module *>(handle) == &Program)
            return ProgramModule();
        if (reinterpret_cast<Module *>(handle) == &Ntdll)
            return NtdllModule();
        for (auto &m : Loaded)
            if (reinterpret_cast<HMODULE>(m.get()) == handle)
                return m.get();
        return nullptr;
    }

    Module *FindPath(const std::u16string &path) {
        for (auto &m : Loaded)
            if (EqualNoCase(m->Path, path))
                return m.get();
        return nullptr;
    }
};

Registry &Modules() {
    static auto *registry = new Registry; // never destroyed: images may outlive static teardown
    return *registry;
}

HMODULE HandleOf(Module *m) {
    return reinterpret_cast<HMODULE>(m);
}

// A name as the loader looks for it: ".dll" added when the file name has no extension, and a
// trailing '.' (meaning "no extension") taken off.
std::u16string WithExtension(std::u16string name) {
    std::u16string file = FileName(name);
    if (!file.empty() && file.back() == u'.')
        name.pop_back();
    else if (file.find(u'.') == std::u16string::npos)
        name += u".dll";
    return name;
}

std::u16string FullPath(const std::u16string &path) {
    WCHAR buffer[1024];
    DWORD length = GetFullPathNameW(reinterpret_cast<LPCWSTR>(path.c_str()), 1024, buffer, nullptr);
    if (length == 0 || length >= 1024)
        return {};
    return std::u16string(reinterpret_cast<const char16_t *>(buffer), length);
}

std::u16string CurrentFolder() {
    WCHAR buffer[1024];
    DWORD length = GetCurrentDirectoryW(1024, buffer);
    if (length == 0 || length >= 1024)
        return {};
    return std::u16string(reinterpret_cast<const char16_t *>(buffer), length);
}

std::u16string Join(std::u16string folder, const std::u16string &name) {
    if (folder.empty())
        return {};
    if (folder.back() != u'\\')
        folder += u'\\';
    return folder + name;
}

// Loads the module at a full path, or takes another reference on it. Null when nothing is
// there (the caller goes on searching) or on an error recorded in *error.
Module *LoadAt(Registry &r, const std::u16string &path, DWORD *error) {
    if (path.empty())
        return nullptr;
    if (EqualNoCase(path, r.NtdllModule()->Path))
        return r.NtdllModule();
    if (Module *loaded = r.FindPath(path)) {
        ++loaded->References;
        return loaded;
    }
    std::u16string folder = path.substr(0, path.size() - FileName(path).size());
    if (EqualNoCase(folder, Join(kSystemFolder, u""))) {
        auto builtin = r.Builtins.find(Upcase(FileName(path)));
        if (builtin != r.Builtins.end()) {
            auto m = std::make_unique<Module>();
            m->Type = Module::BuiltinLibrary;
            m->Path = Join(kSystemFolder, FileName(path));
            m->Exports = builtin->second.Exports;
            m->Resources = builtin->second.Resources;
            r.Loaded.push_back(std::move(m));
            return r.Loaded.back().get();
        }
    }
    std::filesystem::path host = winsim::disk::HostPath(path);
    std::error_code ec;
    if (host.empty() || !std::filesystem::is_regular_file(host, ec))
        return nullptr;
    void *handle = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *error = ERROR_BAD_EXE_FORMAT;
        return nullptr;
    }
    auto m = std::make_unique<Module>();
    m->Type = Module::Image;
    m->Path = path;
    m->Handle = handle;
    m->Resources = TableOf(handle);
    r.Loaded.push_back(std::move(m));
    return r.Loaded.back().get();
}

} // namespace

namespace winsim {

void RegisterBuiltinModule(const std::u16string &fileName, std::vector<BuiltinExport> exports,
                           const WinsimResourceTable *resources) {
    Registry &r = Modules();
    std::lock_guard guard(r.Lock);
    r.Builtins[Upcase(WithExtension(fileName))] = Builtin{std::move(exports), resources};
}

bool UnregisterBuiltinModule(const std::u16string &fileName) {
    Registry &r = Modules();
    std::lock_guard guard(r.Lock);
    return r.Builtins.erase(Upcase(WithExtension(fileName))) != 0;
}

void SetProgramFileName(const std::u16string &windowsPath) {
    Registry &r = Modules();
    std::lock_guard guard(r.Lock);
    r.ProgramFile = windowsPath;
}

} // namespace winsim

namespace winsim::user {

HMODULE AddProgramImage(const std::u16string &path, void *image) {
    Registry &r = Modules();
    std::lock_guard guard(r.Lock);
    auto m = std::make_unique<Module>();
    m->Type = Module::ProgramImage;
    m->Path = path;
    m->Handle = image;
    m->Resources = TableOf(image);
    r.Loaded.push_back(std::move(m));
    return HandleOf(r.Loaded.back().get());
}

void RemoveProgramImage(HMODULE module) {
    Registry &r = Modules();
    std::lock_guard guard(r.Lock);
    r.Loaded.remove_if([module](const std::unique_ptr<Module> &p) {
        return HandleOf(p.get()) == module && p->Type == Module::ProgramImage;
    });
}

bool ModuleResources(HMODULE module, const WinsimResourceTable **table, DWORD *error) {
    Registry &r = Modules();
    std::lock_guard guard(r.Lock);
    Module *m = r.Find(module);
    if (m == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    *table = m->Resources;
    return true;
}

} // namespace winsim::user

extern "C" {

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    if (lpLibFileName == nullptr || lpLibFileName[0] == 0 || hFile != nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Data-file and the other kinds of load are not modelled: the callers here load code.
    if ((dwFlags & ~DWORD(LOAD_LIBRARY_SEARCH_SYSTEM32)) != 0) {
        winsim::Unmodelled("LoadLibraryExW", "flags other than LOAD_LIBRARY_SEARCH_SYSTEM32",
                           __builtin_return_address(0));
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string name = WithExtension(Text(lpLibFileName));
    std::vector<std::u16string> candidates;
    if (name.find_first_of(u"\\/:") != std::u16string::npos) {
        candidates.push_back(FullPath(name));
    } else {
        if (!(dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32))
            candidates.push_back(Join(CurrentFolder(), name));
        candidates.push_back(Join(kSystemFolder, name));
    }
    Registry &r = Modules();
    std::lock_guard guard(r.Lock);
    DWORD error = ERROR_MOD_NOT_FOUND;
    for (const std::u16string &path : candidates) {
        if (Module *m = LoadAt(r, path, &error))
            return HandleOf(m);
        if (error != ERROR_MOD_NOT_FOUND)
            break;
    }
    Fail(error);
    return nullptr;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    Registry &r = Modules();
    std::lock_guard guard(r.Lock);
    Module *m = hLibModule == nullptr ? nullptr : r.Find(hLibModule);
    if (m == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (m->Type == Module::Program || m->Type == Module::ProgramImage || m == &r.Ntdll ||
        --m->References > 0)
        return TRUE;
    void *handle = m->Handle;
    r.Loaded.remove_if([m](const std::unique_ptr<Module> &p) { return p.get() == m; });
    if (handle != nullptr)
        dlclose(handle);
    return TRUE;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    Registry &r = Modules();
    std::lock_guard guard(r.Lock);
    if (lpModuleName == nullptr)
        return HandleOf(r.CallerProgram());
    std::u16string name = WithExtension(Text(lpModuleName));
    bool path = name.find_first_of(u"\\/:") != std::u16string::npos;
    if (path)
        name = FullPath(name);
    auto matches = [&](const std::u16string &modulePath) {
        return !modulePath.empty() && EqualNoCase(path ? modulePath : FileName(modulePath), name);
    };
    if (matches(r.ProgramFile))
        return HandleOf(r.ProgramModule());
    if (matches(r.NtdllModule()->Path))
        return HandleOf(r.NtdllModule());
    for (auto &m : r.Loaded)
        if (matches(m->Path))
            return HandleOf(m.get());
    Fail(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    if (lpModuleName == nullptr)
        return GetModuleHandleW(nullptr);
    int length = MultiByteToWideChar(CP_ACP, 0, lpModuleName, -1, nullptr, 0);
    if (length == 0)
        return nullptr;
    std::u16string wide(static_cast<size_t>(length), u'\0');
    MultiByteToWideChar(CP_ACP, 0, lpModuleName, -1, reinterpret_cast<LPWSTR>(wide.data()), length);
    return GetModuleHandleW(reinterpret_cast<LPCWSTR>(wide.c_str()));
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Registry &r = Modules();
    std::lock_guard guard(r.Lock);
    Module *m = r.Find(hModule);
    if (m == nullptr) {
        Fail(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void *address = nullptr;
    // Exports are found by name only; an ordinal finds nothing.
    if (!IS_INTRESOURCE(lpProcName)) {
        if (m->Type == Module::BuiltinLibrary) {
            for (const BuiltinExport &e : m->Exports)
                if (std::strcmp(e.Name, lpProcName) == 0)
                    address = e.Address;
        } else if (m->Handle != nullptr) {
            address = ExportOf(m->Handle, lpProcName);
        }
    }
    if (address == nullptr)
        Fail(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(address);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::u16string path;
    {
        Registry &r = Modules();
        std::lock_guard guard(r.Lock);
        Module *m = r.Find(hModule);
        if (m == nullptr) {
            Fail(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = m == &r.Program ? r.ProgramFile : m->Path;
    }
    if (path.empty()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (nSize == 0 || lpFilename == nullptr) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Cut to the buffer, still terminated, as Windows does since Vista.
    DWORD copied = static_cast<DWORD>(std::min<size_t>(path.size(), nSize - 1));
    std::memcpy(lpFilename, path.data(), copied * sizeof(WCHAR));
    lpFilename[copied] = 0;
    if (copied < path.size()) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    return copied;
}

} // extern "C"

// Modules as a program loads them: winsim's built-in libraries by name and by system path, the
// system-folder-only search, a library image on the disk called and freed, and missing files.
#define UNICODE
#include <winsim/departures.h>
#include <windows.h>

#include <machine/machine.h>
#include <winsim/modules.h>

#include <gtest/gtest.h>

#include "wide.h"

#include <filesystem>

namespace {

int BuiltinAdd(int a, int b) {
    return a + b;
}

class ModulesTest : public testing::Test {
protected:
    void TearDown() override { winsim::UnregisterBuiltinModule(u"wsmtest.dll"); }

    // Puts the sample library on the disk under a Windows path.
    void Place(const std::u16string &windowsPath) {
        std::filesystem::path host = machine_.HostPath(windowsPath);
        std::filesystem::create_directories(host.parent_path());
        std::filesystem::copy_file(SAMPLE_MODULE, host);
    }

    void RegisterBuiltin() {
        winsim::RegisterBuiltinModule(u"wsmtest.dll",
                                      {{"Add", reinterpret_cast<void *>(&BuiltinAdd)}});
    }

    winsim::Machine machine_;
};

using AddFunction = int (*)(int, int);
using AnswerFunction = int (*)(int);

// FARPROC has Windows' own type; a cast through void (*)() tells the compiler the change of
// signature is meant.
template <typename F> F Proc(HMODULE module, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

TEST_F(ModulesTest, BuiltinModuleIsFoundByNameAndBySystemPath) {
    RegisterBuiltin();
    HMODULE module = LoadLibraryW(L"wsmtest.dll");
    ASSERT_NE(module, nullptr);
    // The same module, referenced again, however it is named.
    EXPECT_EQ(LoadLibraryW(L"C:\\Windows\\System32\\WSMTEST.DLL"), module);
    EXPECT_EQ(LoadLibraryExW(L"wsmtest", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), module);
    EXPECT_EQ(GetModuleHandleW(L"WsmTest.dll"), module);
    EXPECT_EQ(GetModuleHandleW(L"C:\\Windows\\system32\\wsmtest.dll"), module);

    auto add = Proc<AddFunction>(module, "Add");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "add"), nullptr); // export names keep their case
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));

    WCHAR path[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(module, path, MAX_PATH), 31u);
    EXPECT_EQ(Utf8(path), "C:\\Windows\\system32\\wsmtest.dll");
    EXPECT_EQ(GetModuleFileNameW(module, path, 8), 8u); // cut, still terminated
    EXPECT_EQ(Utf8(path), "C:\\Wind");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

    // Three loads, three frees: loaded until the last.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(L"wsmtest.dll"), module);
    EXPECT_TRUE(FreeLibrary(module));
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(L"wsmtest.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModulesTest, SystemFolderSearchSkipsTheCurrentFolder) {
    RegisterBuiltin();
    WCHAR current[MAX_PATH];
    ASSERT_EQ(GetCurrentDirectoryW(MAX_PATH, current), 3u);
    ASSERT_EQ(Utf8(current), "C:\\");
    Place(u"C:\\wsmtest.dll"); // a library of the same name in the current folder

    HMODULE local = LoadLibraryW(L"wsmtest.dll");
    ASSERT_NE(local, nullptr);
    EXPECT_NE(GetProcAddress(local, "SampleAnswer"), nullptr);
    EXPECT_EQ(GetProcAddress(local, "Add"), nullptr);

    HMODULE system = LoadLibraryExW(L"wsmtest.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(system, nullptr);
    EXPECT_NE(system, local);
    EXPECT_NE(GetProcAddress(system, "Add"), nullptr);
    EXPECT_EQ(GetProcAddress(system, "SampleAnswer"), nullptr);

    EXPECT_TRUE(FreeLibrary(system));
    EXPECT_TRUE(FreeLibrary(local));
}

TEST_F(ModulesTest, LibraryOnTheDiskIsLoadedCalledAndFreed) {
    Place(u"C:\\Program Files\\Kestrel\\sample.dll");
    HMODULE module = LoadLibraryW(L"C:\\Program Files\\Kestrel\\sample.dll");
    ASSERT_NE(module, nullptr);
    auto answer = Proc<AnswerFunction>(module, "SampleAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(20), 41);
    // Only the library's own exports: not what it reaches through the libraries it uses.
    EXPECT_EQ(GetProcAddress(module, "LoadLibraryW"), nullptr);

    // Its resources are its own, not the program's, and the other way round.
    WCHAR text[32];
    EXPECT_EQ(LoadStringW(module, 1, text, 32), 16);
    EXPECT_EQ(Utf8(text), "from the library");
    EXPECT_EQ(LoadStringW(nullptr, 1, text, 32), 0);
    EXPECT_EQ(LoadStringW(module, 101, text, 32), 0);

    // A relative path without extension names the same file.
    EXPECT_EQ(LoadLibraryW(L"Program Files\\Kestrel\\sample"), module);
    EXPECT_EQ(GetModuleHandleW(L"SAMPLE.DLL"), module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(L"sample.dll"), nullptr);
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(ModulesTest, MissingLibrariesAreNotFound) {
    RegisterBuiltin();
    Place(u"C:\\Program Files\\Kestrel\\sample.dll");
    const wchar_t *names[] = {
        L"C:\\nowhere\\missing.dll",
        L"missing.dll",
        L"missing",
        L"C:\\Program Files\\wsmtest.dll",      // built-in modules live in system32 only
        L"sample.dll",                          // not in the current folder nor in system32
        L"C:\\Program Files\\Kestrel\\sample.", // a trailing dot: no ".dll" added
    };
    for (const wchar_t *name : names) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(name), nullptr) << Utf8(name);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND)) << Utf8(name);
    }
    // A data-file load is not modelled: refused, and reported as such.
    winsim::ExpectUnmodelled("LoadLibraryExW");
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(L"C:\\Program Files\\Kestrel\\sample.dll", nullptr,
                             LOAD_LIBRARY_AS_DATAFILE),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(winsim::UnmodelledUses(),
              std::vector<std::string>{"winsim_resources_tests: LoadLibraryExW: flags other than "
                                       "LOAD_LIBRARY_SEARCH_SYSTEM32"});
}

TEST_F(ModulesTest, ProgramModuleIsTheExecutable) {
    HMODULE program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(FreeLibrary(program)); // never unloaded
    EXPECT_EQ(GetModuleHandleW(nullptr), program);
    EXPECT_NE(FindResourceW(program, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);

    WCHAR path[MAX_PATH];
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u); // it is no file on the disk
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    winsim::SetProgramFileName(u"C:\\Setup\\Setup.exe");
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, MAX_PATH), 18u);
    EXPECT_EQ(Utf8(path), "C:\\Setup\\Setup.exe");
    EXPECT_EQ(GetModuleHandleW(L"setup.exe"), program);
    winsim::SetProgramFileName(u"");
}

} // namespace

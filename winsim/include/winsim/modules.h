// Controls of the program's modules: winsim's own libraries (newdev.dll, setupapi.dll …) made
// loadable by name, the program's file name, and what tests check after FormatMessageW.
#pragma once

#include <winsim/resource_table.h>

#include <cstddef>
#include <string>
#include <vector>

namespace winsim {

struct BuiltinExport {
    const char *Name; // as GetProcAddress is asked for it (case matters, as on Windows)
    void *Address;
};

// Makes one of winsim's libraries loadable as if it were the file
// C:\Windows\system32\<fileName>: LoadLibraryW and LoadLibraryExW find it by its file name (with
// or without ".dll") or by that full path, GetProcAddress finds its exports, and the resource
// calls read `resources` when given. Registering a name again replaces the entry for later
// loads; modules already loaded keep what they were loaded with.
void RegisterBuiltinModule(const std::u16string &fileName, std::vector<BuiltinExport> exports,
                           const WinsimResourceTable *resources = nullptr);
// False when no module of that name is registered. Loaded instances stay loaded.
bool UnregisterBuiltinModule(const std::u16string &fileName);

// The program's own path on the simulated disk, for GetModuleFileNameW(NULL) and
// GetModuleHandleW of its name. Empty (the default): the program has no file there, and
// GetModuleFileNameW(NULL) fails with ERROR_FILE_NOT_FOUND.
void SetProgramFileName(const std::u16string &windowsPath);

// Blocks from LocalAlloc (and so FormatMessageW's allocated texts) not yet given back.
size_t LiveLocalAllocations();

} // namespace winsim

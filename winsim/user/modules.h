// What the resource and message calls need from the module calls: each module's resource
// table, and lookups in a table.
#pragma once

#include <windows.h>
#include <winsim/modules.h>
#include <winsim/resource_table.h>

#include <string>

namespace winsim::user {

// The resource table of a loaded module (NULL: the program). False with *error when the handle
// is no loaded module; *table is null for a module without resources.
bool ModuleResources(HMODULE module, const WinsimResourceTable **table, DWORD *error);

// The resource of that type, name and language. Language 0 (or any neutral primary language)
// takes Windows' default order: neutral, the user's language, US English, then any. Null with
// *error: ERROR_RESOURCE_DATA_NOT_FOUND, _TYPE_, _NAME_ or _LANG_NOT_FOUND.
const WinsimResource *FindEntry(const WinsimResourceTable *table, LPCWSTR type, LPCWSTR name,
                                WORD language, DWORD *error);

// The text of a message in a table's RT_MESSAGETABLE: ERROR_SUCCESS, ERROR_MR_MID_NOT_FOUND, or
// the lookup's error.
DWORD FindMessage(const WinsimResourceTable *table, DWORD id, WORD language, std::u16string *text);

// A started program's image as a module of the machine (its resources, its path), and its end.
HMODULE AddProgramImage(const std::u16string &path, void *image);
void RemoveProgramImage(HMODULE module);
// The image module of the program the calling thread belongs to; null for the host program.
HMODULE CurrentProgramModule();

// What ntdll.dll exports (ntdll.cpp).
std::vector<winsim::BuiltinExport> NtdllExports();

// The system's message texts, generated from system_messages.mc.
const WinsimResourceTable *SystemMessages();

} // namespace winsim::user

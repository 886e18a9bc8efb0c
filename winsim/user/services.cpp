// The service control manager, for kernel driver services: a service is its key under
// Services, written as Windows writes it. Manager and service handles are program handles to
// objects of their own type, so the shutdown check counts a leaked one. Rights are checked at
// open against the caller's token.
#include <user/contract/program.h>
#include "win32.h"

#include <kernel/contract/registry.h>
#include <kernel/contract/pnp.h>
#include <kernel/contract/se.h>
#include <kernel/contract/trace.h>

#include <winsim/departures.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>

using winsim::cm::MachineRegistry;
using winsim::cm::Value;
using winsim::user::Fail;

namespace {

// SYSTEM and Administrators may do anything; authenticated users connect, enumerate and read.
constexpr char16_t kManagerSecurity[] = u"D:(A;;0xF003F;;;SY)(A;;0xF003F;;;BA)(A;;0x20015;;;AU)";
// One descriptor serves for each service: CreateServiceW and OpenServiceW both check the caller
// against it, and no descriptor is read from the service's own key.
constexpr char16_t kServiceSecurity[] = u"D:(A;;0xF01FF;;;SY)(A;;0xF01FF;;;BA)(A;;0x2018D;;;AU)";
// Lets AccessCheck turn generic rights in the desired access into rights of the manager before it
// compares them with the descriptor.
const winsim::se::GenericMapping kManagerMapping = {0x20014, 0x20022, 0x20009,
                                                    SC_MANAGER_ALL_ACCESS};
const winsim::se::GenericMapping kServiceMapping = {0x2008D, 0x20002, 0x20170, SERVICE_ALL_ACCESS};

// The body of a handle's object. NewHandle builds it in storage from the object manager and
// DeleteObject destroys it; Service is left empty for a manager.
struct ScObject {
    bool Manager;
    std::u16string Service; // as the key is named
};

// Open service handles by service, for deletion at the last close.
std::mutex g_lock;
// NewHandle adds one for each service object and CloseObject takes one off. An entry is erased
// when its count reaches zero, so a service without an entry has no counted handle.
std::map<std::u16string, int, winsim::text::NameLess> g_openServices; // guarded by g_lock

// The name is joined to the path as it stands, so it must be a single key name: callers pass one
// that ValidName accepted or one that came from listing the subkeys.
std::u16string KeyOf(const std::u16string &service) {
    return std::u16string(winsim::cm::kServicesKey) + u"\\" + service;
}

// A missing DeleteFlag, one that is not a DWORD and one that holds zero all count as not marked.
bool MarkedForDelete(const std::u16string &service) {
    auto flag = MachineRegistry().GetValue(KeyOf(service), u"DeleteFlag");
    return flag && flag->AsDword().value_or(0) != 0;
}

// A service marked for deletion goes with its last handle, unless its driver is loaded: then it
// goes at the next restart, as on Windows.
void CloseObject(void *body) {
    auto *object = static_cast<ScObject *>(body);
    if (object->Manager)
        return;
    {
        std::lock_guard guard(g_lock);
        auto it = g_openServices.find(object->Service);
        // With two handles open the first close takes the count from 2 to 1 and returns here; the
        // second takes it to 0 and goes on to erase the entry and consider deleting the key.
        if (it != g_openServices.end() && --it->second > 0)
            return;
        if (it != g_openServices.end())
            g_openServices.erase(it);
    }
    if (MarkedForDelete(object->Service) && !winsim::pnp::ServiceLoaded(object->Service))
        MachineRegistry().DeleteKey(KeyOf(object->Service));
}

// Runs the destructor by hand because the body was made with placement new; without it the string
// in Service would leak. The storage itself is not freed here.
void DeleteObject(void *body) {
    static_cast<ScObject *>(body)->~ScObject();
}

// Managers and services share this one type, so a type check on a handle cannot tell them apart;
// Reference compares the Manager flag for that.
_OBJECT_TYPE g_scType{"ServiceControl", CloseObject, DeleteObject, {0}};

// Null and an empty string give the same result, so a caller for whom they differ has to test the
// pointer itself, as WriteConfig does before each call.
std::u16string TextOf(LPCWSTR text) {
    return text ? std::u16string(reinterpret_cast<const char16_t *>(text)) : std::u16string();
}

// The rights the caller's token gets for `desired`; false with ERROR_ACCESS_DENIED otherwise.
bool CheckAccess(const char16_t *sddl, const winsim::se::GenericMapping &mapping, DWORD desired,
                 ACCESS_MASK *granted) {
    *granted = 0;
    // The descriptor is built from its text for each check and belongs to this function, which
    // frees it whether or not the access check succeeds.
    PVOID descriptor = nullptr;
    ULONG length = 0;
    NTSTATUS status = winsim::se::SecurityDescriptorFromSddl(sddl, &descriptor, &length);
    if (NT_SUCCESS(status)) {
        status = winsim::se::AccessCheck(descriptor, winsim::se::CurrentToken(), desired, mapping,
                                         granted);
        ExFreePool(descriptor);
    }
    // The last error is set only on failure, from the status of whichever step failed, the
    // conversion or the check.
    return NT_SUCCESS(status) || winsim::user::FailWithStatus(status);
}

// Makes the object, counts it if it is for a service, and gives it a handle carrying the rights
// already granted. The caller must have done the access check, since none is made here.
SC_HANDLE NewHandle(bool manager, const std::u16string &service, ACCESS_MASK granted) {
    void *body = winsim::ke::ObCreateObject(&g_scType, sizeof(ScObject));
    if (body == nullptr) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // ObCreateObject gives plain storage, so the body has to be constructed before anything reads
    // Service or the object can be deleted.
    new (body) ScObject{manager, service};
    // The count goes up before the handle exists, so that a close of the handle, which takes one
    // off in CloseObject, finds it already counted.
    if (!manager) {
        std::lock_guard guard(g_lock);
        ++g_openServices[service];
    }
    HANDLE handle = winsim::ke::ObInsertHandle(body, granted, false);
    ObfDereferenceObject(body); // the handle keeps it
    return static_cast<SC_HANDLE>(handle);
}

// The object behind a handle of the service control manager, of the kind asked for, when the
// handle grants `access`; otherwise null with ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED.
ScObject *Reference(SC_HANDLE handle, bool manager, ACCESS_MASK access) {
    ACCESS_MASK granted = 0;
    auto *object =
        static_cast<ScObject *>(winsim::user::ReferenceHandle(handle, &g_scType, &granted));
    if (object == nullptr)
        return nullptr;
    // A service handle given to a call that wants a manager, or the other way round, passes the
    // type check above and is turned away here as an invalid handle.
    if (object->Manager != manager) {
        ObfDereferenceObject(object);
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // All the bits asked for must have been granted when the handle was opened; having some of
    // them is not enough.
    if ((granted & access) != access) {
        ObfDereferenceObject(object);
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

// A service name: not empty, at most 256 characters, no slash or backslash.
bool ValidName(const std::u16string &name) {
    // A backslash would make KeyOf's path name a deeper key instead of one directly under
    // Services.
    return !name.empty() && name.size() <= 256 && name.find_first_of(u"/\\") == name.npos;
}

// A driver's image path as the manager stores it: one below the system root relative to
// \SystemRoot, another full path in the kernel's \??\ form, a kernel name as given.
std::u16string DriverImagePath(const std::u16string &path) {
    // Each root ends in a backslash, so C:\WindowsOld\a.sys does not match.
    // C:\Windows\System32\drivers\a.sys becomes \SystemRoot\System32\drivers\a.sys; the comparison
    // ignores case.
    for (std::u16string_view root : {u"%SystemRoot%\\", u"C:\\Windows\\"})
        if (winsim::text::StartsWithNoCase(path, root))
            return u"\\SystemRoot\\" + path.substr(root.size());
    if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\')
        return u"\\??\\" + path;
    return path;
}

// A double-NUL-terminated list of names, each group's name after a '+'.
void SplitDependencies(LPCWSTR list, std::vector<std::u16string> *services,
                       std::vector<std::u16string> *groups) {
    // For "A", NUL, "+G", NUL, NUL the first step takes "A" and moves 2 units on, the second takes
    // "+G" and moves 3, and the last NUL ends the loop: A is a service, G a group. A null or empty
    // list adds nothing.
    for (auto *at = reinterpret_cast<const char16_t *>(list); at && *at;) {
        std::u16string name(at);
        at += name.size() + 1;
        if (name[0] == SC_GROUP_IDENTIFIERW)
            groups->push_back(name.substr(1));
        else
            services->push_back(name);
    }
}

// The type, start and error control numbers this manager accepts for a kernel driver.
bool ValidConfig(DWORD type, DWORD start, DWORD errorControl, const char *call,
                 const void *caller) {
    // SERVICE_NO_CHANGE passes here for ChangeServiceConfigW's sake; CreateServiceW turns it away
    // before it calls this.
    if (type != SERVICE_NO_CHANGE && type != SERVICE_KERNEL_DRIVER) {
        // The interactive flag is masked off first so that a Win32 type is recognised with or
        // without it. The report does not alter the outcome: the call still fails with
        // ERROR_INVALID_PARAMETER.
        if (type == SERVICE_FILE_SYSTEM_DRIVER ||
            ((type & ~SERVICE_INTERACTIVE_PROCESS) & SERVICE_WIN32))
            winsim::Unmodelled(call, "services other than kernel drivers", caller);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The values are unsigned and start at zero, so one upper bound checks the range.
    // SERVICE_NO_CHANGE is 0xFFFFFFFF and would exceed that bound, hence its separate test.
    if ((start != SERVICE_NO_CHANGE && start > SERVICE_DISABLED) ||
        (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL))
        return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

// Writes what is given (SERVICE_NO_CHANGE and null leave a setting as it is).
void WriteConfig(const std::u16string &key, DWORD type, DWORD start, DWORD errorControl,
                 LPCWSTR imagePath, LPCWSTR group, LPCWSTR dependencies, LPCWSTR startName,
                 LPCWSTR displayName) {
    // Nothing is validated here; the callers finish their checks first, so that a refused call
    // leaves the key untouched.
    auto &reg = MachineRegistry();
    if (type != SERVICE_NO_CHANGE)
        reg.SetValue(key, u"Type", Value::Dword(type));
    if (start != SERVICE_NO_CHANGE)
        reg.SetValue(key, u"Start", Value::Dword(start));
    if (errorControl != SERVICE_NO_CHANGE)
        reg.SetValue(key, u"ErrorControl", Value::Dword(errorControl));
    if (imagePath)
        reg.SetValue(key, u"ImagePath",
                     Value::String(DriverImagePath(TextOf(imagePath)), winsim::cm::RegExpandSz));
    if (group)
        reg.SetValue(key, u"Group", Value::String(TextOf(group)));
    // An empty list that is not null still writes both values, as empty lists, which is how a
    // caller clears the dependencies; null keeps the old ones. Both are replaced together because
    // one list carries services and groups.
    if (dependencies) {
        std::vector<std::u16string> services, groups;
        SplitDependencies(dependencies, &services, &groups);
        reg.SetValue(key, u"DependOnService", Value::MultiString(services));
        reg.SetValue(key, u"DependOnGroup", Value::MultiString(groups));
    }
    if (startName)
        reg.SetValue(key, u"ObjectName", Value::String(TextOf(startName)));
    if (displayName)
        reg.SetValue(key, u"DisplayName", Value::String(TextOf(displayName)));
}

// Whether a name is another service's name or display name.
bool NameInUse(const std::u16string &name, const std::u16string &except) {
    for (const auto &service : MachineRegistry().SubKeys(winsim::cm::kServicesKey)) {
        // The service being configured is passed over, so that its own key or present display name
        // does not count as a clash.
        if (winsim::text::EqualNoCase(service, except))
            continue;
        auto display = MachineRegistry().GetValue(KeyOf(service), u"DisplayName");
        // AsString is tested before it is used because DisplayName may be absent or hold another
        // type; such a service is compared by its key name alone.
        if (winsim::text::EqualNoCase(service, name) ||
            (display && display->AsString() &&
             winsim::text::EqualNoCase(*display->AsString(), name)))
            return true;
    }
    return false;
}

void Trace(const char *call, const std::u16string &service) {
    if (winsim::trace::On(winsim::TraceRegistry))
        winsim::trace::Line(winsim::TraceRegistry, "%s %s: done", call,
                            winsim::trace::Text(service).c_str());
}

} // namespace

namespace winsim::user {

// Unlike CloseObject, this looks at neither open handles nor loaded drivers, so it belongs at a
// point where none remain. It finishes the deletions CloseObject had to leave because the driver
// was loaded.
void RemoveDeletedServices() {
    for (const auto &service : MachineRegistry().SubKeys(cm::kServicesKey))
        if (MarkedForDelete(service))
            MachineRegistry().DeleteKey(KeyOf(service));
}

} // namespace winsim::user

extern "C" {

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName,
                                DWORD dwDesiredAccess) {
    // No computer answers on the network: a named machine is one that cannot be reached.
    // Departure from Windows: this computer has no name of its own, so only a null or empty
    // name is the local machine.
    if (!TextOf(lpMachineName).empty()) {
        Fail(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    std::u16string database = TextOf(lpDatabaseName);
    // A null database name means the active one, but an empty string is not null and fails with
    // ERROR_INVALID_NAME.
    if (lpDatabaseName && !winsim::text::EqualNoCase(database, u"ServicesActive")) {
        Fail(winsim::text::EqualNoCase(database, u"ServicesFailed") ? ERROR_DATABASE_DOES_NOT_EXIST
                                                                    : ERROR_INVALID_NAME);
        return nullptr;
    }
    ACCESS_MASK granted;
    // The connect right is added to whatever was asked, so a manager handle opened with a desired
    // access of 0 still works in OpenServiceW, which demands that right.
    if (!CheckAccess(kManagerSecurity, kManagerMapping, dwDesiredAccess | SC_MANAGER_CONNECT,
                     &granted))
        return nullptr;
    return NewHandle(true, u"", granted);
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                                LPCWSTR lpServiceStartName, LPCWSTR) {
    // Taken in the exported function itself, where the return address lies in the calling program;
    // Unmodelled is given it to go with the report.
    const void *caller = __builtin_return_address(0);
    ScObject *manager = Reference(hSCManager, true, SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr)
        return nullptr;
    // The manager was needed only for the check of its kind and rights, so the reference is
    // dropped at once and the later returns need no cleanup.
    ObfDereferenceObject(manager);
    std::u16string name = TextOf(lpServiceName);
    if (!ValidName(name)) {
        Fail(ERROR_INVALID_NAME);
        return nullptr;
    }
    // A new service has no earlier settings to keep, and ValidConfig would let SERVICE_NO_CHANGE
    // through, so it is refused here.
    if (dwServiceType == SERVICE_NO_CHANGE || dwStartType == SERVICE_NO_CHANGE ||
        dwErrorControl == SERVICE_NO_CHANGE || lpBinaryPathName == nullptr ||
        *lpBinaryPathName == 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!ValidConfig(dwServiceType, dwStartType, dwErrorControl, "CreateServiceW", caller))
        return nullptr;
    if (lpdwTagId) {
        // Tags order boot and system start drivers within their group.
        if (dwStartType > SERVICE_SYSTEM_START || lpLoadOrderGroup == nullptr) {
            Fail(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        winsim::Unmodelled("CreateServiceW", "load order tags", caller);
        *lpdwTagId = 0;
    }
    std::u16string key = KeyOf(name);
    // Comes before the NameInUse checks, which would match the existing key and report a duplicate
    // name instead of an existing or marked service.
    if (MachineRegistry().GetValue(key, u"Type")) {
        Fail(MarkedForDelete(name) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    std::u16string display = lpDisplayName ? TextOf(lpDisplayName) : name;
    // Both directions are checked: the new display name against the other services, and the new
    // key name against their display names. If service A is displayed as B, creating a service B
    // fails.
    if (NameInUse(display, name) || NameInUse(name, u"")) {
        Fail(ERROR_DUPLICATE_SERVICE_NAME);
        return nullptr;
    }
    ACCESS_MASK granted;
    // Checked before the key is created, so that a caller refused the rights it asked for leaves
    // no service behind.
    if (!CheckAccess(kServiceSecurity, kServiceMapping, dwDesiredAccess, &granted))
        return nullptr;
    MachineRegistry().CreateKey(key);
    // The display name is passed from the local string, so DisplayName is written even when the
    // caller gave none. A null group, dependency list or start name writes no value.
    WriteConfig(key, dwServiceType, dwStartType, dwErrorControl, lpBinaryPathName, lpLoadOrderGroup,
                lpDependencies, lpServiceStartName, reinterpret_cast<LPCWSTR>(display.c_str()));
    Trace("CreateServiceW", name);
    return NewHandle(false, name, granted);
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    ScObject *manager = Reference(hSCManager, true, SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return nullptr;
    ObfDereferenceObject(manager);
    std::u16string name = TextOf(lpServiceName);
    if (!ValidName(name)) {
        Fail(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The key's own name, in the case it was created with.
    std::u16string stored;
    // Key names match without regard to case. The handle carries the stored spelling, so later
    // paths and traces use it rather than the caller's.
    for (const auto &service : MachineRegistry().SubKeys(winsim::cm::kServicesKey))
        if (winsim::text::EqualNoCase(service, name))
            stored = service;
    // A key without a Type value is not taken for a service, the same test CreateServiceW uses to
    // find an existing one.
    if (stored.empty() || !MachineRegistry().GetValue(KeyOf(stored), u"Type")) {
        Fail(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    ACCESS_MASK granted;
    if (!CheckAccess(kServiceSecurity, kServiceMapping, dwDesiredAccess, &granted))
        return nullptr;
    return NewHandle(false, stored, granted);
}

BOOL WINAPI QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig,
                                DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    if (pcbBytesNeeded == nullptr)
        return Fail(ERROR_INVALID_ADDRESS);
    ScObject *object = Reference(hService, false, SERVICE_QUERY_CONFIG);
    if (object == nullptr)
        return FALSE;
    // The path is built while the reference is held; the object must not be touched once it has
    // been dropped.
    std::u16string key = KeyOf(object->Service);
    ObfDereferenceObject(object);
    auto &reg = MachineRegistry();
    // These three readers never fail: a value that is missing or of another type reads as zero, an
    // empty string or an empty list.
    auto number = [&](const char16_t *name) {
        auto value = reg.GetValue(key, name);
        return value ? value->AsDword().value_or(0) : 0;
    };
    auto text = [&](const char16_t *name) {
        auto value = reg.GetValue(key, name);
        return value && value->AsString() ? *value->AsString() : std::u16string();
    };
    auto list = [&](const char16_t *name) {
        auto value = reg.GetValue(key, name);
        return value && value->AsMultiString() ? *value->AsMultiString()
                                               : std::vector<std::u16string>();
    };
    // Reverses SplitDependencies: service A and group G give "A", NUL, "+G", NUL, which is 5
    // units. The string's own terminator, copied with it below, is the second NUL that ends the
    // list.
    std::u16string dependencies;
    for (const auto &service : list(u"DependOnService"))
        dependencies += service + u'\0';
    for (const auto &group : list(u"DependOnGroup"))
        dependencies += u"+" + group + u'\0';
    // The order must match that of the fields array below, since the two are paired by index.
    const std::u16string strings[] = {text(u"ImagePath"), text(u"Group"), dependencies,
                                      text(u"ObjectName"), text(u"DisplayName")};
    // Each string counts its terminator, so an empty one still takes 2 bytes. The total is stored
    // before the buffer is looked at, so a caller can ask for the size with a null buffer and call
    // again.
    DWORD needed = sizeof(QUERY_SERVICE_CONFIGW);
    for (const auto &s : strings)
        needed += static_cast<DWORD>((s.size() + 1) * sizeof(WCHAR));
    *pcbBytesNeeded = needed;
    if (lpServiceConfig == nullptr || cbBufSize < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    lpServiceConfig->dwServiceType = number(u"Type");
    lpServiceConfig->dwStartType = number(u"Start");
    lpServiceConfig->dwErrorControl = number(u"ErrorControl");
    lpServiceConfig->dwTagId = number(u"Tag");
    // The strings are packed right behind the structure, in the same buffer, so the pointers
    // stored below are good only as long as the caller keeps that buffer.
    auto *at = reinterpret_cast<WCHAR *>(lpServiceConfig + 1);
    LPWSTR *fields[] = {&lpServiceConfig->lpBinaryPathName, &lpServiceConfig->lpLoadOrderGroup,
                        &lpServiceConfig->lpDependencies, &lpServiceConfig->lpServiceStartName,
                        &lpServiceConfig->lpDisplayName};
    for (size_t i = 0; i < std::size(strings); ++i) {
        *fields[i] = at;
        // Copies by length because the dependency list has NULs inside it, at the first of which
        // an ordinary string copy would stop. After a 5-character image path the group starts 6
        // units on.
        memcpy(at, strings[i].c_str(), (strings[i].size() + 1) * sizeof(WCHAR));
        at += strings[i].size() + 1;
    }
    return TRUE;
}

BOOL WINAPI ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                 DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                 LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                 LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR,
                                 LPCWSTR lpDisplayName) {
    const void *caller = __builtin_return_address(0);
    ScObject *object = Reference(hService, false, SERVICE_CHANGE_CONFIG);
    if (object == nullptr)
        return FALSE;
    // Copied out because the object may go away once the reference is dropped.
    std::u16string name = object->Service;
    ObfDereferenceObject(object);
    if (MarkedForDelete(name))
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (!ValidConfig(dwServiceType, dwStartType, dwErrorControl, "ChangeServiceConfigW", caller))
        return FALSE;
    // The request for a tag is only reported: the caller's variable is not written and the rest of
    // the change goes ahead.
    if (lpdwTagId)
        winsim::Unmodelled("ChangeServiceConfigW", "load order tags", caller);
    // A service may be given its own key name as display name, since NameInUse passes over the
    // service itself.
    if (lpDisplayName && NameInUse(TextOf(lpDisplayName), name))
        return Fail(ERROR_DUPLICATE_SERVICE_NAME);
    WriteConfig(KeyOf(name), dwServiceType, dwStartType, dwErrorControl, lpBinaryPathName,
                lpLoadOrderGroup, lpDependencies, lpServiceStartName, lpDisplayName);
    Trace("ChangeServiceConfigW", name);
    return TRUE;
}

BOOL WINAPI DeleteService(SC_HANDLE hService) {
    ScObject *object = Reference(hService, false, DELETE);
    if (object == nullptr)
        return FALSE;
    std::u16string name = object->Service;
    ObfDereferenceObject(object);
    // A second deletion through any handle fails here, because the mark is in the key that all
    // handles to the service share.
    if (MarkedForDelete(name))
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // The mark is kept in the key, so that a restart before the last close removes it.
    MachineRegistry().SetValue(KeyOf(name), u"DeleteFlag", Value::Dword(1));
    // The key is still there at this point. The handle used for this call is itself open, so the
    // removal is left to CloseObject or RemoveDeletedServices.
    Trace("DeleteService", name);
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    // Closing takes either kind of handle and asks for no right, so this does not go through
    // Reference. The type check keeps handles to other kinds of object from being closed here.
    void *object = winsim::user::ReferenceHandle(hSCObject, &g_scType);
    if (object == nullptr)
        return FALSE;
    // Dropped before the close, so that this lookup's reference does not keep the object alive
    // past it.
    ObfDereferenceObject(object);
    winsim::ke::ProgramContext context;
    return winsim::ke::ObCloseHandle(hSCObject) == STATUS_SUCCESS || Fail(ERROR_INVALID_HANDLE);
}

} // extern "C"

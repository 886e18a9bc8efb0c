// Setup classes: the keys below Control\Class, named by class GUID, with the class's name
// ("Class") and description (the default value).
#include "devices.h"

#include <setupapi.h>
#include <text/case.h>

#include <algorithm>
#include <cstring>

using namespace winsim::setupapi;

namespace {

std::u16string ClassKeyOf(const GUID &guid) {
    return std::u16string(winsim::cm::kClassKey) + u"\\" + GuidText(guid);
}

// The classes in the registry, in key order, that `keep` admits.
template <typename Keep> std::vector<GUID> Classes(Keep keep) {
    auto &reg = winsim::cm::MachineRegistry();
    std::vector<GUID> found;
    for (const auto &name : reg.SubKeys(winsim::cm::kClassKey))
        if (auto guid = ParseGuid(name); guid && keep(ClassKeyOf(*guid)))
            found.push_back(*guid);
    return found;
}

std::optional<std::u16string> StringValue(const std::u16string &key, const std::u16string &name) {
    auto value = winsim::cm::MachineRegistry().GetValue(key, name);
    if (!value || (value->Type != winsim::cm::RegSz && value->Type != winsim::cm::RegExpandSz))
        return std::nullopt;
    return value->AsString();
}

// Copies the GUIDs into the caller's list; false with ERROR_INSUFFICIENT_BUFFER when it is too
// short (the caller learns the count from *required either way).
BOOL GuidsOut(const std::vector<GUID> &guids, LPGUID list, DWORD size, PDWORD required) {
    if (required != nullptr)
        *required = static_cast<DWORD>(guids.size());
    if (list == nullptr && size != 0)
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    // As many as fit are given even when some do not.
    size_t given = std::min<size_t>(size, guids.size());
    if (given != 0)
        std::memcpy(list, guids.data(), given * sizeof(GUID));
    if (given < guids.size())
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    return TRUE;
}

} // namespace

extern "C" {

BOOL WINAPI SetupDiClassGuidsFromNameExW(PCWSTR ClassName, LPGUID ClassGuidList,
                                         DWORD ClassGuidListSize, PDWORD RequiredSize,
                                         PCWSTR MachineName, PVOID Reserved) {
    if (ClassName == nullptr || Reserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!IsLocalMachine(MachineName))
        return Fail(ERROR_REMOTE_COMM_FAILURE, FALSE);
    std::u16string name = reinterpret_cast<const char16_t *>(ClassName);
    // One name can stand for several classes.
    auto guids = Classes([&](const std::u16string &key) {
        auto stored = StringValue(key, u"Class");
        return stored && winsim::text::EqualNoCase(*stored, name);
    });
    return GuidsOut(guids, ClassGuidList, ClassGuidListSize, RequiredSize);
}

BOOL WINAPI SetupDiBuildClassInfoListExW(DWORD Flags, LPGUID ClassGuidList, DWORD ClassGuidListSize,
                                         PDWORD RequiredSize, PCWSTR MachineName, PVOID Reserved) {
    if ((Flags & ~(DIBCI_NOINSTALLCLASS | DIBCI_NODISPLAYCLASS)) || Reserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!IsLocalMachine(MachineName))
        return Fail(ERROR_REMOTE_COMM_FAILURE, FALSE);
    auto &reg = winsim::cm::MachineRegistry();
    auto guids = Classes([&](const std::u16string &key) {
        if ((Flags & DIBCI_NOINSTALLCLASS) && reg.GetValue(key, u"NoInstallClass"))
            return false;
        if ((Flags & DIBCI_NODISPLAYCLASS) && reg.GetValue(key, u"NoDisplayClass"))
            return false;
        return true;
    });
    return GuidsOut(guids, ClassGuidList, ClassGuidListSize, RequiredSize);
}

BOOL WINAPI SetupDiClassNameFromGuidExW(const GUID *ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                                        PDWORD RequiredSize, PCWSTR MachineName, PVOID Reserved) {
    if (ClassGuid == nullptr || Reserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!IsLocalMachine(MachineName))
        return Fail(ERROR_REMOTE_COMM_FAILURE, FALSE);
    auto name = StringValue(ClassKeyOf(*ClassGuid), u"Class");
    if (!name)
        return Fail(ERROR_INVALID_CLASS, FALSE);
    return CopyOut(*name, ClassName, ClassNameSize, RequiredSize);
}

BOOL WINAPI SetupDiGetClassDescriptionExW(const GUID *ClassGuid, PWSTR ClassDescription,
                                          DWORD ClassDescriptionSize, PDWORD RequiredSize,
                                          PCWSTR MachineName, PVOID Reserved) {
    if (ClassGuid == nullptr || Reserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!IsLocalMachine(MachineName))
        return Fail(ERROR_REMOTE_COMM_FAILURE, FALSE);
    std::u16string key = ClassKeyOf(*ClassGuid);
    if (!winsim::cm::MachineRegistry().KeyExists(key))
        return Fail(ERROR_INVALID_CLASS, FALSE);
    // The class key's default value; a class without one is described by its name.
    auto text = StringValue(key, u"");
    if (!text || text->empty())
        text = StringValue(key, u"Class");
    if (!text)
        return Fail(ERROR_INVALID_CLASS, FALSE);
    return CopyOut(*text, ClassDescription, ClassDescriptionSize, RequiredSize);
}

} // extern "C"

namespace winsim::setupapi {

void CreateInboxClasses() {
    // Departure from Windows: only the classes of the devices the machine has without any
    // installation, its real serial ports and system devices; Windows ships many more.
    struct InboxClass {
        const char16_t *Guid, *Name, *Description;
    };
    static constexpr InboxClass kClasses[] = {
        {u"{4D36E978-E325-11CE-BFC1-08002BE10318}", u"Ports", u"Ports (COM & LPT)"},
        {u"{4D36E97D-E325-11CE-BFC1-08002BE10318}", u"System", u"System devices"},
    };
    auto &reg = cm::MachineRegistry();
    for (const auto &c : kClasses) {
        std::u16string key = std::u16string(cm::kClassKey) + u"\\" + c.Guid;
        if (reg.KeyExists(key) && reg.GetValue(key, u"Class"))
            continue;
        reg.CreateKey(key);
        reg.SetValue(key, u"Class", cm::Value::String(c.Name));
        reg.SetValue(key, u"", cm::Value::String(c.Description));
    }
}

} // namespace winsim::setupapi

// The INF directives of a device's install section, carried out: CopyFiles, AddReg and DelReg
// (on the driver key, on the device for the .HW section, on a service or a class key),
// AddService, and a new class from [ClassInstall32].
#include "driver_install.h"

#include "devices.h"

#include <kernel/contract/registry.h>
#include <kernel/contract/disk.h>
#include <kernel/contract/trace.h>

#include <text/utf.h>
#include <winsim/departures.h>

namespace winsim::setupapi {

namespace {

using cm::MachineRegistry;
using cm::Value;

constexpr DWORD kAddRegTypeMask = 0xFFFF0001; // FLG_ADDREG_BINVALUETYPE | type bits
constexpr DWORD kAddRegMultiSz = 0x00010000, kAddRegExpandSz = 0x00020000,
                kAddRegDword = 0x00010001, kAddRegBinary = 0x00000001;
constexpr DWORD kAddRegNoClobber = 0x2, kAddRegDelVal = 0x4, kAddRegAppend = 0x8,
                kAddRegKeyOnly = 0x10;
constexpr DWORD kAssociateService = 0x2; // SPSVCINST_ASSOCSERVICE

// The device properties an INF sets with AddReg in its .HW section: Windows keeps them with
// the device, not in its Device Parameters key.
constexpr const char16_t *kDeviceProperties[] = {u"UpperFilters", u"LowerFilters",
                                                 u"Security",     u"Exclusive",
                                                 u"DeviceType",   u"DeviceCharacteristics"};

std::optional<DWORD> Unsigned(const std::u16string &text) {
    if (text.empty())
        return std::nullopt;
    auto utf8 = text::Utf16ToUtf8(text);
    if (!utf8)
        return std::nullopt;
    char *end = nullptr;
    unsigned long value = std::strtoul(utf8->c_str(), &end, 0);
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    return static_cast<DWORD>(value);
}

// Each value of a directive in the section ("AddReg = a, b" lines, any number of them).
std::vector<std::u16string> Directive(const inf::Section &section, std::u16string_view name) {
    std::vector<std::u16string> values;
    for (const auto &line : section.Lines)
        if (line.HasKey && text::EqualNoCase(line.Key, name))
            for (const auto &field : line.Fields)
                if (!field.empty())
                    values.push_back(field);
    return values;
}

// The Windows folder of a directory ID (10, 11, 12, 17), "%12%\\x" forms included.
std::optional<std::u16string> DirectoryOf(const std::u16string &dirid) {
    std::u16string id = dirid;
    if (id.size() > 2 && id.front() == u'%' && id.back() == u'%')
        id = id.substr(1, id.size() - 2);
    auto number = Unsigned(id);
    if (!number)
        return std::nullopt;
    switch (*number) {
        case 10:
            return u"C:\\Windows";
        case 11:
            return u"C:\\Windows\\System32";
        case 12:
            return u"C:\\Windows\\System32\\drivers";
        case 17:
            return u"C:\\Windows\\INF";
        default:
            return std::nullopt;
    }
}

struct Target {
    std::u16string HkrKey;       // what HKR means
    bool DeviceHardware = false; // HKR is the device: its properties stay at its Enum key
};

std::u16string KeyFor(const Target &target, const std::u16string &root,
                      const std::u16string &subkey, const std::u16string &name) {
    std::u16string key;
    if (text::EqualNoCase(root, u"HKR")) {
        key = target.HkrKey;
        if (target.DeviceHardware && subkey.empty()) {
            bool property = false;
            for (const auto *p : kDeviceProperties)
                property |= text::EqualNoCase(name, p);
            if (!property)
                key += u"\\Device Parameters";
        }
    } else if (text::EqualNoCase(root, u"HKLM") || text::EqualNoCase(root, u"HKEY_LOCAL_MACHINE")) {
        key.clear();
    } else {
        Unmodelled("INF AddReg", "registry roots other than HKR and HKLM", nullptr);
        return {};
    }
    if (!subkey.empty())
        key = key.empty() ? subkey : key + u"\\" + subkey;
    return key;
}

DWORD AddReg(const inf::File &inf, const std::u16string &sectionName, const Target &target) {
    const auto *section = inf.Find(sectionName);
    if (section == nullptr)
        return ERROR_SECTION_NOT_FOUND;
    auto &reg = MachineRegistry();
    for (const auto &line : section->Lines) {
        std::vector<std::u16string> f;
        if (line.HasKey)
            f.push_back(line.Key);
        f.insert(f.end(), line.Fields.begin(), line.Fields.end());
        if (f.empty())
            continue;
        f.resize(std::max<size_t>(f.size(), 4));
        std::u16string key = KeyFor(target, f[0], f[1], f[2]);
        if (key.empty())
            return ERROR_INVALID_DATA;
        DWORD flags = Unsigned(f[3]).value_or(0);
        std::vector<std::u16string> data(f.begin() + 4, f.end());
        reg.CreateKey(key);
        if (flags & kAddRegKeyOnly)
            continue;
        if (flags & kAddRegDelVal) {
            reg.DeleteValue(key, f[2]);
            continue;
        }
        if ((flags & kAddRegNoClobber) && reg.GetValue(key, f[2]))
            continue;
        Value value = Value::String(data.empty() ? u"" : data[0]);
        switch (flags & kAddRegTypeMask) {
            case kAddRegMultiSz:
                if (flags & kAddRegAppend) {
                    auto old = reg.GetValue(key, f[2]);
                    auto list = old ? old->AsMultiString().value_or(std::vector<std::u16string>{})
                                    : std::vector<std::u16string>{};
                    for (const auto &item : data)
                        if (std::find_if(list.begin(), list.end(), [&](const auto &s) {
                                return text::EqualNoCase(s, item);
                            }) == list.end())
                            list.push_back(item);
                    data = list;
                }
                value = Value::MultiString(data);
                break;
            case kAddRegExpandSz:
                value = Value::String(data.empty() ? u"" : data[0], cm::RegExpandSz);
                break;
            case kAddRegDword:
                value = Value::Dword(data.empty() ? 0 : Unsigned(data[0]).value_or(0));
                break;
            case kAddRegBinary: {
                std::vector<uint8_t> bytes;
                for (const auto &b : data)
                    bytes.push_back(static_cast<uint8_t>(Unsigned(u"0x" + b).value_or(0)));
                value = Value{cm::RegBinary, std::move(bytes)};
                break;
            }
            case 0:
                break;
            default:
                Unmodelled("INF AddReg",
                           "value types other than string, multi-string, "
                           "expandable string, DWORD and binary",
                           nullptr);
                return ERROR_INVALID_DATA;
        }
        reg.SetValue(key, f[2], value);
    }
    return ERROR_SUCCESS;
}

DWORD DelReg(const inf::File &inf, const std::u16string &sectionName, const Target &target) {
    const auto *section = inf.Find(sectionName);
    if (section == nullptr)
        return ERROR_SECTION_NOT_FOUND;
    for (const auto &line : section->Lines) {
        std::vector<std::u16string> f;
        if (line.HasKey)
            f.push_back(line.Key);
        f.insert(f.end(), line.Fields.begin(), line.Fields.end());
        f.resize(std::max<size_t>(f.size(), 3));
        std::u16string key = KeyFor(target, f[0], f[1], f[2]);
        if (key.empty())
            return ERROR_INVALID_DATA;
        if (f[2].empty() && !f[1].empty())
            MachineRegistry().DeleteKey(key);
        else
            MachineRegistry().DeleteValue(key, f[2]);
    }
    return ERROR_SUCCESS;
}

// AddReg and DelReg of a section, on one target.
DWORD Registry(const inf::File &inf, const inf::Section &section, const Target &target) {
    for (const auto &name : Directive(section, u"DelReg"))
        if (DWORD error = DelReg(inf, name, target); error != ERROR_SUCCESS)
            return error;
    for (const auto &name : Directive(section, u"AddReg"))
        if (DWORD error = AddReg(inf, name, target); error != ERROR_SUCCESS)
            return error;
    return ERROR_SUCCESS;
}

} // namespace

std::vector<FileCopy> QueuedFiles(const store::Package &package, const inf::Section &section) {
    std::vector<FileCopy> copies;
    const auto *destinations = package.Inf.Find(u"DestinationDirs");
    auto destinationOf = [&](const std::u16string &list) {
        const inf::Line *own = nullptr, *fallback = nullptr;
        for (const auto &line : inf::LinesOf(destinations)) {
            if (line.HasKey && !line.Fields.empty() && text::EqualNoCase(line.Key, list))
                own = &line;
            else if (line.HasKey && !line.Fields.empty() &&
                     text::EqualNoCase(line.Key, u"DefaultDestDir"))
                fallback = &line;
        }
        const inf::Line *line = own ? own : fallback;
        // Without a DestinationDirs entry files go to the system folder, as on Windows.
        std::u16string folder = DirectoryOf(line ? line->Fields[0] : u"11").value_or(u"");
        if (!folder.empty() && line && line->Fields.size() > 1 && !line->Fields[1].empty())
            folder += u"\\" + line->Fields[1];
        return folder;
    };
    auto add = [&](const std::u16string &folder, const std::u16string &target,
                   const std::u16string &source) {
        copies.push_back(
            {store::HostBelow(package.SourceFolder, store::SourcePath(package.Inf, source)),
             folder.empty() ? u"" : folder + u"\\" + target});
    };
    for (const auto &list : Directive(section, u"CopyFiles")) {
        if (list[0] == u'@') {
            add(destinationOf(u"DefaultDestDir"), list.substr(1), list.substr(1));
            continue;
        }
        const auto *files = package.Inf.Find(list);
        for (const auto &line : inf::LinesOf(files)) {
            // destination[, source]: keyless lines, as file lists are written.
            if (line.HasKey || line.Fields.empty() || line.Fields[0].empty())
                continue;
            const auto &target = line.Fields[0];
            add(destinationOf(list), target,
                line.Fields.size() > 1 && !line.Fields[1].empty() ? line.Fields[1] : target);
        }
    }
    return copies;
}

DWORD CopyFiles(const std::vector<FileCopy> &copies) {
    std::error_code ec;
    for (const auto &copy : copies) {
        auto target = disk::HostPath(copy.Target);
        if (copy.Target.empty() || target.empty())
            return ERROR_PATH_NOT_FOUND;
        if (!std::filesystem::is_regular_file(copy.Source, ec))
            return ERROR_FILE_NOT_FOUND;
        // A new file takes the place of the old one, which a loaded driver may still be
        // running from; the image stays as it was loaded.
        std::filesystem::create_directories(target.parent_path(), ec);
        std::filesystem::path fresh = target;
        fresh += ".new";
        std::filesystem::copy_file(copy.Source, fresh,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (!ec)
            std::filesystem::rename(fresh, target, ec);
        if (ec)
            return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

namespace {

// AddService = name, flags, install section: the service key, written as Windows writes it.
DWORD AddService(const inf::File &inf, const inf::Line &line, std::u16string *associated) {
    if (line.Fields.size() < 3 || line.Fields[0].empty())
        return ERROR_INVALID_DATA;
    const auto *section = inf.Find(line.Fields[2]);
    if (section == nullptr)
        return ERROR_SECTION_NOT_FOUND;
    std::u16string key = std::u16string(cm::kServicesKey) + u"\\" + line.Fields[0];
    auto &reg = MachineRegistry();
    for (const auto &entry : section->Lines) {
        if (!entry.HasKey || entry.Fields.empty())
            continue;
        const auto &name = entry.Key;
        const auto &value = entry.Fields[0];
        if (text::EqualNoCase(name, u"ServiceType"))
            reg.SetValue(key, u"Type", Value::Dword(Unsigned(value).value_or(1)));
        else if (text::EqualNoCase(name, u"StartType"))
            reg.SetValue(key, u"Start", Value::Dword(Unsigned(value).value_or(3)));
        else if (text::EqualNoCase(name, u"ErrorControl"))
            reg.SetValue(key, u"ErrorControl", Value::Dword(Unsigned(value).value_or(1)));
        else if (text::EqualNoCase(name, u"LoadOrderGroup"))
            reg.SetValue(key, u"Group", Value::String(value));
        else if (text::EqualNoCase(name, u"DisplayName"))
            reg.SetValue(key, u"DisplayName", Value::String(value));
        else if (text::EqualNoCase(name, u"Description"))
            reg.SetValue(key, u"Description", Value::String(value));
        else if (text::EqualNoCase(name, u"ServiceBinary")) {
            // %12%\x.sys is kept as the system-root relative path Windows writes.
            size_t slash = value.find(u'\\');
            auto folder = DirectoryOf(value.substr(0, slash));
            if (!folder || slash == std::u16string::npos)
                return ERROR_INVALID_DATA;
            reg.SetValue(key, u"ImagePath",
                         Value::String(u"\\SystemRoot\\" + folder->substr(11) + value.substr(slash),
                                       cm::RegExpandSz));
        }
    }
    if (DWORD error = Registry(inf, *section, {key}); error != ERROR_SUCCESS)
        return error;
    if (Unsigned(line.Fields[1]).value_or(0) & kAssociateService)
        *associated = line.Fields[0];
    return ERROR_SUCCESS;
}

} // namespace

DWORD InstallClass(const store::Package &package) {
    if (!package.ClassGuid)
        return ERROR_INVALID_CLASS;
    std::u16string key = std::u16string(cm::kClassKey) + u"\\" + GuidText(*package.ClassGuid);
    auto &reg = MachineRegistry();
    if (reg.KeyExists(key))
        return ERROR_SUCCESS;
    reg.SetValue(key, u"Class", Value::String(package.ClassName));
    if (const auto *section = store::InstallSection(package.Inf, u"ClassInstall32"))
        return Registry(package.Inf, *section, {key});
    return ERROR_SUCCESS;
}

DWORD CarryOutInstallSection(const store::Package &package, const inf::Section &section,
                             const std::u16string &driverKey, const std::u16string &deviceKey,
                             std::u16string *service) {
    if (DWORD error = CopyFiles(QueuedFiles(package, section)); error != ERROR_SUCCESS)
        return error;
    if (DWORD error = Registry(package.Inf, section, {driverKey}); error != ERROR_SUCCESS)
        return error;
    if (const auto *hw = package.Inf.Find(section.Name + u".HW"))
        if (DWORD error = Registry(package.Inf, *hw, {deviceKey, true}); error != ERROR_SUCCESS)
            return error;
    service->clear();
    if (const auto *services = package.Inf.Find(section.Name + u".Services"))
        for (const auto &line : services->Lines)
            if (line.HasKey && text::EqualNoCase(line.Key, u"AddService"))
                if (DWORD error = AddService(package.Inf, line, service); error != ERROR_SUCCESS)
                    return error;
    return ERROR_SUCCESS;
}

} // namespace winsim::setupapi

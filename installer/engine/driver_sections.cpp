// The report sections about a device's drivers: the files of its installed driver, and the
// compatible driver nodes the system offers it. Each stays silent, or says the thing is absent,
// when it cannot be read.
#include "report.h"

#include "EngineMessages.h"

namespace {

// What SetupDiGetDriverInfoDetailW is asked for: the fixed part and some IDs. A failure for a
// too-small buffer still fills the fixed part, which is all that is read.
constexpr DWORD DetailBufferSize = 1584;
// The structure ends in a variable-length list of IDs. The union gives it the larger buffer while
// keeping the structure's alignment.
union DetailBuffer {
    SP_DRVINFO_DETAIL_DATA_W Detail;
    BYTE Bytes[DetailBufferSize];
};

bool ReadDetail(HDEVINFO devices, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_W driver,
                DetailBuffer *buffer) {
    // cbSize is the size of the fixed structure, which the system checks; the room really
    // available goes in as DetailBufferSize.
    buffer->Detail.cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    return SetupDiGetDriverInfoDetailW(devices, device, driver, &buffer->Detail, DetailBufferSize,
                                       nullptr) ||
           GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

// A string value of the key into text, which holds capacity characters and a terminator. A
// value that is missing, of another type or too long for text is not a string.
bool ReadKeyString(HKEY key, LPCWSTR name, LPWSTR text, DWORD capacity) {
    DWORD type = 0;
    // The terminator's place is not offered to the registry, so the caller's array must have
    // capacity + 1 characters.
    DWORD bytes = capacity * sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    // The registry does not promise a terminated string, so one is added behind the bytes read: an
    // unterminated `abc` gives 6 bytes and a terminator at index 3. A value that fills all 256
    // characters puts it in the spare element, index 256.
    text[bytes / sizeof(WCHAR)] = L'\0';
    return true;
}

// The most characters accepted for a value as stored; a longer one fails the read, and the driver
// then counts as not found.
constexpr DWORD KeyTextLength = 256;

// What the device's driver key records of its driver.
struct RecordedDriver {
    WCHAR Provider[KeyTextLength + 1];
    WCHAR Section[KeyTextLength + 1];
    WCHAR Description[KeyTextLength + 1];
};

// Reads the driver key's record, with the INF's name into the install parameters' driver path.
bool ReadRecordedDriver(HDEVINFO devices, PSP_DEVINFO_DATA device, PSP_DEVINSTALL_PARAMS_W params,
                        RecordedDriver *recorded) {
    // DIREG_DRV opens the device's driver key and not its hardware key. This call reports failure
    // as INVALID_HANDLE_VALUE, so a test for null would miss it.
    HKEY key = SetupDiOpenDevRegKey(devices, device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return false;
    // All four values are needed, so the first one missing ends the reading. InfPath goes straight
    // into DriverPath because the single-INF search in FindRecordedDriver takes the file's name
    // from there.
    bool read = ReadKeyString(key, L"InfPath", params->DriverPath, MAX_PATH - 1) &&
                ReadKeyString(key, L"ProviderName", recorded->Provider, KeyTextLength) &&
                ReadKeyString(key, L"InfSection", recorded->Section, KeyTextLength) &&
                ReadKeyString(key, L"DriverDesc", recorded->Description, KeyTextLength);
    RegCloseKey(key);
    return read;
}

// The first node of the class driver list, built from the INF the driver key names alone, that
// is the driver the key records; the list is released when there is none.
bool FindRecordedDriver(HDEVINFO devices, PSP_DEVINFO_DATA device, PSP_DEVINSTALL_PARAMS_W params,
                        PSP_DRVINFO_DATA_W driver) {
    RecordedDriver recorded;
    if (!ReadRecordedDriver(devices, device, params, &recorded))
        return false;
    // The manufacturer comes from the device's properties, not from the driver key. The text is on
    // the heap and is released at the end, so a return added in between must release it too.
    LPWSTR manufacturer = ReadDeviceText(devices, device, SPDRP_MFG);
    if (manufacturer == nullptr)
        return false;
    // The first flag limits the list to the INF in DriverPath. The second keeps drivers that their
    // INF excludes from selection; without it an installed driver of that kind would not be found.
    params->Flags |= DI_ENUMSINGLEINF;
    params->FlagsEx |= DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
    bool found = false;
    if (SetupDiSetDeviceInstallParamsW(devices, device, params) &&
        SetupDiBuildDriverInfoList(devices, device, SPDIT_CLASSDRIVER)) {
        // found is tested before the next node is read, because another enumeration would
        // overwrite the matching node in driver.
        for (DWORD index = 0;
             !found && SetupDiEnumDriverInfoW(devices, device, SPDIT_CLASSDRIVER, index, driver);
             ++index) {
            DetailBuffer detail;
            // Manufacturer and provider are compared first, so the costlier detail is read only
            // for nodes that pass. The section and description then tell apart nodes that one
            // provider has in the same INF.
            found = lstrcmpW(driver->MfgName, manufacturer) == 0 &&
                    lstrcmpW(driver->ProviderName, recorded.Provider) == 0 &&
                    ReadDetail(devices, device, driver, &detail) &&
                    lstrcmpW(detail.Detail.SectionName, recorded.Section) == 0 &&
                    lstrcmpW(detail.Detail.DrvDescription, recorded.Description) == 0;
        }
        if (!found)
            SetupDiDestroyDriverInfoList(devices, device, SPDIT_CLASSDRIVER);
    }
    delete[] manufacturer;
    return found;
}

// The node of the device's installed driver, in the device's class driver list.
bool FindInstalledDriver(HDEVINFO devices, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_W driver) {
    SP_DEVINSTALL_PARAMS_W params;
    params.cbSize = sizeof params;
    if (!SetupDiGetDeviceInstallParamsW(devices, device, &params))
        return false;
    // Both ways of searching enumerate into driver, and the system refuses the structure unless
    // its size is set first.
    driver->cbSize = sizeof(SP_DRVINFO_DATA_W);
    params.FlagsEx |= DI_FLAGSEX_INSTALLEDDRIVER | DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
    if (SetupDiSetDeviceInstallParamsW(devices, device, &params)) {
        // The system builds a list of the installed driver alone.
        if (!SetupDiBuildDriverInfoList(devices, device, SPDIT_CLASSDRIVER))
            return false;
        if (SetupDiEnumDriverInfoW(devices, device, SPDIT_CLASSDRIVER, 0, driver))
            return true;
        SetupDiDestroyDriverInfoList(devices, device, SPDIT_CLASSDRIVER);
        return false;
    }
    // This way is taken only when the system refused the parameters with the installed-driver
    // flag. The flags are cleared because the same params are set again; FindRecordedDriver puts
    // back the one it needs.
    params.FlagsEx &= ~(DI_FLAGSEX_INSTALLEDDRIVER | DI_FLAGSEX_ALLOWEXCLUDEDDRVS);
    return FindRecordedDriver(devices, device, &params, driver);
}

// The scan calls this for each queued file with the counter as context. NO_ERROR lets the scan go
// on; another value would end it.
UINT CALLBACK CountFile(PVOID context, UINT, UINT_PTR, UINT_PTR) {
    ++*static_cast<DWORD *>(context);
    return NO_ERROR;
}

// In this kind of scan the first parameter is the target path of the queued file.
UINT CALLBACK PrintFile(PVOID, UINT, UINT_PTR target, UINT_PTR) {
    PrintIndent(2);
    PrintOut(L"%s\n", reinterpret_cast<LPCWSTR>(target));
    return NO_ERROR;
}

// Queues the selected driver's files without copying them.
bool QueueDriverFiles(HDEVINFO devices, PSP_DEVINFO_DATA device, HSPFILEQ queue) {
    SP_DEVINSTALL_PARAMS_W params;
    params.cbSize = sizeof params;
    if (!SetupDiGetDeviceInstallParamsW(devices, device, &params))
        return false;
    // This flag makes the installer add its copy operations to the queue given here instead of
    // using its own. The caller scans and closes that queue without committing it, so no file is
    // copied.
    params.Flags |= DI_NOVCP;
    params.FileQueue = queue;
    // The class installer works on the device's selected driver, so SetupDiSetSelectedDriverW must
    // have run before this function is called.
    return SetupDiSetDeviceInstallParamsW(devices, device, &params) &&
           SetupDiCallClassInstaller(DIF_INSTALLDEVICEFILES, devices, device);
}

} // namespace

void SectionDriverFiles(const OutputBufferRecord &output, HDEVINFO devices,
                        PSP_DEVINFO_DATA device) {
    SP_DRVINFO_DATA_W driver;
    if (!FindInstalledDriver(devices, device, &driver)) {
        PrintIndent(1);
        AppendMessageTo(output, MSG_DRIVERFILES_NO_DRIVER);
        return;
    }
    DetailBuffer detail;
    HSPFILEQ queue = INVALID_HANDLE_VALUE;
    bool queued = ReadDetail(devices, device, &driver, &detail) &&
                  detail.Detail.InfFileName[0] != L'\0' && detail.Detail.SectionName[0] != L'\0' &&
                  SetupDiSetSelectedDriverW(devices, device, &driver) &&
                  (queue = SetupOpenFileQueue()) != INVALID_HANDLE_VALUE &&
                  QueueDriverFiles(devices, device, queue);
    if (queued) {
        DWORD count = 0;
        DWORD result = 0;
        SetupScanFileQueueW(queue, SPQ_SCAN_USE_CALLBACK, nullptr, CountFile, &count, &result);
        PrintIndent(1);
        AppendMessageTo(output, count != 0 ? MSG_DRIVERFILES_HEADER : MSG_DRIVERFILES_NONE, count,
                        static_cast<LPCWSTR>(detail.Detail.InfFileName),
                        static_cast<LPCWSTR>(detail.Detail.SectionName));
        SetupScanFileQueueW(queue, SPQ_SCAN_USE_CALLBACK, nullptr, PrintFile, nullptr, &result);
    }
    SetupDiDestroyDriverInfoList(devices, device, SPDIT_CLASSDRIVER);
    if (queue != INVALID_HANDLE_VALUE)
        SetupCloseFileQueue(queue);
    if (!queued) {
        PrintIndent(1);
        AppendMessageTo(output, MSG_DRIVERFILES_NO_DRIVER);
    }
}

namespace {

struct NodeFlag {
    DWORD Flag;
    DWORD Message;
};
// The bits that have a text of their own. Other bits show only in the number that PrintNode prints
// for the whole set.
constexpr NodeFlag NodeFlags[] = {
    {DNF_OLD_INET_DRIVER, MSG_DRIVERNODE_OLD_INET}, {DNF_BAD_DRIVER, MSG_DRIVERNODE_BAD},
    {DNF_INF_IS_SIGNED, MSG_DRIVERNODE_SIGNED},     {DNF_OEM_F6_INF, MSG_DRIVERNODE_OEM_F6},
    {DNF_BASIC_DRIVER, MSG_DRIVERNODE_BASIC},
};

void PrintNode(const OutputBufferRecord &output, HDEVINFO devices, PSP_DEVINFO_DATA device,
               PSP_DRVINFO_DATA_W driver, DWORD index) {
    AppendMessageTo(output, MSG_DRIVERNODE_HEADER, index);
    DetailBuffer detail;
    if (ReadDetail(devices, device, driver, &detail)) {
        PrintIndent(1);
        AppendMessageTo(output, MSG_DRIVERNODE_INF,
                        static_cast<LPCWSTR>(detail.Detail.InfFileName));
        PrintIndent(1);
        AppendMessageTo(output, MSG_DRIVERNODE_SECTION,
                        static_cast<LPCWSTR>(detail.Detail.SectionName));
    }
    PrintIndent(1);
    AppendMessageTo(output, MSG_DRIVERNODE_DESCRIPTION, static_cast<LPCWSTR>(driver->Description));
    PrintIndent(1);
    AppendMessageTo(output, MSG_DRIVERNODE_MANUFACTURER, static_cast<LPCWSTR>(driver->MfgName));
    PrintIndent(1);
    AppendMessageTo(output, MSG_DRIVERNODE_PROVIDER, static_cast<LPCWSTR>(driver->ProviderName));
    SYSTEMTIME time;
    WCHAR date[MAX_PATH];
    if (FileTimeToSystemTime(&driver->DriverDate, &time) &&
        GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, date, MAX_PATH) != 0) {
        PrintIndent(1);
        AppendMessageTo(output, MSG_DRIVERNODE_DATE, static_cast<LPCWSTR>(date));
    }
    DWORDLONG version = driver->DriverVersion;
    PrintIndent(1);
    AppendMessageTo(output, MSG_DRIVERNODE_VERSION, static_cast<DWORD>((version >> 48) & 0xFFFF),
                    static_cast<DWORD>((version >> 32) & 0xFFFF),
                    static_cast<DWORD>((version >> 16) & 0xFFFF),
                    static_cast<DWORD>(version & 0xFFFF));
    SP_DRVINSTALL_PARAMS params;
    params.cbSize = sizeof params;
    if (!SetupDiGetDriverInstallParamsW(devices, device, driver, &params))
        return;
    PrintIndent(1);
    AppendMessageTo(output, MSG_DRIVERNODE_RANK, params.Rank);
    PrintIndent(1);
    AppendMessageTo(output, MSG_DRIVERNODE_FLAGS, params.Flags);
    for (const auto &flag : NodeFlags)
        if (params.Flags & flag.Flag) {
            PrintIndent(2);
            AppendMessageTo(output, flag.Message);
        }
}

} // namespace

void SectionDriverNodes(const OutputBufferRecord &output, HDEVINFO devices,
                        PSP_DEVINFO_DATA device) {
    SP_DEVINSTALL_PARAMS_W params;
    params.cbSize = sizeof params;
    if (!SetupDiGetDeviceInstallParamsW(devices, device, &params))
        return;
    params.FlagsEx |= DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
    if (!SetupDiSetDeviceInstallParamsW(devices, device, &params))
        return;
    DWORD index = 0;
    if (SetupDiBuildDriverInfoList(devices, device, SPDIT_COMPATDRIVER)) {
        SP_DRVINFO_DATA_W driver;
        driver.cbSize = sizeof driver;
        for (; SetupDiEnumDriverInfoW(devices, device, SPDIT_COMPATDRIVER, index, &driver); ++index)
            PrintNode(output, devices, device, &driver, index);
        SetupDiDestroyDriverInfoList(devices, device, SPDIT_COMPATDRIVER);
    }
    if (index == 0) {
        PrintIndent(1);
        AppendMessageTo(output, MSG_DRIVERNODES_NONE);
    }
}

// Device selection: the device arguments of a command, their wildcard patterns, the walk over
// the devices they select, and the helpers the commands use on each device (property readers,
// owned ID lists, the lines printed to standard output).
#pragma once

#include "engine.h"

#include <cfgmgr32.h>
#include <setupapi.h>

// One pattern argument. `Text` points into the argument.
struct DevicePattern {
    LPCWSTR Text;
    LPCWSTR Wildcard; // the first '*' in Text, or null
    bool IsInstanceId;
};

// A command's per-device work: 0 goes on, any other result stops the walk with it.
typedef int (*DeviceCallback)(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD index,
                              void *context);

int ForEachMatchingDevice(LPCWSTR baseName, LPCWSTR machine, DWORD flags, int argc, LPCWSTR argv[],
                          DeviceCallback callback, void *context);

DevicePattern ParseDevicePattern(LPCWSTR argument);
bool MatchPattern(LPCWSTR id, const DevicePattern &pattern);

// A list of strings with one owner: list[-1] holds the multi-string block the strings live in,
// a null slot ends the list. Null stands for no list.
typedef LPWSTR *IdList;
bool MatchAnyId(IdList ids, const DevicePattern &pattern);
// Takes ownership of `block` (a multi-string ended by an empty string) on success only.
IdList BuildIdList(LPWSTR block);
IdList CopyIdList(IdList ids); // an empty list for null
// A new list of these strings, in this order.
IdList BuildIdListFrom(const LPCWSTR *strings, int count);
void FreeIdList(IdList ids);
void PrintIdList(IdList ids, int level);
// The number of strings in the list (0 for none).
int IdListCount(IdList ids);

// Standard output, formatted as the wide printf family formats.
void PrintOut(LPCWSTR format, ...);
// The text on standard output: on the console when it is one, otherwise (a file or a pipe) as
// UTF-16LE with "\r\n" line ends.
void WriteStandardOutput(LPCWSTR text);
void PrintIndent(int level);
bool PrintDeviceLine(HDEVINFO devices, PSP_DEVINFO_DATA device, LPCWSTR text);
bool PrintDeviceSummary(HDEVINFO devices, PSP_DEVINFO_DATA device);

// The device's instance ID (up to MAX_DEVICE_ID_LEN characters) through the configuration
// manager on the set's machine; false when it cannot be read.
// The buffer has room for a terminator after the longest ID, which is always written.
typedef WCHAR InstanceIdText[MAX_DEVICE_ID_LEN + 1];
bool ReadInstanceId(HDEVINFO devices, PSP_DEVINFO_DATA device, InstanceIdText &id);

// Property readers; the caller frees a text with delete[] and a list with FreeIdList. Null when
// the device has no such property (or it could not be read).
LPWSTR ReadDeviceText(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property);
IdList ReadDeviceIdList(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property);
IdList ReadRegistryIdList(HKEY key, LPCWSTR valueName);

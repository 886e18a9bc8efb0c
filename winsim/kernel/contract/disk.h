// Kernel contract. Included by the I/O manager and Plug and Play, and above by the Win32 layer
// (files, paths, modules), SetupAPI (INF and driver files) and the machine (its sandbox): one
// mapping of Windows paths to the host for all of them.
//
// The simulated disk: Windows paths on drive C: live in a sandbox folder on the host. Names are
// matched without case, as Windows matches them.
#pragma once

#include <filesystem>
#include <string>

namespace winsim::disk {

// The sandbox folder of the disk; C:\ is its subfolder "C" (empty: no machine is running).
void SetRoot(const std::filesystem::path &root);
std::filesystem::path Root();

// The host path of a Windows path: "C:\x", "\??\C:\x", "\SystemRoot\x" and paths relative to
// the system root ("System32\drivers\x.sys", as service image paths are written). Existing
// components are found whatever their case. Empty when the path is not on the disk.
std::filesystem::path HostPath(const std::u16string &windowsPath);

} // namespace winsim::disk

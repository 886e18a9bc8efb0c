// Why the bus refused a request, as far as the simulator can tell: the bus only answers a
// status, so the reasons are the rules it applies, held against the request sent and the ports
// the simulator plugged in (`plugged`) or took out without Plug and Play having removed them
// yet (`leaving`, with how they left: "unplugged", "ejected").
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace wrensim {

// A plug-in of `ids` (a multi-string of `listLength` characters, NULs included) as `serial`.
std::vector<std::string> PlugInRefusal(uint32_t serial, const std::vector<std::u16string> &ids,
                                       size_t listLength, const std::set<uint32_t> &plugged,
                                       const std::map<uint32_t, std::string> &leaving);

// An unplug or eject of `serial` (0: every port) that failed with `status`.
std::vector<std::string> SelectionRefusal(uint32_t serial, NTSTATUS status,
                                          const std::set<uint32_t> &plugged,
                                          const std::map<uint32_t, std::string> &leaving);

} // namespace wrensim

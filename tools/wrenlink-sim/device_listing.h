// The `devices` listing of the simulated PC.
#pragma once

#include <machine/machine.h>

#include <optional>
#include <string>
#include <vector>

namespace wrensim {

// One line a device node, indented under its parent, in columns that fit the screen: GUIDs
// shortened, a name too wide for its column on a line of its own, a state with no room left
// on the next line; then a legend for the shortened GUIDs and the problems shown.
// A port's COM name follows its description.
void PrintDeviceTree(const std::vector<winsim::DeviceNodeInfo> &devices);

// The COM name the ports' installer or the port's driver gave the device (its parameters'
// PortName); nothing for a device that is not a port or has not been named yet.
std::optional<std::string> ComNameOf(const std::u16string &instanceId);

} // namespace wrensim

// The `devices` listing of the simulated PC.
#pragma once

#include <machine/machine.h>

#include <vector>

namespace wrensim {

// One line a device node, indented under its parent, in columns that fit the screen: GUIDs
// shortened, a name too wide for its column on a line of its own, a state with no room left
// on the next line; then a legend for the shortened GUIDs and the problems shown.
void PrintDeviceTree(const std::vector<winsim::DeviceNodeInfo> &devices);

} // namespace wrensim

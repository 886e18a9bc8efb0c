// The kernel's registry services: keys and values through handles, the device and driver keys
// Plug and Play keeps, and the runtime library's registry helpers. Included by wdm.h.
#pragma once

// The report sections of the device commands, printed under each device line.
#pragma once

#include "selection.h"

enum : DWORD {
    SectionBitName = 0x01,
    SectionBitStatus = 0x02,
    SectionBitResources = 0x04,
    SectionBitDriverFiles = 0x08,
    SectionBitHardwareIds = 0x10,
    SectionBitDriverNodes = 0x20,
    SectionBitClass = 0x40,
    SectionBitStack = 0x80,
};

// Prints the sections `sections` asks for, in the order name, class, status, resources, stack,
// hardware IDs. The driver files and driver nodes sections come with the driver lists, and with
// them the two commands that ask for them.
void PrintSections(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD sections);

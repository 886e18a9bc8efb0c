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

// Prints the sections `sections` asks for, their messages into output, in the order name, class,
// status, resources, driver files, stack, hardware IDs, driver nodes.
void PrintSections(const OutputBufferRecord &output, HDEVINFO devices, PSP_DEVINFO_DATA device,
                   DWORD sections);

// The sections about the device's drivers (driver_sections.cpp).
void SectionDriverFiles(const OutputBufferRecord &output, HDEVINFO devices,
                        PSP_DEVINFO_DATA device);
void SectionDriverNodes(const OutputBufferRecord &output, HDEVINFO devices,
                        PSP_DEVINFO_DATA device);

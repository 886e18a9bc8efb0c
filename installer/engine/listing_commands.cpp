// The device listing walk and its members: find and findall, which list the devices their
// arguments select, and the commands that report on each device in sections.
#include "commands.h"
#include "report.h"

#include "EngineMessages.h"

namespace {

struct ListingContext {
    DWORD Count;
    DWORD Sections; // the report sections asked for; none for find and findall
    const OutputBufferRecord *Output;
};

int ListDevice(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD /*index*/, void *context) {
    auto *listing = static_cast<ListingContext *>(context);
    if (listing->Sections == 0) {
        // Listed and counted even when its ID cannot be read.
        PrintDeviceSummary(devices, device);
    } else {
        // A device that cannot be named is not reported on.
        if (!PrintDeviceLine(devices, device, nullptr))
            return 0;
        PrintSections(*listing->Output, devices, device, listing->Sections);
    }
    ++listing->Count;
    return 0;
}

// The shared shape of the device commands: list the selected devices, then say how many.
int ListDevices(const OutputBufferRecord &output, LPCWSTR baseName, LPCWSTR machine, int argc,
                LPCWSTR argv[], DWORD flags, DWORD sections, int noneResult) {
    if (argc < 1)
        return ResultUsage;
    ListingContext listing = {0, sections, &output};
    int result = ForEachMatchingDevice(baseName, machine, flags, argc, argv, ListDevice, &listing);
    if (result != ResultOk)
        return result;
    if (listing.Count == 0) {
        AppendMessageTo(output, machine != nullptr ? MSG_FIND_NONE_REMOTE : MSG_FIND_NONE, machine);
        return noneResult;
    }
    AppendMessageTo(output, machine != nullptr ? MSG_FIND_COUNT_REMOTE : MSG_FIND_COUNT,
                    listing.Count, machine);
    return ResultOk;
}

} // namespace

int CmdFind(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return ListDevices(OutputBuffer, baseName, machine, argc, argv, DIGCF_PRESENT, 0,
                       ResultNotFound);
}

int CmdFindAll(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return ListDevices(OutputBuffer, baseName, machine, argc, argv, 0, 0, ResultOk);
}

int CmdStatus(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return ListDevices(OutputBuffer, baseName, machine, argc, argv, DIGCF_PRESENT,
                       SectionBitName | SectionBitStatus, ResultOk);
}

int CmdResources(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return ListDevices(OutputBuffer, baseName, machine, argc, argv, DIGCF_PRESENT,
                       SectionBitName | SectionBitResources, ResultOk);
}

int CmdDriverFiles(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return ListDevices(OutputBuffer, baseName, machine, argc, argv, DIGCF_PRESENT,
                       SectionBitName | SectionBitDriverFiles, ResultOk);
}

int CmdDriverNodes(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return ListDevices(OutputBuffer, baseName, machine, argc, argv, DIGCF_PRESENT,
                       SectionBitName | SectionBitDriverNodes, ResultOk);
}

int CmdHwIds(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return ListDevices(OutputBuffer, baseName, machine, argc, argv, DIGCF_PRESENT,
                       SectionBitName | SectionBitHardwareIds, ResultOk);
}

int CmdStack(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return ListDevices(OutputBuffer, baseName, machine, argc, argv, DIGCF_PRESENT,
                       SectionBitName | SectionBitClass | SectionBitStack, ResultOk);
}

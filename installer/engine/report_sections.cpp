// The report sections the device commands print under each device line: name, class, status,
// resources, stack and hardware IDs; the driver sections are in driver_sections.cpp. Each prints
// what it can read and stays silent, or says the thing is absent, when it cannot.
#include "report.h"

#include "EngineMessages.h"

#include <initializer_list>
#include <new>

namespace {

// The set's machine: its configuration manager handle and its name (null for this computer).
struct SetMachine {
    // Belongs to the device information set, so nothing here closes it and it must not outlive the
    // set. It is null for a set on this computer, which the CM_..._Ex calls take as the local
    // machine.
    HMACHINE Handle;
    // An array, so this computer shows as an empty string; SectionStack turns that into a null
    // pointer for the setup call.
    WCHAR Name[SP_MAX_MACHINENAME_LENGTH];
};

bool ReadSetMachine(HDEVINFO devices, SetMachine *machine) {
    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    detail.cbSize = sizeof detail;
    if (!SetupDiGetDeviceInfoListDetailW(devices, &detail))
        return false;
    machine->Handle = detail.RemoteMachineHandle;
    CopyMemory(machine->Name, detail.RemoteMachineName, sizeof machine->Name);
    return true;
}

bool ReadStatus(HDEVINFO devices, PSP_DEVINFO_DATA device, ULONG *status, ULONG *problem) {
    SetMachine machine;
    // The order of the two calls matters: the handle must be filled in before the status call uses
    // it. The outputs mean something only when this returns true.
    return ReadSetMachine(devices, &machine) &&
           CM_Get_DevNode_Status_Ex(status, problem, device->DevInst, 0, machine.Handle) ==
               CR_SUCCESS;
}

void SectionName(const OutputBufferRecord &output, HDEVINFO devices, PSP_DEVINFO_DATA device) {
    LPWSTR name = ReadDeviceText(devices, device, SPDRP_FRIENDLYNAME);
    if (name == nullptr)
        name = ReadDeviceText(devices, device, SPDRP_DEVICEDESC);
    if (name == nullptr)
        return;
    PrintIndent(1);
    AppendMessageTo(output, MSG_NAME, name);
    delete[] name;
}

void SectionClass(const OutputBufferRecord &output, HDEVINFO devices, PSP_DEVINFO_DATA device) {
    PrintIndent(1);
    LPWSTR name = ReadDeviceText(devices, device, SPDRP_CLASS);
    LPWSTR guid = ReadDeviceText(devices, device, SPDRP_CLASSGUID);
    if (name != nullptr || guid != nullptr)
        AppendMessageTo(output, MSG_CLASS, guid != nullptr ? guid : L"{}",
                        name != nullptr ? name : L"(?)");
    else
        AppendMessageTo(output, MSG_CLASS_UNKNOWN);
    delete[] name;
    delete[] guid;
}

void SectionStatus(const OutputBufferRecord &output, HDEVINFO devices, PSP_DEVINFO_DATA device) {
    ULONG status = 0, problem = 0;
    if (!ReadStatus(devices, device, &status, &problem))
        return;
    bool said = false;
    if (status & DN_HAS_PROBLEM) {
        PrintIndent(1);
        if (problem == CM_PROB_DISABLED) {
            AppendMessageTo(output, MSG_STATUS_DISABLED);
            return;
        }
        AppendMessageTo(output, MSG_STATUS_PROBLEM, static_cast<DWORD>(problem));
        said = true;
    }
    if (status & DN_PRIVATE_PROBLEM) {
        PrintIndent(1);
        AppendMessageTo(output, MSG_STATUS_PRIVATE_PROBLEM);
        said = true;
    }
    if (status & DN_STARTED) {
        PrintIndent(1);
        AppendMessageTo(output, MSG_STATUS_STARTED);
    } else if (!said) {
        PrintIndent(1);
        AppendMessageTo(output, MSG_STATUS_NOT_STARTED);
    }
}

// Prints one resource descriptor's line; one whose data cannot be read is skipped.
void PrintDescriptor(RES_DES des, RESOURCEID type, HMACHINE machine) {
    ULONG size = 0;
    if (CM_Get_Res_Des_Data_Size_Ex(&size, des, 0, machine) != CR_SUCCESS || size == 0)
        return;
    BYTE *data = new (std::nothrow) BYTE[size];
    if (data == nullptr)
        return;
    if (CM_Get_Res_Des_Data_Ex(des, data, size, 0, machine) == CR_SUCCESS) {
        // The size is tested before the cast because the buffer is only as long as the reported
        // size.
        if (type == ResType_Mem && size >= sizeof(MEM_DES)) {
            auto *mem = reinterpret_cast<PMEM_DES>(data);
            // The end is inclusive, so the length is end - base + 1 and an empty range gives 0:
            // base 0x1000 with end 0x0fff is skipped, while base 0x1000 with end 0x1fff prints as
            // 00001000-00001fff.
            if (mem->MD_Alloc_End - mem->MD_Alloc_Base + 1 != 0) {
                PrintIndent(2);
                PrintOut(L"MEM : %08I64x-%08I64x\n", mem->MD_Alloc_Base, mem->MD_Alloc_End);
            }
        } else if (type == ResType_IO && size >= sizeof(IO_DES)) {
            auto *io = reinterpret_cast<PIO_DES>(data);
            if (io->IOD_Alloc_End - io->IOD_Alloc_Base + 1 != 0) {
                PrintIndent(2);
                PrintOut(L"IO  : %04I64x-%04I64x\n", io->IOD_Alloc_Base, io->IOD_Alloc_End);
            }
        } else if (type == ResType_DMA && size >= sizeof(DMA_DES)) {
            PrintIndent(2);
            PrintOut(L"DMA : %u\n", reinterpret_cast<PDMA_DES>(data)->DD_Alloc_Chan);
        } else if (type == ResType_IRQ && size >= sizeof(IRQ_DES)) {
            PrintIndent(2);
            PrintOut(L"IRQ : %u\n", reinterpret_cast<PIRQ_DES>(data)->IRQD_Alloc_Num);
        }
    }
    delete[] data;
}

void SectionResources(const OutputBufferRecord &output, HDEVINFO devices, PSP_DEVINFO_DATA device) {
    SetMachine machine;
    ULONG status = 0, problem = 0;
    if (!ReadSetMachine(devices, &machine) ||
        CM_Get_DevNode_Status_Ex(&status, &problem, device->DevInst, 0, machine.Handle) !=
            CR_SUCCESS)
        return;
    bool started = (status & DN_STARTED) != 0;
    bool troubled = (status & DN_HAS_PROBLEM) != 0;
    LOG_CONF conf = 0;
    bool found = (!troubled && CM_Get_First_Log_Conf_Ex(&conf, device->DevInst, ALLOC_LOG_CONF,
                                                        machine.Handle) == CR_SUCCESS) ||
                 CM_Get_First_Log_Conf_Ex(&conf, device->DevInst, FORCED_LOG_CONF,
                                          machine.Handle) == CR_SUCCESS ||
                 (!(troubled && problem == CM_PROB_HARDWARE_DISABLED) &&
                  CM_Get_First_Log_Conf_Ex(&conf, device->DevInst, BOOT_LOG_CONF, machine.Handle) ==
                      CR_SUCCESS);
    PrintIndent(1);
    if (!found) {
        AppendMessageTo(output, started ? MSG_RESOURCES_NONE_STARTED : MSG_RESOURCES_NONE);
        return;
    }
    AppendMessageTo(output, started ? MSG_RESOURCES_STARTED : MSG_RESOURCES_RESERVED);
    for (RESOURCEID type : {ResType_Mem, ResType_IO, ResType_DMA, ResType_IRQ}) {
        RES_DES des = 0;
        RES_DES from = conf;
        while (CM_Get_Next_Res_Des_Ex(&des, from, type, nullptr, 0, machine.Handle) == CR_SUCCESS) {
            PrintDescriptor(des, type, machine.Handle);
            if (from != conf)
                CM_Free_Res_Des_Handle(from);
            from = des;
        }
        if (from != conf)
            CM_Free_Res_Des_Handle(from);
    }
    CM_Free_Log_Conf_Handle(conf);
}

// A header and its list at indent 2, when the list has entries.
void PrintListed(const OutputBufferRecord &output, DWORD header, IdList ids) {
    if (IdListCount(ids) == 0)
        return;
    PrintIndent(1);
    AppendMessageTo(output, header);
    PrintIdList(ids, 2);
}

void SectionStack(const OutputBufferRecord &output, HDEVINFO devices, PSP_DEVINFO_DATA device) {
    SetMachine machine;
    if (!ReadSetMachine(devices, &machine))
        return;
    HKEY classKey =
        SetupDiOpenClassRegKeyExW(&device->ClassGuid, KEY_READ, DIOCR_INSTALLER,
                                  machine.Name[0] != L'\0' ? machine.Name : nullptr, nullptr);
    bool haveClass = classKey != INVALID_HANDLE_VALUE;
    IdList classUpper = haveClass ? ReadRegistryIdList(classKey, L"UpperFilters") : nullptr;
    IdList classLower = haveClass ? ReadRegistryIdList(classKey, L"LowerFilters") : nullptr;
    if (haveClass)
        RegCloseKey(classKey);
    IdList upper = ReadDeviceIdList(devices, device, SPDRP_UPPERFILTERS);
    IdList lower = ReadDeviceIdList(devices, device, SPDRP_LOWERFILTERS);
    LPWSTR service = ReadDeviceText(devices, device, SPDRP_SERVICE);

    PrintListed(output, MSG_STACK_CLASS_UPPER, classUpper);
    PrintListed(output, MSG_STACK_UPPER, upper);
    PrintIndent(1);
    AppendMessageTo(output, MSG_STACK_SERVICE);
    PrintIndent(2);
    if (service != nullptr)
        PrintOut(L"%s\n", service);
    else
        AppendMessageTo(output, MSG_STACK_NO_SERVICE);
    PrintListed(output, MSG_STACK_CLASS_LOWER, classLower);
    PrintListed(output, MSG_STACK_LOWER, lower);

    delete[] service;
    FreeIdList(classUpper);
    FreeIdList(classLower);
    FreeIdList(upper);
    FreeIdList(lower);
}

void SectionHardwareIds(const OutputBufferRecord &output, HDEVINFO devices,
                        PSP_DEVINFO_DATA device) {
    IdList hardware = ReadDeviceIdList(devices, device, SPDRP_HARDWAREID);
    IdList compatible = ReadDeviceIdList(devices, device, SPDRP_COMPATIBLEIDS);
    PrintListed(output, MSG_HWIDS_HARDWARE, hardware);
    PrintListed(output, MSG_HWIDS_COMPATIBLE, compatible);
    if (IdListCount(hardware) == 0 && IdListCount(compatible) == 0) {
        PrintIndent(1);
        AppendMessageTo(output, MSG_HWIDS_NONE);
    }
    FreeIdList(hardware);
    FreeIdList(compatible);
}

} // namespace

void PrintSections(const OutputBufferRecord &output, HDEVINFO devices, PSP_DEVINFO_DATA device,
                   DWORD sections) {
    if (sections & SectionBitName)
        SectionName(output, devices, device);
    if (sections & SectionBitClass)
        SectionClass(output, devices, device);
    if (sections & SectionBitStatus)
        SectionStatus(output, devices, device);
    if (sections & SectionBitResources)
        SectionResources(output, devices, device);
    if (sections & SectionBitDriverFiles)
        SectionDriverFiles(output, devices, device);
    if (sections & SectionBitStack)
        SectionStack(output, devices, device);
    if (sections & SectionBitHardwareIds)
        SectionHardwareIds(output, devices, device);
    if (sections & SectionBitDriverNodes)
        SectionDriverNodes(output, devices, device);
}

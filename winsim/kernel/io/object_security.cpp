// Handles to objects a driver holds a pointer to, and the security of device objects set
// through a handle, as secure device creation does after IoCreateDevice.
#include <kernel/contract/device.h>
#include <kernel/contract/token.h>

#include <winsim/departures.h>
#include <ntifs.h>

using namespace winsim::io;

namespace {

// A handle for the caller: a kernel handle when asked for, else one of the program whose
// context the call runs in.
HANDLE InsertHandle(PVOID object, ULONG attributes, ACCESS_MASK granted, const char *routine) {
    OBJECT_ATTRIBUTES asked{};
    asked.Length = sizeof asked;
    asked.Attributes = attributes;
    winsim::ke::RequireKernelHandle(&asked, routine);
    return winsim::ke::ObInsertHandle(object, granted, (attributes & OBJ_KERNEL_HANDLE) != 0);
}

} // namespace

extern "C" {

NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes,
                               PACCESS_STATE PassedAccessState, ACCESS_MASK DesiredAccess,
                               POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                               PHANDLE Handle) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ObOpenObjectByPointer");
    *Handle = nullptr;
    if (PassedAccessState != nullptr)
        winsim::Unmodelled("ObOpenObjectByPointer", "an access state passed in",
                           __builtin_return_address(0));
    POBJECT_TYPE type = winsim::ke::ObTypeOf(Object);
    if (ObjectType != nullptr && type != ObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Only device objects carry security here; other objects let everyone in.
    ACCESS_MASK granted = winsim::se::MapGeneric(DesiredAccess, winsim::se::kFileGenericMapping);
    if (AccessMode == UserMode && type == DeviceObjectType) {
        std::lock_guard guard(DatabaseLock());
        NTSTATUS status = winsim::se::AccessCheck(
            RecordOf(static_cast<PDEVICE_OBJECT>(Object))->Security, winsim::se::CurrentToken(),
            DesiredAccess, winsim::se::kFileGenericMapping, &granted);
        if (!NT_SUCCESS(status))
            return status;
    }
    *Handle = InsertHandle(Object, HandleAttributes, granted, "ObOpenObjectByPointer");
    return STATUS_SUCCESS;
}

// A kernel-mode call: the handle's granted access is not checked, as for any Zw routine.
NTSTATUS ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR SecurityDescriptor) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetSecurityObject");
    constexpr SECURITY_INFORMATION kSettable =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (SecurityInformation & ~kSettable)
        winsim::Unmodelled("ZwSetSecurityObject",
                           "security information other than owner, "
                           "group and DACL",
                           __builtin_return_address(0));
    // The handle first, then the descriptor, as Windows reports them.
    PVOID object;
    NTSTATUS status = ObReferenceObjectByHandle(Handle, 0, nullptr, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    if (!winsim::se::ValidDescriptor(SecurityDescriptor)) {
        ObDereferenceObject(object);
        return STATUS_INVALID_SECURITY_DESCR;
    }
    if (winsim::ke::ObTypeOf(object) != DeviceObjectType) {
        winsim::Unmodelled("ZwSetSecurityObject", "security of an object other than a device",
                           __builtin_return_address(0));
        ObDereferenceObject(object);
        return STATUS_NOT_IMPLEMENTED;
    }
    auto *device = static_cast<PDEVICE_OBJECT>(object);
    winsim::se::DescriptorParts given = winsim::se::PartsOf(SecurityDescriptor);
    PVOID replaced = nullptr;
    {
        std::lock_guard guard(DatabaseLock());
        _DEVOBJ_EXTENSION *record = RecordOf(device);
        winsim::se::DescriptorParts parts;
        if (record->Security != nullptr)
            parts = winsim::se::PartsOf(record->Security);
        // The parts not named stay as they were, with their flags.
        constexpr SECURITY_DESCRIPTOR_CONTROL kDaclFlags =
            SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
        if (SecurityInformation & OWNER_SECURITY_INFORMATION) {
            parts.Owner = given.Owner;
            parts.Control =
                (parts.Control & ~SE_OWNER_DEFAULTED) | (given.Control & SE_OWNER_DEFAULTED);
        }
        if (SecurityInformation & GROUP_SECURITY_INFORMATION) {
            parts.Group = given.Group;
            parts.Control =
                (parts.Control & ~SE_GROUP_DEFAULTED) | (given.Control & SE_GROUP_DEFAULTED);
        }
        if (SecurityInformation & DACL_SECURITY_INFORMATION) {
            parts.Dacl = given.Dacl;
            parts.Control = (parts.Control & ~kDaclFlags) | (given.Control & kDaclFlags);
        }
        parts.Control &= ~SE_SELF_RELATIVE;
        status = winsim::se::SelfRelativeFromParts(parts, &replaced);
        if (NT_SUCCESS(status))
            std::swap(record->Security, replaced);
    }
    if (replaced != nullptr)
        ExFreePool(replaced);
    ObDereferenceObject(object);
    return status;
}

} // extern "C"

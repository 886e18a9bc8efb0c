// Completion of the driver's requests, which every part of the driver uses.
#pragma once

#include <ntddk.h>

extern "C" {

// Completes a request with no priority boost and returns its status.
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
// The same, leaving the byte count as it is (Plug and Play answers a lower driver or an upper
// filter may have put there).
NTSTATUS CompleteRequestKeepInformation(PIRP Irp, NTSTATUS Status);

} // extern "C"

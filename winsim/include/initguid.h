// Programs include this before the headers whose GUIDs they use, so that the GUIDs get storage.
// Ours are constants in every translation unit already (DEFINE_GUID in <ntdef.h>).
#pragma once

#include <ntdef.h>

// The resources of an image, as winsim_rc generates them from the image's .rc and .mc files and
// as the resource calls read them. Each image (the program, or a library loaded from the disk)
// exports its table under the name WinsimResources; the data are in Windows' binary resource
// formats.
#pragma once

#include <stdint.h>

#define WINSIM_RESOURCE_TABLE_VERSION 1

typedef struct WinsimResource {
    const char16_t *TypeName; // null: the type is the ordinal TypeId
    const char16_t *Name;     // null: the name is the ordinal NameId; names are upper case
    uint16_t TypeId;
    uint16_t NameId;
    uint16_t Language;
    uint32_t Size;
    const unsigned char *Data; // 8-byte aligned
} WinsimResource;

typedef struct WinsimResourceTable {
    uint32_t Version; // WINSIM_RESOURCE_TABLE_VERSION
    uint32_t Count;
    const WinsimResource *Entries;
} WinsimResourceTable;

#ifdef __cplusplus
extern "C" {
#endif
// Defined by the generated source linked into an image.
extern __attribute__((visibility("default"))) const WinsimResourceTable WinsimResources;
#ifdef __cplusplus
}
#endif

#define WINSIM_RESOURCE_SYMBOL "WinsimResources"

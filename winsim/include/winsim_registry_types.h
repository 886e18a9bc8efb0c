// Registry value types, key rights, key options and dispositions: the same numbers for drivers
// (wdm.h) and programs (winreg.h).
#pragma once

#ifndef WINSIM_REGISTRY_TYPES_DEFINED
#define WINSIM_REGISTRY_TYPES_DEFINED

// Gives numbers to what the registry calls pass around: the type tag stored with a value, the
// rights asked for on a key, the options for creating one and the outcome. The types and
// dispositions are plain numbers to compare for equality, while the rights and options are bits to
// combine with OR.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_WOW64_RES 0x0300
// Relies on the including header for STANDARD_RIGHTS_READ and SYNCHRONIZE, which this one does not
// define; they are looked up where the macro is used.
#define KEY_READ                                                                                   \
    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) &              \
     (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
// STANDARD_RIGHTS_ALL contains SYNCHRONIZE, so the mask really removes a bit here: 0x1F0000 | 0x3F
// becomes 0xF003F.
#define KEY_ALL_ACCESS                                                                             \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |                 \
      KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &                                     \
     (~SYNCHRONIZE))

#define REG_OPTION_RESERVED 0x00000000L
// Zero, so it cannot be tested with &; a key is non-volatile when REG_OPTION_VOLATILE is absent.
#define REG_OPTION_NON_VOLATILE 0x00000000L // kept across restarts
#define REG_OPTION_VOLATILE 0x00000001L     // gone when the machine restarts
#define REG_OPTION_CREATE_LINK 0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L
#define REG_OPTION_DONT_VIRTUALIZE 0x00000010L
// The accepted bits add up to 0x1F; an option outside this mask is not a legal one.
#define REG_LEGAL_OPTION                                                                           \
    (REG_OPTION_RESERVED | REG_OPTION_NON_VOLATILE | REG_OPTION_VOLATILE |                         \
     REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK |                   \
     REG_OPTION_DONT_VIRTUALIZE)

#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#endif // WINSIM_REGISTRY_TYPES_DEFINED

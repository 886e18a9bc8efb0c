//{{NO_DEPENDENCIES}}
// Identifiers of the test program's resources.
#define IDS_GREETING 101
#define IDS_LONG 102
#define IDS_ESCAPES 103
#define IDI_APP 128
// Sharing 128 with IDI_APP is no clash: resources are looked up by type and id together, and these
// types differ.
#define IDR_MAINMENU 128
#define IDD_SETTINGS 200
#define IDC_NAME 1001
#define IDC_ENABLE 1002
#define IDC_MODE 1003
#define IDC_DETAILS 1004

#ifdef APSTUDIO_INVOKED
#ifndef APSTUDIO_READONLY_SYMBOLS
#define _APS_NEXT_RESOURCE_VALUE 129
#define _APS_NEXT_CONTROL_VALUE 1005
#endif
#endif

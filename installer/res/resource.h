//{{NO_DEPENDENCIES}}
// Identifiers of Setup's resources.

// The about box, the form, and the frame's string, menu and icon.
#define IDD_ABOUTBOX 100
#define IDD_SETUP_FORM 101
#define IDR_MAINFRAME 128

// The form's controls.
#define IDC_INSTALL 1000
#define IDC_UNINSTALL 1001
#define IDC_LOG 1006
#define IDC_UPDATE 1007

// Status texts of the device state commands' lines.
#define IDS_ENABLE_DONE 3000
#define IDS_ENABLE_REBOOT 3001
#define IDS_ENABLE_FAILED 3002
#define IDS_DISABLE_DONE 3003
#define IDS_DISABLE_REBOOT 3004
#define IDS_DISABLE_FAILED 3005
#define IDS_RESTART_DONE 3006
#define IDS_RESTART_REBOOT 3007
#define IDS_RESTART_FAILED 3008
#define IDS_REMOVE_DONE 3009
#define IDS_REMOVE_REBOOT 3010
#define IDS_REMOVE_FAILED 3011

#ifdef APSTUDIO_INVOKED
#ifndef APSTUDIO_READONLY_SYMBOLS
#define _APS_NEXT_RESOURCE_VALUE 129
#define _APS_NEXT_COMMAND_VALUE 32771
#define _APS_NEXT_CONTROL_VALUE 1008
#define _APS_NEXT_SYMED_VALUE 3012
#endif
#endif

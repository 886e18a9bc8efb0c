// Identifiers of the desktop tests' resources.
#define IDD_FORM 200
#define IDR_MENU 300
#define IDI_PICTURE 400
#define IDC_NAME 1001
#define IDC_ENABLE 1002
#define IDC_NOTE 1003
#define IDC_APPLY 1004
#define IDC_LOG 1005
#define ID_FILE_QUIT 40001
#define ID_HELP_ABOUT 40002

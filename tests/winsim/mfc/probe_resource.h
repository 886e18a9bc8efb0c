// Identifiers of the class-library probe's resources.
#define IDR_MAINFRAME 128
#define IDD_PROBE 200
#define IDD_FORM 201
#define IDS_PROMPT 300
#define IDC_NAME 1001
#define IDC_ENABLE 1002
#define IDC_APPLY 1004
#define ID_PROBE_HELLO 40001

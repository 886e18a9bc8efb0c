// The about box: the program's icon, its version and the maker's notice.
#pragma once

#include "resource.h"

#include <afxwin.h>

class CAboutDlg : public CDialog {
public:
    CAboutDlg();
    enum { IDD = IDD_ABOUTBOX };
};

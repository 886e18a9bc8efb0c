// CDialogEx: a dialog as CDialog, with the same modal behaviour (no background or theme
// colours: there is no screen).
#pragma once

#include "afxwin.h"

class CDialogEx : public CDialog {
public:
    explicit CDialogEx(UINT nIDTemplate, CWnd *pParentWnd = nullptr)
        : CDialog(nIDTemplate, pParentWnd) {}
};

// Extensions of the windowing classes: the form view.
#pragma once

#include "afxwin.h"

// A view that is a dialog template's controls inside the frame.
class CFormView : public CView {
    DECLARE_DYNAMIC(CFormView)
public:
    void OnInitialUpdate() override;
    BOOL Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT &rect,
                CWnd *pParentWnd, UINT nID, CCreateContext *pContext) override;
    // Sizes the parent frame to the form; bShrinkOnly: never makes the frame larger.
    void ResizeParentToFit(BOOL bShrinkOnly = TRUE);

protected:
    explicit CFormView(UINT nIDTemplate);
    UINT m_nIDHelp;  // the form's template
    SIZE m_sizeForm; // the form's size as made from its template, in pixels
};

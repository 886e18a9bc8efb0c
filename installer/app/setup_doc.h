// Setup's document: the template needs one; it holds nothing and is never saved.
#pragma once

#include <afxwin.h>

class CSetupDoc : public CDocument {
    DECLARE_DYNCREATE(CSetupDoc)
protected:
    CSetupDoc();

public:
    ~CSetupDoc() override;
    BOOL OnNewDocument() override;
};

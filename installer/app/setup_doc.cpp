/*
 * Leaves new documents to the framework and adds no data.
 */
#include "setup_doc.h"

IMPLEMENT_DYNCREATE(CSetupDoc, CDocument)

CSetupDoc::CSetupDoc() {}

CSetupDoc::~CSetupDoc() {}

BOOL CSetupDoc::OnNewDocument() {
    return CDocument::OnNewDocument();
}

/*
 * Gives objects runtime type information: class records are linked to their base's record, kinship
 * is tested by walking up those links, and objects are created through a function pointer in the
 * record.
 */
#include "afx.h"

const CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), 0xFFFF, nullptr, nullptr};

CObject *CRuntimeClass::CreateObject() const {
    return m_pfnCreateObject != nullptr ? m_pfnCreateObject() : nullptr;
}

// Records are compared by address, and a class counts as derived from itself.
BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass *pBaseClass) const {
    for (const CRuntimeClass *pClass = this; pClass != nullptr; pClass = pClass->m_pBaseClass)
        if (pClass == pBaseClass)
            return TRUE;
    return FALSE;
}

CRuntimeClass *CObject::GetRuntimeClass() const {
    return RUNTIME_CLASS(CObject);
}

BOOL CObject::IsKindOf(const CRuntimeClass *pClass) const {
    return GetRuntimeClass()->IsDerivedFrom(pClass);
}

void AFXAPI AfxThrowNotSupportedException() {
    throw new CNotSupportedException;
}

// The class library's root: CObject and the runtime-class record it reports. Written against
// the Win32 calls only, so that the same header serves a build for Windows.
#pragma once

#include <windows.h>

// What a class reports about itself at run time: its name, its size and the class it derives
// from (null for the root).
struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;
    CRuntimeClass *m_pBaseClass;

    BOOL IsDerivedFrom(const CRuntimeClass *pBaseClass) const;
};

#define RUNTIME_CLASS(class_name) (const_cast<CRuntimeClass *>(&class_name::class##class_name))

class CObject {
public:
    virtual ~CObject() = default;

    // A class without a runtime-class declaration of its own reports the nearest one above it.
    virtual CRuntimeClass *GetRuntimeClass() const;
    BOOL IsKindOf(const CRuntimeClass *pClass) const;

    static const CRuntimeClass classCObject;

protected:
    CObject() = default;

private:
    // Objects are not copied implicitly, as in the class library.
    CObject(const CObject &) = delete;
    CObject &operator=(const CObject &) = delete;
};

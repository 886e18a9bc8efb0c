// The class library's root: CObject, the runtime-class record it reports and dynamic creation,
// and the string class. Written against the Win32 calls only, so that the same header serves a
// build for Windows.
#pragma once

#include <windows.h>

#include "afxstr.h"

#define AFXAPI

class CObject;

// What a class reports about itself at run time: its name, its size, the class it derives from
// (null for the root) and, for a dynamically creatable class, how to make one.
struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;
    CObject *(PASCAL *m_pfnCreateObject)();
    CRuntimeClass *m_pBaseClass;

    // A new object of the class; null for a class that is not dynamically creatable.
    CObject *CreateObject() const;
    BOOL IsDerivedFrom(const CRuntimeClass *pBaseClass) const;
};

#define RUNTIME_CLASS(class_name) (const_cast<CRuntimeClass *>(&class_name::class##class_name))

#define DECLARE_DYNAMIC(class_name)                                                                \
public:                                                                                            \
    static const CRuntimeClass class##class_name;                                                  \
    CRuntimeClass *GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name)                                                              \
    DECLARE_DYNAMIC(class_name)                                                                    \
    static CObject *PASCAL CreateObject();

#define IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, wSchema, pfnNew)                       \
    const CRuntimeClass class_name::class##class_name = {#class_name, sizeof(class_name), wSchema, \
                                                         pfnNew, RUNTIME_CLASS(base_class_name)};  \
    CRuntimeClass *class_name::GetRuntimeClass() const {                                           \
        return RUNTIME_CLASS(class_name);                                                          \
    }

#define IMPLEMENT_DYNAMIC(class_name, base_class_name)                                             \
    IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, 0xFFFF, nullptr)

#define IMPLEMENT_DYNCREATE(class_name, base_class_name)                                           \
    CObject *PASCAL class_name::CreateObject() {                                                   \
        return new class_name;                                                                     \
    }                                                                                              \
    IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, 0xFFFF, class_name::CreateObject)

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

// Exceptions the library raises, thrown as pointers; the catcher calls Delete.
class CException : public CObject {
public:
    void Delete() { delete this; }
};

class CResourceException : public CException {};

class CNotSupportedException : public CException {};

[[noreturn]] void AFXAPI AfxThrowNotSupportedException();

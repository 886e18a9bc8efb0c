// Message-map entries: which handler of a class a message or command reaches. Included by
// <afxwin.h>; a class's map lists these between BEGIN_MESSAGE_MAP and END_MESSAGE_MAP.
#pragma once

#define afx_msg

// How a handler is called: its signature.
enum AfxSig : UINT_PTR {
    // Marks the closing entry that END_MESSAGE_MAP adds, so a real handler's signature must not be
    // 0.
    AfxSig_end = 0,
    AfxSig_vv,   // void ()
    AfxSig_is,   // int (LPCREATESTRUCT)
    AfxSig_bv,   // BOOL ()
    AfxSig_vb,   // void (BOOL)
    // The same C++ type as AfxSig_vv, but a separate value: it marks the WM_COMMAND entries that
    // ON_COMMAND and ON_CONTROL make.
    AfxSigCmd_v, // void (), a command
};

// Win32 sends 0 in the notification code's place when a menu item is chosen, so entries with this
// code match menu commands.
#define CN_COMMAND 0

// The id fills both ends of the range, so the entry covers one command. The cast to WORD matches
// the 16 bits WM_COMMAND has for an id: -1 becomes 0xFFFF, while 0xE100 stays as it is. The
// static_cast accepts only a void () member of a class derived from CCmdTarget, so a handler of
// another type does not compile. The trailing comma lets entries follow each other without
// separators.
#define ON_COMMAND(id, memberFxn)                                                                  \
    {WM_COMMAND,                                                                                   \
     CN_COMMAND,                                                                                   \
     static_cast<WORD>(id),                                                                        \
     static_cast<WORD>(id),                                                                        \
     AfxSigCmd_v,                                                                                  \
     static_cast<AFX_PMSG>(memberFxn)},

// Differs from ON_COMMAND only in the notification code, so one control can have a separate
// handler for each code.
#define ON_CONTROL(wNotifyCode, id, memberFxn)                                                     \
    {WM_COMMAND,  static_cast<WORD>(wNotifyCode),  static_cast<WORD>(id), static_cast<WORD>(id),   \
     AfxSigCmd_v, static_cast<AFX_PMSG>(memberFxn)},

// BN_CLICKED is 0 in Win32, the same as CN_COMMAND, so this makes the same entry as ON_COMMAND for
// the same id and handler.
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)

// ThisClass is the alias BEGIN_MESSAGE_MAP declares, so this works only inside a map. The inner
// static_cast checks the handler's type and needs a class derived from CWnd; only then does
// AfxMsgCast hide that type, leaving AfxSig_is as the record of it. The signature and the cast
// must therefore change together. The handler returns int because in Win32 a result of -1 from
// WM_CREATE makes the creation fail.
#define ON_WM_CREATE()                                                                             \
    {WM_CREATE,                                                                                    \
     0,                                                                                            \
     0,                                                                                            \
     0,                                                                                            \
     AfxSig_is,                                                                                    \
     AfxMsgCast<AFX_PMSG>(static_cast<int (CWnd::*)(LPCREATESTRUCT)>(&ThisClass::OnCreate))},

// Code and ids are 0 because only WM_COMMAND entries are told apart by them.
#define ON_WM_CLOSE()                                                                              \
    {                                                                                              \
        WM_CLOSE,  0,                                                                              \
        0,         0,                                                                              \
        AfxSig_vv, AfxMsgCast<AFX_PMSG>(static_cast<void (CWnd::*)()>(&ThisClass::OnClose))},

#define ON_WM_DESTROY()                                                                            \
    {WM_DESTROY, 0,                                                                                \
     0,          0,                                                                                \
     AfxSig_vv,  AfxMsgCast<AFX_PMSG>(static_cast<void (CWnd::*)()>(&ThisClass::OnDestroy))},

// The BOOL result is the answer to the system: in Win32, FALSE objects to ending the session.
#define ON_WM_QUERYENDSESSION()                                                                    \
    {WM_QUERYENDSESSION,                                                                           \
     0,                                                                                            \
     0,                                                                                            \
     0,                                                                                            \
     AfxSig_bv,                                                                                    \
     AfxMsgCast<AFX_PMSG>(static_cast<BOOL (CWnd::*)()>(&ThisClass::OnQueryEndSession))},

// The handler's BOOL tells whether the session is really ending, since Win32 also sends this
// message after a refusal.
#define ON_WM_ENDSESSION()                                                                         \
    {WM_ENDSESSION,                                                                                \
     0,                                                                                            \
     0,                                                                                            \
     0,                                                                                            \
     AfxSig_vb,                                                                                    \
     AfxMsgCast<AFX_PMSG>(static_cast<void (CWnd::*)(BOOL)>(&ThisClass::OnEndSession))},

// What the library's parts share inside it (not for programs).
#pragma once

#include "afxwin.h"

// The next window this thread creates belongs to pWnd; the unhook says whether its first
// message found it.
void AfxHookWindowCreate(CWnd *pWnd);
BOOL AfxUnhookWindowCreate();
// Attaches the window being created to its object; null when none is being created.
CWnd *AfxAttachCreatingWindow(HWND hWnd, WNDPROC pfnSuper);
// Ends the object of a window that is gone without its WM_NCDESTROY.
void AfxEndWindowObject(CWnd *pWnd);
// Ends the temporary objects FromHandle made; the program waits for input next.
void AfxDeleteTemporaryWindows();
// The same for the temporary menu objects of CMenu::FromHandle.
void AfxDeleteTemporaryMenus();
// The library's window classes, registered on first use: plain windows and views, and frames
// (with the icon of resource nIDIcon, 0 for none).
LPCWSTR AfxRegisterDefaultClass();
LPCWSTR AfxRegisterFrameClass(UINT nIDIcon);

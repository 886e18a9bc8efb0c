// Menus: the program's own and the temporary objects of menus it does not own (a window's
// system menu).
#include "afxwin.h"
#include "wnd_map.h"

#include <map>
#include <mutex>

namespace {

// Keeps one temporary object for each menu handle, so repeated FromHandle calls for the same menu
// give the same CMenu until the map is emptied.
struct MenuMaps {
    std::mutex Lock;
    std::map<HMENU, CMenu *> Temporary; // guarded by Lock
    ~MenuMaps() {
        // The image ends: its temporary objects go with it; the menus stay the system's.
        for (auto &[hMenu, pMenu] : Temporary) {
            // ~CMenu destroys the menu it still holds, so the handle is cleared before the delete.
            pMenu->m_hMenu = nullptr;
            delete pMenu;
        }
    }
};

MenuMaps &Maps() {
    static MenuMaps maps;
    return maps;
}

} // namespace

// Moves the map out under the lock and deletes the objects after it is released. Pointers got from
// FromHandle or GetSubMenu are invalid afterwards.
void AfxDeleteTemporaryMenus() {
    std::map<HMENU, CMenu *> temporary;
    {
        std::lock_guard guard(Maps().Lock);
        temporary.swap(Maps().Temporary);
    }
    for (auto &[hMenu, pMenu] : temporary) {
        pMenu->m_hMenu = nullptr;
        delete pMenu;
    }
}

IMPLEMENT_DYNCREATE(CMenu, CObject)

CMenu::CMenu() : m_hMenu(nullptr) {}

CMenu::~CMenu() {
    DestroyMenu();
}

CMenu *PASCAL CMenu::FromHandle(HMENU hMenu) {
    if (hMenu == nullptr)
        return nullptr;
    std::lock_guard guard(Maps().Lock);
    // Indexing adds a null entry for an unknown handle; the reference lets the new object go
    // straight into that entry.
    CMenu *&temporary = Maps().Temporary[hMenu];
    if (temporary == nullptr) {
        temporary = new CMenu;
        temporary->m_hMenu = hMenu;
    }
    return temporary;
}

// The object now owns the menu, and its destructor destroys it. The map is not told, so FromHandle
// on the same handle still makes a separate temporary object.
BOOL CMenu::Attach(HMENU hMenu) {
    if (hMenu == nullptr || m_hMenu != nullptr)
        return FALSE;
    m_hMenu = hMenu;
    return TRUE;
}

// Ownership passes to the caller: the destructor finds no handle and leaves the menu alone.
HMENU CMenu::Detach() {
    HMENU hMenu = m_hMenu;
    m_hMenu = nullptr;
    return hMenu;
}

// A failed load yields null, which Attach turns into FALSE.
BOOL CMenu::LoadMenu(UINT nIDResource) {
    return Attach(::LoadMenuW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource)));
}

BOOL CMenu::DestroyMenu() {
    if (m_hMenu == nullptr)
        return FALSE;
    // Detach empties the object before the menu is destroyed, so a second call returns FALSE.
    return ::DestroyMenu(Detach());
}

BOOL CMenu::DeleteMenu(UINT nPosition, UINT nFlags) {
    return ::DeleteMenu(m_hMenu, nPosition, nFlags);
}

BOOL CMenu::RemoveMenu(UINT nPosition, UINT nFlags) {
    return ::RemoveMenu(m_hMenu, nPosition, nFlags);
}

UINT CMenu::EnableMenuItem(UINT nIDEnableItem, UINT nEnable) {
    return static_cast<UINT>(::EnableMenuItem(m_hMenu, nIDEnableItem, nEnable));
}

UINT CMenu::GetMenuItemCount() const {
    return static_cast<UINT>(::GetMenuItemCount(m_hMenu));
}

UINT CMenu::GetMenuItemID(int nPos) const {
    return ::GetMenuItemID(m_hMenu, nPos);
}

CMenu *CMenu::GetSubMenu(int nPos) const {
    return FromHandle(::GetSubMenu(m_hMenu, nPos));
}

CMenu *CWnd::GetSystemMenu(BOOL bRevert) const {
    return CMenu::FromHandle(::GetSystemMenu(m_hWnd, bRevert));
}

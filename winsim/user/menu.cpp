// Menus: built from a module's MENU resources or by calls, a window's menu bar and its system
// menu.
#include "win32.h"
#include <user/contract/window.h>

#include <cstring>
#include <list>

namespace winsim::user {

namespace {

// Keeps all menus in one list and answers the menu calls from it. A menu handle is the address of
// its list node, which MenuLocked checks against the list before use. Functions ending in Locked
// expect the window lock to be held already, while the Win32 entry points take it themselves.
// Menus enter through resource parsing, the create calls or the system menu copy; destroying one
// only marks it, and ResetMenus frees the nodes. Popups are ordinary menus that an item refers to
// by handle.
struct MenuItem {
    UINT Flags = 0; // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR, MF_POPUP …
    UINT_PTR Id = 0;
    std::u16string Text;
    // Set on MF_POPUP items, whose Id stays 0; they are reached by position, not by command.
    HMENU Popup = nullptr;
};

struct Menu {
    std::vector<MenuItem> Items;
    // A destroyed menu stays in the list, so its address is not given to a new menu and an old
    // handle cannot come to name another one.
    bool Destroyed = false;
};

// A list, since handles are node addresses and must not move as menus are added; a vector would
// relocate them. It is allocated once and not destroyed at exit.
std::list<Menu> &Menus() {
    static auto *menus = new std::list<Menu>; // guarded by the window lock
    return *menus;
}

// Compares addresses without dereferencing the handle, so null, stale or arbitrary values just
// find nothing.
Menu *MenuLocked(HMENU handle) {
    for (Menu &m : Menus())
        if (reinterpret_cast<HMENU>(&m) == handle && !m.Destroyed)
            return &m;
    return nullptr;
}

HMENU NewMenuLocked() {
    Menus().emplace_back();
    return reinterpret_cast<HMENU>(&Menus().back());
}

// The item an identifier or a position names; a command is looked for in the popups too.
MenuItem *ItemLocked(HMENU handle, UINT which, UINT flags, Menu **owner = nullptr,
                     size_t *index = nullptr) {
    // The pointer returned points into the menu's Items vector: it holds only under the lock and
    // until items are added or removed.
    Menu *m = MenuLocked(handle);
    if (m == nullptr)
        return nullptr;
    if (flags & MF_BYPOSITION) {
        if (which >= m->Items.size())
            return nullptr;
        if (owner)
            *owner = m, *index = which;
        return &m->Items[which];
    }
    for (size_t i = 0; i < m->Items.size(); ++i) {
        MenuItem &item = m->Items[i];
        // Popup items are passed over by flag, as their Id of 0 would otherwise match a search for
        // command 0.
        if (!(item.Flags & MF_POPUP) && item.Id == which) {
            if (owner)
                *owner = m, *index = i;
            return &item;
        }
        // The search goes depth first, and owner and index then describe the popup that really
        // holds the item, not the menu asked about.
        if (item.Flags & MF_POPUP)
            if (MenuItem *inner = ItemLocked(item.Popup, which, flags, owner, index))
                return inner;
    }
    return nullptr;
}

void DestroyLocked(HMENU handle) {
    Menu *m = MenuLocked(handle);
    if (m == nullptr)
        return;
    // Marked before its popups are visited: should a popup lead back here, MenuLocked no longer
    // finds this menu and the recursion ends.
    m->Destroyed = true;
    for (MenuItem &item : m->Items)
        if (item.Flags & MF_POPUP)
            DestroyLocked(item.Popup);
}

// A menu template's items up to the one marked MF_END; returns past them.
const BYTE *ParseItems(HMENU into, const BYTE *p, const BYTE *end) {
    for (;;) {
        if (p + 2 > end)
            return end;
        WORD flags;
        std::memcpy(&flags, p, 2);
        p += 2;
        MenuItem item;
        // MF_END only ends the list and is not kept with the item; MF_POPUP is put back below,
        // together with the popup's handle.
        item.Flags = flags & ~(MF_END | MF_POPUP);
        // Popup entries carry no identifier. An ordinary item with the text "Hi" takes 10 bytes: 2
        // of flags, 2 of identifier and 6 of text with its terminator.
        if (!(flags & MF_POPUP)) {
            WORD id;
            std::memcpy(&id, p, 2);
            p += 2;
            item.Id = id;
        }
        const auto *text = reinterpret_cast<const char16_t *>(p);
        size_t length = 0;
        // Stops at the terminator or where the next character would pass the end of the resource.
        while (p + 2 * (length + 1) <= end && text[length] != 0)
            ++length;
        item.Text.assign(text, length);
        p += 2 * (length + 1);
        if (flags & MF_POPUP) {
            item.Flags |= MF_POPUP;
            item.Popup = NewMenuLocked();
            // A popup's items follow its text directly and end with their own MF_END; parsing of
            // this level resumes after them.
            p = ParseItems(item.Popup, p, end);
        } else if (item.Id == 0 && item.Text.empty()) {
            item.Flags |= MF_SEPARATOR;
        }
        MenuLocked(into)->Items.push_back(std::move(item));
        if (flags & MF_END)
            return p;
    }
}

} // namespace

// Makes a new menu at each call and takes the window lock itself. The entries are all enabled;
// GetSystemMenu greys those that do not suit the window.
HMENU CopySystemMenu() {
    // The system menu of a Japanese Windows, its separator known by SC_SEPARATOR.
    static const struct {
        UINT Id;
        const char16_t *Text;
    } kItems[] = {{SC_RESTORE, u"元のサイズに戻す(&R)"}, {SC_MOVE, u"移動(&M)"},
                  {SC_SIZE, u"サイズ変更(&S)"},          {SC_MINIMIZE, u"最小化(&N)"},
                  {SC_MAXIMIZE, u"最大化(&X)"},          {SC_SEPARATOR, nullptr},
                  {SC_CLOSE, u"閉じる(&C)\tAlt+F4"}};
    std::lock_guard guard(WindowLock());
    HMENU menu = NewMenuLocked();
    for (auto &k : kItems) {
        MenuItem item;
        item.Id = k.Id;
        if (k.Text)
            item.Text = k.Text;
        else
            item.Flags = MF_SEPARATOR;
        MenuLocked(menu)->Items.push_back(item);
    }
    return menu;
}

std::vector<MenuItemView> MenuItems(HMENU menu) {
    std::vector<MenuItemView> result;
    // The lock held by the caller.
    Menu *m = MenuLocked(menu);
    // A null or destroyed popup gives an empty list instead of failing the whole walk.
    if (m == nullptr)
        return result;
    for (MenuItem &item : m->Items) {
        MenuItemView view{static_cast<UINT>(item.Id), item.Flags, item.Text, {}};
        if (item.Flags & MF_POPUP)
            view.Popup = MenuItems(item.Popup);
        result.push_back(std::move(view));
    }
    return result;
}

void ResetMenus() {
    std::lock_guard guard(WindowLock());
    // Frees the nodes, destroyed ones included. Every handle given out before is void from here
    // on, and its address may be used again.
    Menus().clear();
}

} // namespace winsim::user

using namespace winsim::user;

extern "C" {

HMENU WINAPI LoadMenuW(HINSTANCE hInstance, LPCWSTR lpMenuName) {
    HRSRC found = FindResourceW(hInstance, lpMenuName, MAKEINTRESOURCEW(4));
    if (found == nullptr)
        return nullptr;
    const BYTE *data = static_cast<const BYTE *>(LockResource(LoadResource(hInstance, found)));
    DWORD size = SizeofResource(hInstance, found);
    // A standard menu template: version 0, then the header's offset to the items.
    WORD version, offset;
    std::memcpy(&version, data, 2);
    std::memcpy(&offset, data + 2, 2);
    if (size < 4 || version != 0) {
        Fail(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::lock_guard guard(WindowLock());
    HMENU menu = NewMenuLocked();
    // The offset counts from the end of the four-byte header, so an offset of 0 puts the first
    // item at byte 4.
    ParseItems(menu, data + 4 + offset, data + size);
    return menu;
}

HMENU WINAPI CreateMenu(VOID) {
    std::lock_guard guard(WindowLock());
    return NewMenuLocked();
}

HMENU WINAPI CreatePopupMenu(VOID) {
    return CreateMenu();
}

BOOL WINAPI DestroyMenu(HMENU hMenu) {
    std::lock_guard guard(WindowLock());
    if (MenuLocked(hMenu) == nullptr)
        return Fail(ERROR_INVALID_MENU_HANDLE);
    DestroyLocked(hMenu);
    return TRUE;
}

HMENU WINAPI GetMenu(HWND hWnd) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    // Child windows have no menu bar: they give null here, and SetMenu refuses them.
    return w && !(w->Style & WS_CHILD) ? w->Menu : nullptr;
}

BOOL WINAPI SetMenu(HWND hWnd, HMENU hMenu) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr || (w->Style & WS_CHILD))
        return Fail(ERROR_INVALID_WINDOW_HANDLE);
    if (hMenu && MenuLocked(hMenu) == nullptr)
        return Fail(ERROR_INVALID_MENU_HANDLE);
    // A null hMenu takes the bar away. The menu that was there is not destroyed and remains the
    // program's to reuse or destroy.
    w->Menu = hMenu;
    DesktopChanged().notify_all();
    return TRUE;
}

BOOL WINAPI DrawMenuBar(HWND hWnd) {
    return IsWindow(hWnd) ? TRUE : Fail(ERROR_INVALID_WINDOW_HANDLE);
}

HMENU WINAPI GetSubMenu(HMENU hMenu, int nPos) {
    std::lock_guard guard(WindowLock());
    // Negative positions are turned away before the conversion to unsigned.
    MenuItem *item = nPos < 0 ? nullptr : ItemLocked(hMenu, nPos, MF_BYPOSITION);
    return item && (item->Flags & MF_POPUP) ? item->Popup : nullptr;
}

int WINAPI GetMenuItemCount(HMENU hMenu) {
    std::lock_guard guard(WindowLock());
    Menu *m = MenuLocked(hMenu);
    if (m == nullptr) {
        Fail(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return static_cast<int>(m->Items.size());
}

UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos) {
    std::lock_guard guard(WindowLock());
    MenuItem *item = nPos < 0 ? nullptr : ItemLocked(hMenu, nPos, MF_BYPOSITION);
    // A popup has no command identifier, so it gives -1 just as a missing item does.
    if (item == nullptr || (item->Flags & MF_POPUP))
        return static_cast<UINT>(-1);
    return static_cast<UINT>(item->Id);
}

int WINAPI GetMenuStringW(HMENU hMenu, UINT uIDItem, LPWSTR lpString, int cchMax, UINT flags) {
    std::lock_guard guard(WindowLock());
    MenuItem *item = ItemLocked(hMenu, uIDItem, flags);
    if (item == nullptr)
        return 0;
    // Without a buffer the full length is returned, not counting the terminator.
    if (lpString == nullptr || cchMax <= 0)
        return static_cast<int>(item->Text.size());
    // cchMax includes the terminator: with 10 characters of text and a cchMax of 5, four are
    // copied and 4 is returned.
    int n = std::min<int>(static_cast<int>(item->Text.size()), cchMax - 1);
    std::memcpy(lpString, item->Text.data(), n * sizeof(WCHAR));
    lpString[n] = 0;
    return n;
}

UINT WINAPI GetMenuState(HMENU hMenu, UINT uId, UINT uFlags) {
    std::lock_guard guard(WindowLock());
    MenuItem *item = ItemLocked(hMenu, uId, uFlags);
    if (item == nullptr)
        return static_cast<UINT>(-1);
    return item->Flags;
}

HMENU WINAPI GetSystemMenu(HWND hWnd, BOOL bRevert) {
    HMENU old = nullptr;
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(hWnd);
        if (w == nullptr || !(w->Style & WS_SYSMENU)) {
            if (w == nullptr)
                Fail(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        if (!bRevert && w->SystemMenu)
            return w->SystemMenu;
        old = w->SystemMenu;
        w->SystemMenu = nullptr;
    }
    // Done after the block has released the lock, because DestroyMenu takes it itself, as
    // CopySystemMenu does below.
    if (old)
        DestroyMenu(old);
    if (bRevert)
        return nullptr; // back to the standard menu, which is copied at the next request
    HMENU copy = CopySystemMenu();
    std::lock_guard guard(WindowLock());
    // The window is looked up again, as it may have gone while the lock was free.
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr)
        return nullptr;
    // Items the window's styles do not allow are greyed, as the system keeps them.
    Menu *m = MenuLocked(copy);
    for (MenuItem &item : m->Items) {
        bool allowed = item.Id == SC_MAXIMIZE   ? (w->Style & WS_MAXIMIZEBOX) != 0
                       : item.Id == SC_MINIMIZE ? (w->Style & WS_MINIMIZEBOX) != 0
                       : item.Id == SC_SIZE     ? (w->Style & WS_THICKFRAME) != 0
                       : item.Id == SC_RESTORE  ? w->Minimized
                                                : true;
        if (!allowed)
            item.Flags |= MF_GRAYED;
    }
    w->SystemMenu = copy;
    return copy;
}

BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
    std::lock_guard guard(WindowLock());
    Menu *m = MenuLocked(hMenu);
    if (m == nullptr)
        return Fail(ERROR_INVALID_MENU_HANDLE);
    MenuItem item;
    item.Flags = uFlags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_SEPARATOR |
                           MF_MENUBARBREAK | MF_MENUBREAK | MF_HELP);
    if (uFlags & MF_POPUP) {
        // With MF_POPUP the identifier argument is a menu handle, and it must name a live menu.
        // DestroyLocked later destroys that popup along with this menu.
        if (MenuLocked(reinterpret_cast<HMENU>(uIDNewItem)) == nullptr)
            return Fail(ERROR_INVALID_MENU_HANDLE);
        item.Popup = reinterpret_cast<HMENU>(uIDNewItem);
    } else {
        item.Id = uIDNewItem;
    }
    if (!(uFlags & MF_SEPARATOR))
        item.Text = TextOf(lpNewItem);
    m->Items.push_back(std::move(item));
    return TRUE;
}

BOOL WINAPI RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags) {
    std::lock_guard guard(WindowLock());
    Menu *owner = nullptr;
    size_t index = 0;
    // By command the item may sit in a nested popup, so the erase works on the owner found, not on
    // hMenu. A removed popup item leaves its menu alive.
    if (ItemLocked(hMenu, uPosition, uFlags, &owner, &index) == nullptr)
        return Fail(MenuLocked(hMenu) ? ERROR_MENU_ITEM_NOT_FOUND : ERROR_INVALID_MENU_HANDLE);
    owner->Items.erase(owner->Items.begin() + static_cast<ptrdiff_t>(index));
    DesktopChanged().notify_all();
    return TRUE;
}

BOOL WINAPI DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags) {
    HMENU popup = nullptr;
    {
        std::lock_guard guard(WindowLock());
        MenuItem *item = ItemLocked(hMenu, uPosition, uFlags);
        // The popup's handle is read before RemoveMenu erases the item that holds it.
        if (item && (item->Flags & MF_POPUP))
            popup = item->Popup;
    }
    if (!RemoveMenu(hMenu, uPosition, uFlags))
        return FALSE;
    if (popup)
        DestroyMenu(popup); // unlike RemoveMenu, the popup goes too
    return TRUE;
}

BOOL WINAPI EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable) {
    std::lock_guard guard(WindowLock());
    MenuItem *item = ItemLocked(hMenu, uIDEnableItem, uEnable);
    if (item == nullptr)
        return -1; // no such item
    UINT previous = item->Flags & (MF_GRAYED | MF_DISABLED);
    // Both bits are replaced together: enabling a greyed item with MF_ENABLED, which is 0, clears
    // them and returns the former MF_GRAYED. uEnable also carries MF_BYPOSITION for the lookup,
    // which the mask keeps out of the item.
    item->Flags =
        (item->Flags & ~(MF_GRAYED | MF_DISABLED)) | (uEnable & (MF_GRAYED | MF_DISABLED));
    DesktopChanged().notify_all();
    return static_cast<BOOL>(previous);
}

} // extern "C"

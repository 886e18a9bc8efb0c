// The stand-in for the package's control panel program (Plover.exe), a product outside this
// system: one top-level window of class "PloverAppClass" titled "Wrenlink 制御パネル", which
// stays until it is closed. Enough for the installer to find it, start it and hand back to it.
#include <windows.h>

namespace {

LRESULT CALLBACK PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int WINAPI wWinMain(HINSTANCE instance, HINSTANCE,
                                                                      LPWSTR, int show) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PanelProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"PloverAppClass";
    if (!RegisterClassExW(&wc))
        return 1;
    HWND window = CreateWindowExW(0, L"PloverAppClass", L"Wrenlink 制御パネル",
                                  WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, 0, 400,
                                  300, nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return 1;
    ShowWindow(window, show);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

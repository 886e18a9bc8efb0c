// The console: a program's standard handles (the console's, or what SetStdHandle gave) and what
// it writes to the console. Output goes to the host's standard output and error, or into buffers
// once the machine captures it. There is no console input: a read from standard input ends at
// once with no bytes.
#include "files.h"
#include <user/contract/process.h>
#include <user/contract/program.h>
#include "win32.h"

#include <text/utf.h>

#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>

using winsim::user::Fail;

namespace {

// Standard input, output and error. Object handles are multiples of 4; these values, which
// Windows' console handles once had, are never one of them.
const HANDLE kConsoleHandles[3] = {reinterpret_cast<HANDLE>(3), reinterpret_cast<HANDLE>(7),
                                   reinterpret_cast<HANDLE>(11)};

struct Console {
    std::mutex Lock;
    bool Capturing = false;
    std::string Captured[2]; // output, errors
    bool Closed[3] = {};
    // A wide write may end between the two halves of a surrogate pair; the first half waits for
    // the next write.
    char16_t PendingHalf[2] = {};
    // The host program's standard handles as SetStdHandle set them; none for the console's.
    std::optional<HANDLE> HostStdHandles[3];
    // Told of each captured write, as it happens, with the console's lock held.
    std::function<void(bool errors, const std::string &text)> Observer;
};

Console &TheConsole() {
    static Console console;
    return console;
}

// STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE as 0, 1, 2; -1 for anything else.
int SlotOf(DWORD nStdHandle) {
    switch (nStdHandle) {
        case STD_INPUT_HANDLE:
            return 0;
        case STD_OUTPUT_HANDLE:
            return 1;
        case STD_ERROR_HANDLE:
            return 2;
        default:
            return -1;
    }
}

// The caller's standard handle slot: its program's, or the host program's. The console's lock
// held.
std::optional<HANDLE> &StdSlotLocked(Console &console, int slot) {
    winsim::user::Process *process = winsim::user::CurrentProcess();
    return process != nullptr ? process->StdHandles[slot] : console.HostStdHandles[slot];
}

int IndexOf(HANDLE handle) {
    for (int i = 0; i < 3; ++i)
        if (handle == kConsoleHandles[i])
            return i;
    return -1;
}

// With the console's lock held. stream: 0 output, 1 errors.
void EmitLocked(Console &console, int stream, const char *data, size_t length) {
    if (console.Capturing) {
        console.Captured[stream].append(data, length);
        if (console.Observer)
            console.Observer(stream == 1, std::string(data, length));
        return;
    }
    int fd = stream == 0 ? STDOUT_FILENO : STDERR_FILENO;
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n <= 0)
            return; // the host's stream is gone: the program's text is lost, as on a closed console
        data += n;
        length -= static_cast<size_t>(n);
    }
}

} // namespace

namespace winsim::user {

bool IsConsoleHandle(HANDLE handle) {
    return IndexOf(handle) >= 0;
}

BOOL ConsoleTransfer(HANDLE handle, bool write, void *buffer, DWORD length, LPDWORD transferred) {
    if (transferred)
        *transferred = 0;
    int index = IndexOf(handle);
    Console &console = TheConsole();
    std::lock_guard guard(console.Lock);
    if (console.Closed[index])
        return Fail(ERROR_INVALID_HANDLE);
    if (write != (index != 0))
        return Fail(ERROR_ACCESS_DENIED);
    if (write) {
        EmitLocked(console, index - 1, static_cast<const char *>(buffer), length);
        if (transferred)
            *transferred = length;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CloseConsoleHandle(HANDLE handle) {
    Console &console = TheConsole();
    std::lock_guard guard(console.Lock);
    bool &closed = console.Closed[IndexOf(handle)];
    if (closed)
        return Fail(ERROR_INVALID_HANDLE);
    closed = true;
    return TRUE;
}

void CaptureConsole() {
    Console &console = TheConsole();
    std::lock_guard guard(console.Lock);
    console.Capturing = true;
    console.Captured[0].clear();
    console.Captured[1].clear();
}

void ObserveConsole(std::function<void(bool errors, const std::string &text)> observer) {
    Console &console = TheConsole();
    std::lock_guard guard(console.Lock);
    console.Observer = std::move(observer);
}

std::string ConsoleText(bool errors) {
    Console &console = TheConsole();
    std::lock_guard guard(console.Lock);
    return console.Captured[errors ? 1 : 0];
}

void ResetConsole() {
    Console &console = TheConsole();
    std::lock_guard guard(console.Lock);
    console.Capturing = false;
    for (int i = 0; i < 2; ++i) {
        console.Captured[i].clear();
        console.PendingHalf[i] = 0;
    }
    for (bool &closed : console.Closed)
        closed = false;
    for (auto &handle : console.HostStdHandles)
        handle.reset();
    console.Observer = nullptr;
}

} // namespace winsim::user

extern "C" {

// Departure from Windows: the machine's programs, GUI programs all, start with the host program's
// console as their standard handles (test programs read what they report there); Windows gives a
// GUI program the person started none. SetStdHandle changes the caller's program's own.
HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
    int slot = SlotOf(nStdHandle);
    if (slot < 0) {
        Fail(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    Console &console = TheConsole();
    std::lock_guard guard(console.Lock);
    const std::optional<HANDLE> &set = StdSlotLocked(console, slot);
    return set ? *set : kConsoleHandles[slot];
}

// Any value is taken, as Windows takes it; the handle is not checked until it is used.
BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle) {
    int slot = SlotOf(nStdHandle);
    if (slot < 0)
        return Fail(ERROR_INVALID_HANDLE);
    Console &console = TheConsole();
    std::lock_guard guard(console.Lock);
    StdSlotLocked(console, slot) = hHandle;
    return TRUE;
}

BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode) {
    int index = IndexOf(hConsoleHandle);
    if (index < 0)
        return Fail(ERROR_INVALID_HANDLE); // a file, a pipe or a device is no console
    if (lpMode == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    Console &console = TheConsole();
    std::lock_guard guard(console.Lock);
    if (console.Closed[index])
        return Fail(ERROR_INVALID_HANDLE);
    // The modes a new console starts with.
    *lpMode = index == 0 ? ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT
                         : ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
    return TRUE;
}

BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const VOID *lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID) {
    if (lpNumberOfCharsWritten)
        *lpNumberOfCharsWritten = 0;
    int index = IndexOf(hConsoleOutput);
    if (index <= 0)
        return Fail(ERROR_INVALID_HANDLE);
    if (lpBuffer == nullptr && nNumberOfCharsToWrite != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    Console &console = TheConsole();
    std::lock_guard guard(console.Lock);
    if (console.Closed[index])
        return Fail(ERROR_INVALID_HANDLE);
    int stream = index - 1;
    std::u16string text;
    if (console.PendingHalf[stream])
        text += console.PendingHalf[stream];
    text.append(static_cast<const char16_t *>(lpBuffer), nNumberOfCharsToWrite);
    console.PendingHalf[stream] = 0;
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
        console.PendingHalf[stream] = text.back();
        text.pop_back();
    }
    // The console shows what it cannot convert: a broken half stands as U+FFFD.
    std::string utf8 = winsim::text::Utf16ToUtf8Shown(text);
    EmitLocked(console, stream, utf8.data(), utf8.size());
    if (lpNumberOfCharsWritten)
        *lpNumberOfCharsWritten = nNumberOfCharsToWrite;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // extern "C"

// An OVERLAPPED whose completion routine, RecordCompletion, notes what it was told: how often it
// ran, the error, the byte count and the thread it ran in.
#pragma once

#include <windows.h>

struct RecordedRequest : OVERLAPPED {
    RecordedRequest() : OVERLAPPED{} {}
    int Runs = 0;
    DWORD Error = 0xFFFFFFFF;
    DWORD Bytes = 0xFFFFFFFF;
    DWORD Thread = 0;
};

inline VOID WINAPI RecordCompletion(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    auto *request = static_cast<RecordedRequest *>(overlapped);
    ++request->Runs;
    request->Error = error;
    request->Bytes = bytes;
    request->Thread = GetCurrentThreadId();
}

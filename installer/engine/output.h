// The engine's numbered messages and the buffers they go to. The command table fixes a handler's
// form, so a handler writes to the process-wide OutputBuffer that DispatchCommand sets; what it
// hands work to (the walk's device callbacks, the report sections, the parts the device, state
// and edit commands share) writes to the buffer it is passed.
#pragma once

#include <windows.h>

#include <cstddef>

// Where messages go: a text buffer and its capacity in characters.
struct OutputBufferRecord {
    LPWSTR Text;
    DWORD Capacity;
};

// The caller's buffer, set by each DispatchCommand call and left set after it returns.
extern OutputBufferRecord OutputBuffer;

// Formats message messageId with its inserts (one DWORD_PTR slot each) and appends it to output
// when all of it fits; otherwise, or when the message cannot be formatted, nothing is appended.
void AppendMessageArray(const OutputBufferRecord &output, DWORD messageId,
                        const DWORD_PTR *inserts);

// An insert in its slot: a text (null stands for the empty text, as the message may show it)
// or an unsigned number.
inline DWORD_PTR MessageInsert(LPCWSTR text) {
    return reinterpret_cast<DWORD_PTR>(text != nullptr ? text : L"");
}
inline DWORD_PTR MessageInsert(std::nullptr_t) {
    return MessageInsert(static_cast<LPCWSTR>(nullptr));
}
inline DWORD_PTR MessageInsert(DWORD number) {
    return number;
}

template <typename... Inserts>
void AppendMessageTo(const OutputBufferRecord &output, DWORD messageId, Inserts... inserts) {
    const DWORD_PTR slots[] = {MessageInsert(inserts)..., 0};
    AppendMessageArray(output, messageId, slots);
}

// To OutputBuffer.
template <typename... Inserts> void AppendMessage(DWORD messageId, Inserts... inserts) {
    AppendMessageTo(OutputBuffer, messageId, inserts...);
}

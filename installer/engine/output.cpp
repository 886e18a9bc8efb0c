// Messages formatted from the program's own catalogue, appended whole or not at all.
#include "output.h"

#include <strsafe.h>

OutputBufferRecord OutputBuffer = {nullptr, 0};

void AppendMessageArray(const OutputBufferRecord &output, DWORD messageId,
                        const DWORD_PTR *inserts) {
    LPWSTR text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                      FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  nullptr, messageId, 0, reinterpret_cast<LPWSTR>(&text), 0,
                                  reinterpret_cast<va_list *>(const_cast<DWORD_PTR *>(inserts)));
    if (length == 0 || text == nullptr) {
        if (text != nullptr)
            LocalFree(text);
        return;
    }
    // A message is never cut: it goes in whole, terminator included, or not at all.
    if (output.Text != nullptr && output.Capacity != 0 &&
        static_cast<DWORD>(lstrlenW(output.Text)) + length < output.Capacity)
        StringCchCatW(output.Text, output.Capacity, text);
    LocalFree(text);
}

// FormatMessageW and the local memory its allocated texts come in.
//
// Messages come from a module's message table, from a string, or from the system's table (a
// handful of English texts for the errors winsim reports: system_messages.mc). Inserts %1..%99
// take printf conversions between '!' (default !s!, a wide string), formatted by winsim's printf
// engine with Windows' conventions; '*' in a conversion takes the width or precision from the
// insert's own argument and the value from the next. Floating-point conversions are not
// offered. Arguments come as DWORD_PTR slots, from an array or from a va_list read one slot per
// argument (integers and pointers only).
#include "modules.h"
#include "win32.h"

#include <kernel/contract/format.h>

#include <winsim/modules.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" const WinsimResourceTable WinsimSystemMessages;

namespace {

using winsim::user::Fail;

std::atomic<size_t> g_localBlocks{0};

// Walks a message's text: literal characters, the text's own line breaks, the escapes that
// stand for characters or hard breaks, and the inserts. False when an insert is malformed.
template <typename Sink> bool Walk(std::u16string_view text, Sink &sink) {
    size_t i = 0;
    while (i < text.size()) {
        char16_t c = text[i];
        if (c == u'\r' || c == u'\n') {
            size_t n = c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n' ? 2 : 1;
            sink.Break(text.substr(i, n));
            i += n;
            continue;
        }
        if (c != u'%') {
            sink.Char(c);
            ++i;
            continue;
        }
        if (i + 1 >= text.size())
            break; // a '%' ending the text stands for nothing
        char16_t e = text[i + 1];
        if (e >= u'1' && e <= u'9') {
            size_t j = i + 2;
            int number = e - u'0';
            if (j < text.size() && text[j] >= u'0' && text[j] <= u'9')
                number = number * 10 + (text[j++] - u'0');
            std::u16string_view conversion;
            if (j < text.size() && text[j] == u'!') {
                size_t close = text.find(u'!', j + 1);
                if (close == std::u16string_view::npos)
                    return false;
                conversion = text.substr(j + 1, close - j - 1);
                j = close + 1;
            }
            if (!sink.Insert(number, conversion, text.substr(i, j - i)))
                return false;
            i = j;
            continue;
        }
        i += 2;
        switch (e) {
            case u'0':
                return true; // ends the message, without the line break that follows
            case u'n':
                sink.Hard(u"\r\n");
                break;
            case u'r':
                sink.Hard(u"\r");
                break;
            case u't':
                sink.Char(u'\t');
                break;
            case u'b':
                sink.Char(u' ');
                break;
            default:
                sink.Char(e); // %% %. %! and any other: the character itself
        }
    }
    return true;
}

struct Conversion {
    int Stars = 0;
    bool Wide64 = false; // a 64-bit integer
    char16_t Type = u's';
};

bool Parse(std::u16string_view conv, Conversion *c) {
    size_t i = 0;
    while (i < conv.size() && std::u16string_view(u"-+ #0").find(conv[i]) != conv.npos)
        ++i;
    auto digitsOrStar = [&] {
        if (i < conv.size() && conv[i] == u'*') {
            ++c->Stars;
            ++i;
        } else {
            while (i < conv.size() && conv[i] >= u'0' && conv[i] <= u'9')
                ++i;
        }
    };
    digitsOrStar();
    if (i < conv.size() && conv[i] == u'.') {
        ++i;
        digitsOrStar();
    }
    std::u16string_view rest = conv.substr(i);
    static const std::u16string_view k64[] = {u"I64", u"ll", u"I", u"z", u"j", u"t"};
    static const std::u16string_view k32[] = {u"I32", u"hh", u"h", u"l", u"w"};
    for (auto prefix : k64)
        if (rest.substr(0, prefix.size()) == prefix && rest.size() == prefix.size() + 1) {
            c->Wide64 = true;
            rest.remove_prefix(prefix.size());
            break;
        }
    if (!c->Wide64)
        for (auto prefix : k32)
            if (rest.substr(0, prefix.size()) == prefix && rest.size() == prefix.size() + 1) {
                rest.remove_prefix(prefix.size());
                break;
            }
    if (rest.size() != 1 || std::u16string_view(u"diouxXcCsSp").find(rest[0]) == rest.npos)
        return false;
    c->Type = rest[0];
    return true;
}

bool Append(std::u16string &out, const wchar_t *format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = winsim::VFormat(out, format, args);
    va_end(args);
    return ok;
}

class Formatter {
public:
    Formatter(DWORD width, bool ignoreInserts, bool array, va_list *arguments)
        : width_(width), ignore_(ignoreInserts), array_(array), arguments_(arguments) {}

    // The highest argument slot the text uses, so that a va_list is read that far.
    struct Count {
        int Slots = 0;
        void Break(std::u16string_view) {}
        void Char(char16_t) {}
        void Hard(std::u16string_view) {}
        bool Insert(int number, std::u16string_view conv, std::u16string_view) {
            Conversion c;
            if (!conv.empty() && !Parse(conv, &c))
                return false;
            Slots = std::max(Slots, number + c.Stars);
            return true;
        }
    };

    DWORD Run(std::u16string_view text, std::u16string *out) {
        if (!ignore_) {
            Count count;
            if (!Walk(text, count))
                return ERROR_INVALID_PARAMETER;
            if (count.Slots > 0 && arguments_ == nullptr)
                return ERROR_INVALID_PARAMETER;
            if (!array_)
                for (int k = 0; k < count.Slots; ++k)
                    slots_.push_back(va_arg(*arguments_, DWORD_PTR));
        }
        Output sink{*this};
        if (!Walk(text, sink) || !sink.Ok)
            return ERROR_INVALID_PARAMETER;
        EndLine();
        *out = std::move(out_);
        return ERROR_SUCCESS;
    }

private:
    struct Output {
        Formatter &F;
        bool Ok = true;
        void Char(char16_t c) { F.out_ += c; }
        void Break(std::u16string_view seq) {
            // The text's own line breaks stay only when no width is set.
            if (F.width_ == 0)
                F.out_ += seq;
            else
                F.out_ += u' ';
        }
        void Hard(std::u16string_view seq) {
            F.EndLine();
            F.out_ += seq;
            F.line_ = F.out_.size();
        }
        bool Insert(int number, std::u16string_view conv, std::u16string_view raw) {
            if (F.ignore_) {
                F.out_ += raw;
                return true;
            }
            Ok = Ok && F.Insert(number, conv);
            return Ok;
        }
    };

    DWORD_PTR Slot(int number) const {
        return array_ ? reinterpret_cast<const DWORD_PTR *>(arguments_)[number - 1]
                      : slots_[size_t(number - 1)];
    }

    bool Insert(int number, std::u16string_view conv) {
        Conversion c;
        std::u16string format = u"%";
        if (conv.empty()) {
            format += u's';
        } else {
            if (!Parse(conv, &c))
                return false;
            format += conv;
        }
        auto *f = reinterpret_cast<const wchar_t *>(format.c_str());
        int slot = number;
        int star[2] = {};
        for (int k = 0; k < c.Stars; ++k)
            star[k] = static_cast<int>(Slot(slot++));
        DWORD_PTR value = Slot(slot);
        auto call = [&](auto v) {
            switch (c.Stars) {
                case 0:
                    return Append(out_, f, v);
                case 1:
                    return Append(out_, f, star[0], v);
                default:
                    return Append(out_, f, star[0], star[1], v);
            }
        };
        switch (c.Type) {
            case u's':
            case u'S':
            case u'p':
                return call(reinterpret_cast<const void *>(value));
            case u'c':
            case u'C':
                return call(static_cast<int>(value & 0xFFFF));
            default:
                return c.Wide64 ? call(static_cast<unsigned long long>(value))
                                : call(static_cast<unsigned int>(value));
        }
    }

    // Breaks the line begun after the last hard break so that none is longer than the width,
    // at the last space that fits, or within a word longer than the width.
    void EndLine() {
        if (width_ == 0 || width_ == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
            line_ = out_.size();
            return;
        }
        std::u16string rest = out_.substr(line_), wrapped;
        out_.resize(line_);
        while (rest.size() > width_) {
            size_t cut = rest.rfind(u' ', width_);
            if (cut == std::u16string::npos || cut == 0) {
                wrapped += rest.substr(0, width_) + u"\r\n";
                rest.erase(0, width_);
            } else {
                wrapped += rest.substr(0, cut) + u"\r\n";
                rest.erase(0, cut + 1);
            }
        }
        out_ += wrapped + rest;
        line_ = out_.size();
    }

    DWORD width_;
    bool ignore_, array_;
    va_list *arguments_;
    std::vector<DWORD_PTR> slots_;
    std::u16string out_;
    size_t line_ = 0;
};

} // namespace

namespace winsim {

size_t LiveLocalAllocations() {
    return g_localBlocks.load();
}

} // namespace winsim

namespace winsim::user {

const WinsimResourceTable *SystemMessages() {
    return &WinsimSystemMessages;
}

} // namespace winsim::user

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    // Fixed blocks only: a movable block's handle would need LocalLock.
    if ((uFlags & ~UINT(LMEM_ZEROINIT)) != 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void *block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1)
                                           : std::malloc(uBytes ? uBytes : 1);
    if (block == nullptr) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ++g_localBlocks;
    return block;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (hMem != nullptr) {
        std::free(hMem);
        --g_localBlocks;
    }
    return nullptr;
}

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list *Arguments) {
    bool allocate = dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER;
    if (allocate && lpBuffer != nullptr)
        *reinterpret_cast<LPWSTR *>(lpBuffer) = nullptr;
    if (lpBuffer == nullptr || dwLanguageId > 0xFFFF) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string message;
    if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
        if (lpSource == nullptr) {
            Fail(ERROR_INVALID_PARAMETER);
            return 0;
        }
        message = static_cast<const char16_t *>(lpSource);
    } else {
        auto language = static_cast<WORD>(dwLanguageId);
        DWORD error = ERROR_INVALID_PARAMETER;
        if (dwFlags & FORMAT_MESSAGE_FROM_HMODULE) {
            const WinsimResourceTable *table = nullptr;
            if (winsim::user::ModuleResources(static_cast<HMODULE>(const_cast<void *>(lpSource)),
                                              &table, &error))
                error = winsim::user::FindMessage(table, dwMessageId, language, &message);
        }
        if (error != ERROR_SUCCESS && (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM))
            error = winsim::user::FindMessage(winsim::user::SystemMessages(), dwMessageId, language,
                                              &message);
        if (error != ERROR_SUCCESS) {
            Fail(error);
            return 0;
        }
    }

    std::u16string text;
    Formatter formatter(dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK,
                        dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS,
                        dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY, Arguments);
    if (DWORD error = formatter.Run(message, &text); error != ERROR_SUCCESS) {
        Fail(error);
        return 0;
    }

    LPWSTR out = lpBuffer;
    if (allocate) {
        size_t units = std::max<size_t>(text.size() + 1, nSize);
        out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, units * sizeof(WCHAR)));
        if (out == nullptr)
            return 0;
        *reinterpret_cast<LPWSTR *>(lpBuffer) = out;
    } else if (text.size() + 1 > nSize) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(text.size());
}

} // extern "C"

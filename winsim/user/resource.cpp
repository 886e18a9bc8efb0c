// Resources of the program's modules: finding them by type, name and language, their bytes,
// strings from string tables and texts from message tables.
#include "modules.h"
#include "win32.h"

#include <text/case.h>
#include <text/utf.h>

#include <cstring>

namespace {

using winsim::user::Fail;

// The simulated computer is a Japanese Windows: its user's language comes right after the
// neutral one when a caller names no language.
constexpr WORD kUserLanguage = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);
// Tried last in the neutral search, before FindEntry settles for the first match in table order.
constexpr WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// A name or type the caller gives: an ordinal, "#123" for the ordinal 123, or a string matched
// without case.
bool Matches(const char16_t *entryName, uint16_t entryId, LPCWSTR wanted) {
    // An ordinal is a pointer whose bits above the low 16 are zero, so it must not be
    // dereferenced. A null pointer takes this path too and stands for ordinal 0.
    if (IS_INTRESOURCE(wanted))
        return entryName == nullptr && entryId == static_cast<WORD>(ULONG_PTR(wanted));
    const auto *w = reinterpret_cast<const char16_t *>(wanted);
    if (w[0] == u'#') {
        uint32_t n = 0;
        const char16_t *p = w + 1;
        // The bound on n stops the loop once the number passes 16 bits, so a long run of digits
        // cannot wrap round to a real ordinal. "#70000" ends with n at 70000, which no 16-bit
        // entryId equals.
        for (; *p >= u'0' && *p <= u'9' && n <= 0xFFFF; ++p)
            n = n * 10 + (*p - u'0');
        // A bare "#" or one with trailing characters, such as "#12a", matches nothing; it is not
        // tried again as a string name.
        return *p == 0 && p != w + 1 && entryName == nullptr && entryId == n;
    }
    if (entryName == nullptr)
        return false;
    for (; *entryName != 0 && *w != 0; ++entryName, ++w)
        if (winsim::text::Upcase(*entryName) != winsim::text::Upcase(*w))
            return false;
    // The loop stops at the end of the shorter string, so equality here means both ended together.
    // "ICON" against "ICONS" compares 0 with 'S' and fails.
    return *entryName == *w;
}

// Copies the bytes because a field inside resource data need not be aligned for T. The caller must
// have checked that sizeof(T) bytes remain at p.
template <typename T> T Read(const unsigned char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

namespace winsim::user {

// The result points into table->Entries and lives no longer than the table. *error is written only
// when the result is null.
const WinsimResource *FindEntry(const WinsimResourceTable *table, LPCWSTR type, LPCWSTR name,
                                WORD language, DWORD *error) {
    if (table == nullptr || table->Count == 0) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return nullptr;
    }
    std::vector<const WinsimResource *> named;
    // Tells a missing type from a type that exists without the wanted name, which are reported as
    // different errors.
    bool typeSeen = false;
    for (uint32_t i = 0; i < table->Count; ++i) {
        const WinsimResource &e = table->Entries[i];
        if (!Matches(e.TypeName, e.TypeId, type))
            continue;
        typeSeen = true;
        if (Matches(e.Name, e.NameId, name))
            named.push_back(&e);
    }
    if (named.empty()) {
        *error = typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
        return nullptr;
    }
    // Among entries with the same type, name and language, the first in table order wins.
    auto in = [&](WORD wanted) -> const WinsimResource * {
        for (const WinsimResource *e : named)
            if (e->Language == wanted)
                return e;
        return nullptr;
    };
    // A caller that names a language gets exactly that one or an error: 0x0409 does not accept
    // 0x0809. The test looks at the primary language alone, so 0x0400, neutral with a sublanguage,
    // still goes to the fallback below.
    if (PRIMARYLANGID(language) != LANG_NEUTRAL) {
        if (const WinsimResource *e = in(language))
            return e;
        *error = ERROR_RESOURCE_LANG_NOT_FOUND;
        return nullptr;
    }
    // The order is 0, 0x0411, 0x0011, 0x0409. A name stored in 0x0407 and 0x0409 therefore yields
    // the 0x0409 entry, wherever it stands in the table.
    for (WORD wanted : {WORD(0), kUserLanguage, WORD(PRIMARYLANGID(kUserLanguage)), kUsEnglish})
        if (const WinsimResource *e = in(wanted))
            return e;
    return named.front();
}

// The data is a count, then 12-byte ranges of low id, high id and offset; at each offset lie the
// messages for consecutive ids. The outcome is returned as an error code and the thread's last
// error is left to the caller.
DWORD FindMessage(const WinsimResourceTable *table, DWORD id, WORD language, std::u16string *text) {
    DWORD error = ERROR_SUCCESS;
    const WinsimResource *entry =
        FindEntry(table, MAKEINTRESOURCEW(11), MAKEINTRESOURCEW(1), language, &error);
    if (entry == nullptr)
        return error;
    const unsigned char *data = entry->Data;
    size_t size = entry->Size;
    if (size < 4)
        return ERROR_MR_MID_NOT_FOUND;
    uint32_t blocks = Read<uint32_t>(data);
    // The second condition keeps the whole range record within the data even if the count claims
    // more: 28 bytes have room for two ranges.
    for (uint32_t b = 0; b < blocks && 4 + 12 * size_t(b + 1) <= size; ++b) {
        const unsigned char *block = data + 4 + 12 * size_t(b);
        uint32_t low = Read<uint32_t>(block), high = Read<uint32_t>(block + 4);
        size_t offset = Read<uint32_t>(block + 8);
        if (id < low || id > high)
            continue;
        // Messages vary in length, so the wanted one is reached by stepping over those before it:
        // with low 100 and id 102, two are skipped. No upper bound is needed because id is already
        // known to lie within the range.
        for (uint32_t k = low;; ++k) {
            if (offset + 4 > size)
                return ERROR_MR_MID_NOT_FOUND;
            uint16_t length = Read<uint16_t>(data + offset),
                     flags = Read<uint16_t>(data + offset + 2);
            // The length includes the 4-byte header. A smaller value would make the subtraction
            // below wrap, and a zero would leave the walk standing at the same offset.
            if (length < 4 || offset + length > size)
                return ERROR_MR_MID_NOT_FOUND;
            if (k == id) {
                const unsigned char *p = data + offset + 4;
                size_t bytes = length - 4u;
                text->clear();
                if (flags & 1) { // MESSAGE_RESOURCE_UNICODE
                    // Stops at the terminator, or before an odd last byte that cannot form a
                    // character.
                    for (size_t i = 0; i + 1 < bytes; i += 2) {
                        char16_t c = Read<char16_t>(p + i);
                        if (c == 0)
                            break;
                        *text += c;
                    }
                } else {
                    // The text may fill its space without a terminator, hence the bounded length.
                    // It is read as UTF-8, and malformed bytes give an error with *text already
                    // emptied.
                    size_t n = strnlen(reinterpret_cast<const char *>(p), bytes);
                    auto wide = winsim::text::Utf8ToUtf16({reinterpret_cast<const char *>(p), n});
                    if (!wide)
                        return ERROR_NO_UNICODE_TRANSLATION;
                    *text = std::move(*wide);
                }
                return ERROR_SUCCESS;
            }
            offset += length;
        }
    }
    return ERROR_MR_MID_NOT_FOUND;
}

} // namespace winsim::user

extern "C" {

HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    const WinsimResourceTable *table = nullptr;
    DWORD error = ERROR_SUCCESS;
    // Without this check a null type or name would be looked up as ordinal 0.
    if (lpType == nullptr || lpName == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!winsim::user::ModuleResources(hModule, &table, &error)) {
        Fail(error);
        return nullptr;
    }
    const WinsimResource *e = winsim::user::FindEntry(table, lpType, lpName, wLanguage, &error);
    if (e == nullptr)
        Fail(error);
    // The handle is the address of the table entry itself, which LoadResource and SizeofResource
    // cast back.
    return reinterpret_cast<HRSRC>(const_cast<WinsimResource *>(e));
}

// Takes the name before the type, the reverse of FindResourceExW, so the two are swapped here.
// Language 0 selects the neutral search.
HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    return FindResourceExW(hModule, lpType, lpName, 0);
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo) {
    if (hResInfo == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The handle is the address of the resource's bytes, not a copy, which is why LockResource can
    // return it unchanged.
    return const_cast<unsigned char *>(reinterpret_cast<const WinsimResource *>(hResInfo)->Data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) {
    return hResData;
}

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo) {
    if (hResInfo == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const WinsimResource *>(hResInfo)->Size;
}

BOOL WINAPI FreeResource(HGLOBAL) {
    return FALSE; // nothing to free: resources stay mapped with their module
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (lpBuffer == nullptr || cchBufferMax < 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const WinsimResourceTable *table = nullptr;
    DWORD error = ERROR_SUCCESS;
    if (!winsim::user::ModuleResources(hInstance, &table, &error)) {
        Fail(error);
        return 0;
    }
    // Strings live sixteen to a block, the block named by id / 16 + 1, each string a length
    // followed by that many characters.
    const WinsimResource *block = winsim::user::FindEntry(
        table, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW((uID & 0xFFFF) / 16 + 1), 0, &error);
    // Id 100 is in block 100 / 16 + 1 = 7, at slot 100 % 16 = 4.
    const char16_t *text = nullptr;
    size_t length = 0;
    if (block != nullptr) {
        const unsigned char *p = block->Data, *end = block->Data + block->Size;
        for (UINT slot = 0; p + 2 <= end; ++slot) {
            length = Read<uint16_t>(p);
            // A string that runs past the block ends the search, leaving text null.
            if (p + 2 + 2 * length > end)
                break;
            if (slot == uID % 16) {
                text = reinterpret_cast<const char16_t *>(p + 2);
                break;
            }
            p += 2 + 2 * length;
        }
    }
    // An unused slot has length zero, so an empty string counts as missing. Ids above 0xFFFF were
    // masked to choose a block and are refused here. The error replaces whatever FindEntry
    // reported.
    if (text == nullptr || length == 0 || uID > 0xFFFF) {
        if (cchBufferMax > 0)
            lpBuffer[0] = 0;
        Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // With a zero size lpBuffer must point to room for a pointer rather than for characters.
    if (cchBufferMax == 0) {
        // The string in place, read-only and not terminated.
        *reinterpret_cast<LPCWSTR *>(lpBuffer) = reinterpret_cast<LPCWSTR>(text);
        return static_cast<int>(length);
    }
    // One place is kept for the terminator: a string of 10 with a buffer of 5 copies 4 characters
    // and returns 4.
    size_t copied = std::min<size_t>(length, size_t(cchBufferMax) - 1);
    std::memcpy(lpBuffer, text, copied * sizeof(WCHAR));
    lpBuffer[copied] = 0;
    return static_cast<int>(copied);
}

} // extern "C"

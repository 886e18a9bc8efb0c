// Tests of the kernel's registry services, called as a driver calls them: each boots its own
// machine, and ends with no handle, pool block or thread of it left.
#pragma once

#include "status.h"
#include "wide.h"

#include <gtest/gtest.h>
#include <machine/machine.h>
#include <winsim/executive.h>
#include <winsim/io.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace cmtest {

// Gives registry tests short wrappers over the Zw calls and a gtest fixture that boots a fresh
// machine. A test fills a Key through CreateKey or OpenKey, writes through SetValue or SetDword,
// and reads back through ReadValue, on which ReadDword and ReadString are built. Keys must close
// before TearDown resets the machine, because shutdown reports open handles; keys local to a test
// body do so.
inline const std::u16string kMachine = u"\\Registry\\Machine";
inline const std::u16string kServices = kMachine + u"\\System\\CurrentControlSet\\Services";
inline const std::u16string kSerialComm = kMachine + u"\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// A counted string over a text the caller keeps alive (never a temporary) or a literal.
inline UNICODE_STRING Counted(const std::u16string &text) {
    UNICODE_STRING s;
    s.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t *>(text.data()));
    // Lengths are in bytes and leave out the NUL, so u"Enum" gives 8. USHORT limits the text to
    // 32767 characters.
    s.Length = s.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return s;
}
// A temporary would die at the end of the statement and leave Buffer dangling, so passing one does
// not compile.
UNICODE_STRING Counted(std::u16string &&) = delete;
template <size_t N> UNICODE_STRING Counted(const char16_t (&literal)[N]) {
    UNICODE_STRING s;
    s.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t *>(literal));
    // N includes the literal's NUL: u"PORTS" has N = 6, giving Length 10 and MaximumLength 12.
    s.Length = static_cast<USHORT>((N - 1) * sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>(N * sizeof(WCHAR));
    return s;
}

// A key handle, closed at the end of its scope.
class Key {
public:
    Key() = default;
    // A copy would close the same handle a second time.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    ~Key() { Close(); }
    void Close() {
        if (handle_) {
            EXPECT_STATUS(ZwClose(handle_), STATUS_SUCCESS);
        }
        handle_ = nullptr;
    }
    HANDLE Get() const { return handle_; }
    // Closes the handle already held, so one Key can serve several calls without a leak, and Get()
    // is null after a call that failed without writing a handle.
    PHANDLE Out() {
        Close();
        return &handle_;
    }

private:
    HANDLE handle_ = nullptr;
};

constexpr ULONG kKernelAttributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE;

// With a null root the name must be a full path. The root must not be the handle that key itself
// holds, because Out() closes that one before the call.
inline NTSTATUS CreateKey(Key &key, const std::u16string &name,
                          ULONG options = REG_OPTION_NON_VOLATILE, ULONG *disposition = nullptr,
                          HANDLE root = nullptr) {
    UNICODE_STRING counted = Counted(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, kKernelAttributes, root, nullptr);
    return ZwCreateKey(key.Out(), KEY_ALL_ACCESS, &attributes, 0, nullptr, options, disposition);
}

inline NTSTATUS OpenKey(Key &key, const std::u16string &name, HANDLE root = nullptr,
                        ULONG attributeFlags = kKernelAttributes) {
    UNICODE_STRING counted = Counted(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, attributeFlags, root, nullptr);
    return ZwOpenKey(key.Out(), KEY_READ, &attributes);
}

inline NTSTATUS SetValue(HANDLE key, const std::u16string &name, ULONG type, const void *data,
                         ULONG size) {
    UNICODE_STRING counted = Counted(name);
    return ZwSetValueKey(key, &counted, 0, type, const_cast<void *>(data), size);
}

inline NTSTATUS SetDword(HANDLE key, const std::u16string &name, ULONG value) {
    return SetValue(key, name, REG_DWORD, &value, sizeof value);
}

struct StoredValue {
    ULONG Type;
    std::vector<UCHAR> Data;
};

// The value as KeyValuePartialInformation returns it, asking for the size first as drivers do.
inline std::optional<StoredValue> ReadValue(HANDLE key, const std::u16string &name,
                                            NTSTATUS *status = nullptr) {
    UNICODE_STRING counted = Counted(name);
    ULONG needed = 0;
    // No buffer is too small even for the fixed part, so an existing value answers
    // STATUS_BUFFER_TOO_SMALL and its full size. Other statuses, such as a missing name, go
    // straight to the end.
    NTSTATUS s = ZwQueryValueKey(key, &counted, KeyValuePartialInformation, nullptr, 0, &needed);
    if (s == STATUS_BUFFER_TOO_SMALL) {
        std::vector<UCHAR> buffer(needed);
        s = ZwQueryValueKey(key, &counted, KeyValuePartialInformation, buffer.data(), needed,
                            &needed);
        if (NT_SUCCESS(s)) {
            auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
            if (status)
                *status = s;
            return StoredValue{info->Type,
                               std::vector<UCHAR>(info->Data, info->Data + info->DataLength)};
        }
    }
    if (status)
        *status = s;
    return std::nullopt;
}

inline std::optional<ULONG> ReadDword(HANDLE key, const std::u16string &name) {
    auto value = ReadValue(key, name);
    // The registry stores a REG_DWORD of any size, so the size is checked before four bytes are
    // copied.
    if (!value || value->Type != REG_DWORD || value->Data.size() != sizeof(ULONG))
        return std::nullopt;
    ULONG dword;
    memcpy(&dword, value->Data.data(), sizeof dword);
    return dword;
}

// A REG_SZ value's text, its terminator (if stored) left out.
inline std::optional<std::u16string> ReadString(HANDLE key, const std::u16string &name) {
    auto value = ReadValue(key, name);
    if (!value || value->Type != REG_SZ)
        return std::nullopt;
    // COM1 stored with its terminator is 10 bytes, thus 5 characters, of which the last is dropped
    // below.
    std::u16string text(value->Data.size() / 2, u'\0');
    memcpy(text.data(), value->Data.data(), text.size() * 2);
    if (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

inline std::vector<UCHAR> Bytes(const void *data, size_t size) {
    auto *bytes = static_cast<const UCHAR *>(data);
    return std::vector<UCHAR>(bytes, bytes + size);
}

class RegistryTest : public testing::Test {
protected:
    void SetUp() override {
        // Taken before the boot, so that blocks the machine allocates and does not free count as
        // leaks.
        baselineBlocks_ = winsim::PoolBlocks();
        machine.emplace();
    }
    void TearDown() override {
        // The machine goes first, since what it still owns would show in the counts below.
        machine.reset();
        EXPECT_EQ(winsim::io::LiveDeviceObjects(), 0u);
        EXPECT_EQ(winsim::io::LiveDriverObjects(), 0u);
        EXPECT_EQ(winsim::LiveSystemThreads(), 0u);
        EXPECT_EQ(winsim::PoolBlocks(), baselineBlocks_) << winsim::PoolReport();
    }

    std::optional<winsim::Machine> machine;

private:
    size_t baselineBlocks_ = 0;
};

} // namespace cmtest

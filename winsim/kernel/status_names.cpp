// Names of the statuses winsim's headers define, for traces, bug check texts and tests' messages.
#include <winsim/executive.h>

#include <cstdio>

namespace winsim {

namespace {

// Translates between status values and their names through one table, searched from the top in
// both directions. StatusName looks up by value, StatusOfName by name, and StatusText builds on
// StatusName to give printable text for any value. The first match ends a search, so the order of
// entries matters wherever a value or a name occurs twice.
struct NamedStatus {
    NTSTATUS Status;
    const char *Name;
};

// The # operator takes the argument as written, so the name stays the identifier even where the
// status is itself a macro; the other use expands to its value.
#define NAMED(status)                                                                              \
    { status, #status }

// STATUS_WAIT_0 shares its value with STATUS_SUCCESS: the first entry of a value wins.
constexpr NamedStatus kStatuses[] = {
    NAMED(STATUS_SUCCESS),
    NAMED(STATUS_USER_APC),
    NAMED(STATUS_ALERTED),
    NAMED(STATUS_TIMEOUT),
    NAMED(STATUS_PENDING),
    NAMED(STATUS_REPARSE),
    NAMED(STATUS_MORE_ENTRIES),
    NAMED(STATUS_OBJECT_NAME_EXISTS),
    NAMED(STATUS_BUFFER_OVERFLOW),
    NAMED(STATUS_DEVICE_BUSY),
    {static_cast<NTSTATUS>(0x80000011L), "STATUS_DEVICE_BUSY"},
    NAMED(STATUS_NO_MORE_ENTRIES),
    NAMED(STATUS_UNSUCCESSFUL),
    NAMED(STATUS_NOT_IMPLEMENTED),
    NAMED(STATUS_INVALID_INFO_CLASS),
    NAMED(STATUS_INFO_LENGTH_MISMATCH),
    NAMED(STATUS_ACCESS_VIOLATION),
    NAMED(STATUS_INVALID_HANDLE),
    NAMED(STATUS_INVALID_PARAMETER),
    NAMED(STATUS_NO_SUCH_DEVICE),
    NAMED(STATUS_NO_SUCH_FILE),
    NAMED(STATUS_INVALID_DEVICE_REQUEST),
    NAMED(STATUS_END_OF_FILE),
    NAMED(STATUS_MORE_PROCESSING_REQUIRED),
    NAMED(STATUS_NO_MEMORY),
    NAMED(STATUS_ACCESS_DENIED),
    NAMED(STATUS_BUFFER_TOO_SMALL),
    NAMED(STATUS_UNKNOWN_REVISION),
    NAMED(STATUS_REVISION_MISMATCH),
    NAMED(STATUS_INVALID_ACL),
    NAMED(STATUS_INVALID_SID),
    NAMED(STATUS_INVALID_SECURITY_DESCR),
    NAMED(STATUS_ALLOTTED_SPACE_EXCEEDED),
    NAMED(STATUS_OBJECT_TYPE_MISMATCH),
    NAMED(STATUS_OBJECT_NAME_INVALID),
    NAMED(STATUS_OBJECT_NAME_NOT_FOUND),
    NAMED(STATUS_OBJECT_NAME_COLLISION),
    NAMED(STATUS_DEVICE_ALREADY_ATTACHED),
    NAMED(STATUS_OBJECT_PATH_INVALID),
    NAMED(STATUS_OBJECT_PATH_NOT_FOUND),
    NAMED(STATUS_OBJECT_PATH_SYNTAX_BAD),
    NAMED(STATUS_PORT_CONNECTION_REFUSED),
    NAMED(STATUS_SHARING_VIOLATION),
    NAMED(STATUS_QUOTA_EXCEEDED),
    NAMED(STATUS_SEMAPHORE_LIMIT_EXCEEDED),
    NAMED(STATUS_DELETE_PENDING),
    NAMED(STATUS_PRIVILEGE_NOT_HELD),
    NAMED(STATUS_INTEGER_OVERFLOW),
    NAMED(STATUS_INSUFFICIENT_RESOURCES),
    {static_cast<NTSTATUS>(0xC000009DL), "STATUS_DEVICE_NOT_CONNECTED"},
    NAMED(STATUS_DEVICE_POWER_FAILURE),
    {static_cast<NTSTATUS>(0xC00000A3L), "STATUS_DEVICE_NOT_READY"},
    NAMED(STATUS_IO_TIMEOUT),
    NAMED(STATUS_FILE_IS_A_DIRECTORY),
    NAMED(STATUS_NOT_SUPPORTED),
    NAMED(STATUS_DEVICE_DOES_NOT_EXIST),
    NAMED(STATUS_INVALID_PARAMETER_1),
    NAMED(STATUS_INVALID_PARAMETER_2),
    NAMED(STATUS_CANCELLED),
    NAMED(STATUS_CANNOT_DELETE),
    NAMED(STATUS_FILE_CLOSED),
    NAMED(STATUS_ILLEGAL_CHARACTER),
    NAMED(STATUS_UNMAPPABLE_CHARACTER),
    NAMED(STATUS_KEY_DELETED),
    NAMED(STATUS_CHILD_MUST_BE_VOLATILE),
    NAMED(STATUS_INVALID_DEVICE_STATE),
    NAMED(STATUS_NOT_FOUND),
    NAMED(STATUS_DRIVER_UNABLE_TO_LOAD),
};

#undef NAMED

} // namespace

// Gives nullptr for a value not in the table, so callers must check before printing. The name is a
// string literal and is never freed.
const char *StatusName(NTSTATUS status) {
    for (const NamedStatus &named : kStatuses)
        if (named.Status == status)
            return named.Name;
    return nullptr;
}

// The match is exact, including case and the STATUS_ prefix. An unknown name gives nullopt rather
// than 0, which would read as STATUS_SUCCESS. The name STATUS_DEVICE_BUSY is listed twice and
// resolves to its upper entry; STATUS_WAIT_0 is not listed and is not found.
std::optional<NTSTATUS> StatusOfName(std::string_view name) {
    for (const NamedStatus &named : kStatuses)
        if (name == named.Name)
            return named.Status;
    return std::nullopt;
}

std::string StatusText(NTSTATUS status) {
    // The number and the space take 11 characters, which leaves 68 for the name before the NUL;
    // snprintf would cut a longer one.
    char text[80];
    const char *name = StatusName(status);
    // The cast matches %X, as error statuses are negative: STATUS_ACCESS_DENIED prints as
    // "0xC0000022 STATUS_ACCESS_DENIED".
    if (name)
        std::snprintf(text, sizeof text, "0x%08X %s", static_cast<unsigned>(status), name);
    else
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

} // namespace winsim

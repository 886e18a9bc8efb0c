// Statuses in test assertions. NTSTATUS is a 32-bit integer, which GoogleTest would print in
// decimal; compared through EXPECT_STATUS and ASSERT_STATUS a failure prints each status as hex
// and name, "0xC000000D STATUS_INVALID_PARAMETER", by winsim's one table of status names.
#pragma once

#include <winsim/executive.h>

#include <ostream>

namespace testsupport {

struct Status {
    explicit Status(NTSTATUS value) : Value(value) {}
    bool operator==(const Status &) const = default;
    NTSTATUS Value;
};

inline void PrintTo(const Status &status, std::ostream *out) {
    *out << winsim::StatusText(status.Value);
}

} // namespace testsupport

#define EXPECT_STATUS(actual, expected)                                                            \
    EXPECT_EQ(::testsupport::Status(actual), ::testsupport::Status(expected))
#define ASSERT_STATUS(actual, expected)                                                            \
    ASSERT_EQ(::testsupport::Status(actual), ::testsupport::Status(expected))

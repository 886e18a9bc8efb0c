// How a command's outcome is told: what a request came to, the reasons for a refusal as far as
// this program can tell, and whether it was what the script expected.
#pragma once

#include "script.h"

#include <winternl.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wrensim {

struct Outcome {
    bool Succeeded = false;
    std::optional<NTSTATUS> Status; // unknown when the request failed before reaching a driver
    DWORD Error = ERROR_SUCCESS;
    DWORD Bytes = 0;
};

inline std::string FailureText(const Outcome &outcome) {
    if (!outcome.Status)
        return ErrorText(outcome.Error);
    return StatusText(*outcome.Status) + ", " + ErrorText(outcome.Error);
}

inline void PrintReasons(const std::vector<std::string> &reasons) {
    for (size_t i = 0; i < reasons.size(); ++i)
        std::printf("  %s %s\n", i == 0 ? "because" : "and", reasons[i].c_str());
}

// What the command came to: `done` shows a success and says whether it was what the script
// wanted.
inline bool Report(const Command &command, const Outcome &outcome,
                   const std::vector<std::string> &reasons, const std::function<bool()> &done) {
    if (command.Expected) {
        std::string expected = StatusText(*command.Expected);
        if (outcome.Status == command.Expected) {
            std::printf("  %s as expected: %s\n", outcome.Succeeded ? "succeeded" : "refused",
                        expected.c_str());
            PrintReasons(reasons);
            return true;
        }
        std::printf("  FAILED: %s, but %s was expected\n",
                    outcome.Succeeded ? "succeeded" : FailureText(outcome).c_str(),
                    expected.c_str());
        PrintReasons(reasons);
        return false;
    }
    if (!outcome.Succeeded) {
        std::printf("  FAILED: %s\n", FailureText(outcome).c_str());
        PrintReasons(reasons);
        return false;
    }
    return done();
}

// The outcome of a failed Win32 call that reports no status of its own: the status behind its
// last error, when that is what the error came from.
inline Outcome Win32Failure() {
    Outcome outcome;
    outcome.Error = GetLastError();
    NTSTATUS status = RtlGetLastNtStatus();
    if (RtlNtStatusToDosError(status) == outcome.Error && outcome.Error != ERROR_SUCCESS)
        outcome.Status = status;
    return outcome;
}

} // namespace wrensim

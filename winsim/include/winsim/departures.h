// Where winsim departs from Windows. A call, flag or argument winsim does not model is never
// accepted silently: the code that meets it reports it, winsim records it with the image that
// made the call, prints it once, and stops the machine at shutdown unless the test (or program)
// declared it expected. Deliberate, known differences are not reported here: they are marked in
// the code with a "Departure from Windows:" comment and listed in the README.
#pragma once

#include <string>
#include <vector>

namespace winsim {

// Reports that `call` was made with something winsim does not model (`what`). `caller` is an
// address in the calling image (__builtin_return_address(0) of the API routine).
void Unmodelled(const char *call, const std::string &what, const void *caller);

// Declares that the running machine may meet unmodelled uses of `call`: they are still recorded
// and printed, but do not stop the machine at shutdown. Cleared at every boot.
void ExpectUnmodelled(const std::string &call);

// What was reported since the machine booted, one entry per distinct use:
// "<image>: <call>: <what>".
std::vector<std::string> UnmodelledUses();

} // namespace winsim

// Who the calling program runs as. Tests and the machine choose it; drivers never see this.
#pragma once

namespace winsim {

enum class UserKind {
    AdministratorElevated,   // Administrators enabled, high integrity
    AdministratorUnelevated, // Administrators present for deny only, medium integrity
    StandardUser,            // Users, medium integrity
};

// Sets the token of every program thread (threads that are not system threads). The default is
// AdministratorElevated.
void SetProgramUser(UserKind kind);
UserKind ProgramUser();

} // namespace winsim

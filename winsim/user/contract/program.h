// Win32 layer contract. Included by the Win32 layer and by the machine, which resets the
// program's state at each boot, reads restart requests and ends the session.
//
// The program's process-wide state kept by the Win32 calls, as the machine boots, inspects and
// shuts it down: the current folder, the process token, the console and restart requests.
#pragma once

#include <winsim/restart_request.h>

#include <functional>
#include <string>
#include <vector>

namespace winsim::user {

// A new program: current folder C:\, a fresh process token, the console on the host, no
// restart requested. Called when a machine boots and when it shuts down.
void ResetProgram();

void CaptureConsole();
std::string ConsoleText(bool errors);
void ObserveConsole(std::function<void(bool errors, const std::string &text)> observer);

std::vector<RestartRequest> RestartRequests();

// The version of Windows GetVersionExW reports.
void SetWindowsVersion(uint32_t major, uint32_t minor, uint32_t build);

// Before the machine shuts down: the session ends that ExitWindowsEx started finish, the programs
// still running end, and boxes nobody answered stop the machine.
void ShutDownPrograms();

// A restart the machine carries out: the running programs are asked WM_QUERYENDSESSION and
// told WM_ENDSESSION now, on a thread of the system's (a forced restart: they end whatever they
// answer).
void EndSessionForRestart();
// Waits for the session ends ExitWindowsEx started; true when one asked for a restart
// (EWX_REBOOT, EWX_RESTARTAPPS) and no program refused to end.
bool RestartAgreed();

// At boot, the service control manager removes the services marked for deletion.
void RemoveDeletedServices();

// The parts ResetProgram resets.
void ResetConsole();
void ResetProcessTokens();
void ResetRestartRequests();
void ResetWindowsVersion();

} // namespace winsim::user

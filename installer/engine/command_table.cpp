// The command table: names, handlers and help messages, in the order help lists them.
#include "commands.h"

#include "EngineMessages.h"

namespace {

// Commands that act on this computer only refuse a machine name before their handler runs,
// so nothing is touched.
template <CommandHandler Handler>
int LocalOnly(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    // DispatchCommand leaves machine null unless an m option named one, so `-m:PC1 disable X` ends
    // here with ResultUsage and the dispatcher then prints the usage message of disable.
    if (machine != nullptr)
        return ResultUsage;
    // The handler is a template argument, so a wrapped command is still a plain CommandHandler
    // function and the table needs no extra column for it.
    return Handler(baseName, machine, argc, argv);
}

} // namespace

// FindCommand ignores case and takes the first match, so a name must not be repeated in another
// case. The row with the null name ends its walk and CmdHelp's and must stay last. A help number
// of 0 means no message: the ? row is left out of the help list, and `help help` falls back to
// that list.
const CommandEntry CommandTable[] = {
    {L"classfilter", CmdClassFilter, MSG_CLASSFILTER_SHORT, MSG_CLASSFILTER_LONG},
    {L"classes", CmdClasses, MSG_CLASSES_SHORT, MSG_CLASSES_LONG},
    {L"disable", LocalOnly<CmdDisable>, MSG_DISABLE_SHORT, MSG_DISABLE_LONG},
    {L"driverfiles", LocalOnly<CmdDriverFiles>, MSG_DRIVERFILES_SHORT, MSG_DRIVERFILES_LONG},
    {L"drivernodes", LocalOnly<CmdDriverNodes>, MSG_DRIVERNODES_SHORT, MSG_DRIVERNODES_LONG},
    {L"enable", LocalOnly<CmdEnable>, MSG_ENABLE_SHORT, MSG_ENABLE_LONG},
    {L"find", CmdFind, MSG_FIND_SHORT, MSG_FIND_LONG},
    {L"findall", CmdFindAll, MSG_FINDALL_SHORT, MSG_FINDALL_LONG},
    {L"help", CmdHelp, MSG_HELP_SHORT, 0},
    {L"hwids", CmdHwIds, MSG_HWIDS_SHORT, MSG_HWIDS_LONG},
    {L"install", LocalOnly<CmdInstall>, MSG_INSTALL_SHORT, MSG_INSTALL_LONG},
    {L"listclass", CmdListClass, MSG_LISTCLASS_SHORT, MSG_LISTCLASS_LONG},
    {L"reboot", LocalOnly<CmdReboot>, MSG_REBOOT_SHORT, MSG_REBOOT_LONG},
    {L"remove", LocalOnly<CmdRemove>, MSG_REMOVE_SHORT, MSG_REMOVE_LONG},
    {L"rescan", CmdRescan, MSG_RESCAN_SHORT, MSG_RESCAN_LONG},
    {L"resources", CmdResources, MSG_RESOURCES_SHORT, MSG_RESOURCES_LONG},
    {L"restart", LocalOnly<CmdRestart>, MSG_RESTART_SHORT, MSG_RESTART_LONG},
    {L"sethwid", CmdSetHwId, MSG_SETHWID_SHORT, MSG_SETHWID_LONG},
    {L"stack", CmdStack, MSG_STACK_SHORT, MSG_STACK_LONG},
    {L"status", CmdStatus, MSG_STATUS_SHORT, MSG_STATUS_LONG},
    {L"update", LocalOnly<CmdUpdate>, MSG_UPDATE_SHORT, MSG_UPDATE_LONG},
    {L"updateni", LocalOnly<CmdUpdateNi>, MSG_UPDATENI_SHORT, MSG_UPDATENI_LONG},
    {L"?", CmdHelp, 0, 0},
    {nullptr, nullptr, 0, 0},
};

// Resource scripts (.rc) into resources in Windows' binary formats.
#pragma once

#include "common.h"
#include "preprocessor.h"

namespace rc {

// Statements and resources a script may hold: LANGUAGE, STRINGTABLE, DIALOGEX, MENU, ICON,
// VERSIONINFO, RCDATA, DLGINIT, HTML, and files or inline data of a numbered or named type (the
// manifest: `1 RT_MANIFEST "file"`). Anything else fails with its line.
std::vector<Resource> ParseScript(const std::filesystem::path &script, Preprocessor &pp);

} // namespace rc

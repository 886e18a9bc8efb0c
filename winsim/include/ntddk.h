// The kernel services of non-WDM drivers: everything of wdm.h.
#pragma once

#include <wdm.h>

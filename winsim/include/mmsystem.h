// The multimedia calls; of them, winsim has the timer's.
#pragma once

#include <timeapi.h>

// Device types and control-code layout for programs that send device controls.
#pragma once

#include <devioctl.h>

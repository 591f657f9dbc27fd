// Whether the host's hardware clock keeps UTC or local time, which decides
// how event times are shown.
#pragma once

#include <qxapi/types.h>

#include <string_view>

namespace qx {

constexpr QX_U32 kUTCStatusUTC = 0;      // the hardware clock keeps UTC
constexpr QX_U32 kUTCStatusLocal = 1;    // the hardware clock keeps local time
constexpr QX_U32 kUTCStatusUnknown = 2;  // no clock file, or no setting in it

// The convention the text of a clock file states.
QX_U32 scanClockText(std::string_view text);
// The convention of "/etc/sysconfig/clock" through the platform; 2 when it cannot be read.
QX_U32 ScanUTCStatus();
QX_U32 UTCStatus_Init();

}  // namespace qx

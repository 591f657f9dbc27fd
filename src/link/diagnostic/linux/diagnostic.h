// Management commands carried in vendor diagnostic pages (SEND DIAGNOSTIC
// page 0xE0 out, RECEIVE DIAGNOSTIC RESULTS page 0xE1 back) for ATAPI-style
// controller devices.
#pragma once

#include <qxapi/driver.h>
#include <qxapi/types.h>

namespace qx {

class DeviceFileHandle;

// Attempts of RECEIVE DIAGNOSTIC RESULTS: one with PCV set, then up to five without.
inline constexpr int kReceiveRetries = 5;

QX_U8 ATAPIFileHandle_process(DeviceFileHandle* handle, const QX_U8* vorlinxCDB, void* data,
                              QX_U32 dataLength, QX_U8 dataFlow);
QX_U8 ATAPIDiag(DeviceFileHandle* handle, QX_U8* sendPage, QX_U8* receivePage, const QX_U8* vorlinxCDB,
                void* data, QX_U32 dataLength, QX_U8 dataFlow);
// @transport, when given, receives the transport status of the last request
// (186 when the device is gone).
bool QXDiagnostic_sendAndRecev(DeviceFileHandle* handle, QX_U8* sendPage, QX_U32 sendLength,
                               QX_U8* receivePage, QX_U32 receiveLength, QX_U8* transport = nullptr);
bool LinuxATAPI_ioctl(DeviceFileHandle* handle, QX_U8 dataFlow, QX_U32 dataLength, QX_U8* page, QX_U8* cdb,
                      QX_U8 cdblength, QX_U8* transport = nullptr);

}  // namespace qx

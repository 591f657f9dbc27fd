// Whether adapter disks or VDs hold the running system.
#include <qxapi/osDisk.h>
#include <qxapi/status.h>

#include "function/osCheck/osCheck.h"
#include "transfer/share/adapterManagement.h"

extern "C" QX_API QX_U8 QX_DiskHasOS(const QX_U8 AdapterID, const QX_U8 type, const QX_U8 count,
                                     const QX_U16* ID) {
  if (type != QX_OS_CHECK_HD && type != QX_OS_CHECK_VD) return QX_STATUS_SUCCESS;
  qx::CallGuard guard;
  if (!guard) return QX_STATUS_FAILURE;
  return qx::inter_OSGuard(AdapterID, type, count, ID);
}

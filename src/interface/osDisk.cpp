// Whether adapter disks or VDs hold the running system.
#include <qxapi/osDisk.h>
#include <qxapi/status.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "function/osCheck/osCheck.h"
#include "transfer/share/adapterManagement.h"

// Two exported entries sit on the shared OS check: one passes a list of IDs to it, the other turns
// its view into a state code and a text. A type that is neither disk nor VD returns success before
// the guard is taken, so its IDs are not read.
extern "C" QX_API QX_U8 QX_DiskHasOS(const QX_U8 AdapterID, const QX_U8 type, const QX_U8 count,
                                     const QX_U16* ID) {
  if (type != QX_OS_CHECK_HD && type != QX_OS_CHECK_VD) return QX_STATUS_SUCCESS;
  qx::CallGuard guard;
  if (!guard) return QX_STATUS_FAILURE;
  return qx::inter_OSGuard(AdapterID, type, count, ID);
}

namespace {
// @shown into the caller's @text of @size bytes, cut to fit; nothing without room.
void putText(const std::string& shown, char* text, QX_U32 size) {
  if (!text || size == 0) return;
  const size_t n = std::min<size_t>(shown.size(), size - 1);
  std::memcpy(text, shown.data(), n);
  text[n] = '\0';
}
}  // namespace

extern "C" QX_API QX_U8 QX_OSDisk_Explain(const QX_U8 AdapterID, const QX_U8 type, const QX_U16 ID,
                                          char* text, QX_U32 size) {
  std::string why;
  QX_U8 answer = QX_STATUS_SUCCESS;
  if (type == QX_OS_CHECK_HD || type == QX_OS_CHECK_VD) {
    qx::CallGuard guard;
    if (guard) {
      answer = qx::inter_OSGuard(AdapterID, type, 1, &ID, &why);
    } else {
      answer = QX_STATUS_FAILURE;
      why = "the adapters are being rescanned";
    }
  }
  putText(answer == QX_STATUS_SUCCESS ? std::string() : why, text, size);
  return answer;
}

extern "C" QX_API QX_U8 QX_OSDisk_GetState(char* text, QX_U32 size) {
  const qx::OSDiskView v = qx::inter_OSDiskView();
  std::string shown;
  if (v.state == qx::OSDiskState::Unresolved) shown = v.reason;
  if (v.state == qx::OSDiskState::Resolved)
    for (const auto& d : v.disks) shown += (shown.empty() ? "" : " ") + d;
  putText(shown, text, size);
  switch (v.state) {
    case qx::OSDiskState::Resolved:
      return QX_OS_STATE_RESOLVED;
    case qx::OSDiskState::Unresolved:
      return QX_OS_STATE_UNRESOLVED;
    default:
      return QX_OS_STATE_NOT_SCANNED;
  }
}

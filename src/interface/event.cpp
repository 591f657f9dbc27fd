// Event retrieval: reads of this process's unread events, forced fetches and messages.
#include <qxapi/event.h>
#include <qxapi/status.h>

#include "function/event/additionalEvent.h"
#include "function/event/eventMessage.h"
#include "function/event/eventModule.h"
#include "function/lock/lock.h"
#include "interface/familyFrame.h"
#include "transfer/share/adapterManagement.h"

using namespace qx;

namespace {
// The management while the library is initialised; null before and after.
AdapterManagement* liveManagement(const CallGuard& guard) {
  AdapterManagement* am = currentAdapterManagement();
  // Three things must hold: the gate admitted the call, a management exists, and it is not the
  // default one. Callers need only test for null.
  return guard && am && !am->isDefault() ? am : nullptr;
}
}  // namespace

extern "C" QX_API QX_U8 QX_EVT_GetEvent(QX_U8 adapterId, QX_U8 reqCount, QX_PU8 returnCount, PEvent pEvent) {
  if (family::missing(returnCount, pEvent)) return QX_STATUS_INVALID_PARAMETER;
  *returnCount = 0;
  CallGuard guard;
  AdapterManagement* am = liveManagement(guard);
  if (!am) return QX_STATUS_NO_ADAPTER;
  ScopedLock lock(am->m_lock);
  return EventManagement_getEvent(adapterId)->getEvent(reqCount, returnCount, pEvent);
}

extern "C" QX_API QX_U8 QX_EVT_GetLostCount(QX_U8 adapterId, QX_PU32 lost) {
  CallGuard guard;
  if (!liveManagement(guard)) return QX_STATUS_NO_ADAPTER;
  if (!lost) return QX_STATUS_INVALID_PARAMETER;
  if (adapterId >= kEventSlots) return QX_STATUS_FAILURE;
  QX_U32 count = 0;
  EventManagement_lostEvents(adapterId, count);
  *lost = count;
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_EVT_FlushEvent(QX_U8 adapterId) {
  CallGuard guard;
  AdapterManagement* am = liveManagement(guard);
  if (!am) return QX_STATUS_NOT_PERFORMED;
  ScopedLock lock(am->m_lock);
  return EventManagement_getEvent(adapterId)->immediately() ? QX_STATUS_SUCCESS : QX_STATUS_NOT_PERFORMED;
}

extern "C" QX_API QX_U8 QX_EVT_GetEventMessage(QX_U8 adapterId, QX_U8 reqCount, QX_PU8 returnCount,
                                               PEvent_Message pMessage) {
  // Always 0: without a count or records nothing is read or written.
  if (family::missing(returnCount, pMessage)) return QX_STATUS_SUCCESS;
  *returnCount = 0;
  CallGuard guard;
  AdapterManagement* am = liveManagement(guard);
  if (!am) return QX_STATUS_SUCCESS;
  ScopedLock lock(am->m_lock);
  EventFunctionModule* module = EventManagement_getEvent(adapterId);
  QX_U8 filled = 0;
  while (filled + 1 < reqCount) {
    Event event;
    QX_U8 n = 0;
    if (module->getEvent(1, &n, &event) != 0 || n == 0) break;
    fillEventMessage(event, pMessage[filled]);
    ++filled;
  }
  *returnCount = filled;
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_Spare_GetCurrentInfo(QX_U8 adapterId, PCurrent_Spare_List pList) {
  return inter_SpareWalk(adapterId, pList, nullptr);
}

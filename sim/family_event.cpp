// F4: the event fetch. Bytes 1-15 of the command are 0; the answer is an
// EventRequest_V2 of up to 6 records drained from the adapter's event log.
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/event.h>

#include <cstring>

#include "qxsim/adapter.h"
#include "qxsim/families.h"

namespace qxsim {

namespace {
uint8_t fetchEvents(Adapter& adapter, Command& c) {
  for (size_t i = 1; i < c.cdb.size(); ++i)
    if (c.cdb[i] != 0) return kStatusInvalidField;
  if (c.length < sizeof(EventRequest_V2)) return kStatusInvalidRequest;
  const bool withSense = (adapter.description().advancedFeatures & QX_ADV_EVENT_SENSE) != 0;
  const size_t stride = withSense ? sizeof(DriverEvent_V2) : sizeof(DriverEvent);
  const std::vector<DriverEvent_V2> batch = adapter.events().drain();
  std::memset(c.data, 0, sizeof(EventRequest_V2));
  c.data[0] = static_cast<uint8_t>(batch.size());
  for (size_t i = 0; i < batch.size(); ++i)
    std::memcpy(c.data + offsetof(EventRequest_V2, Events) + i * stride, &batch[i], stride);
  return kStatusSuccess;
}
}  // namespace

void registerEventFamily(Adapter& adapter) { adapter.registerCommand(QX_CDB_EVENT, 0, fetchEvents); }

}  // namespace qxsim

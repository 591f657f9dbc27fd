// F4: the event fetch. Bytes 1-15 of the command are 0; the answer is an
// EventRequest_V2 of up to 6 records drained from the adapter's event log.
// FD (registered with the pass-through family): the common block
// (Pass_Through_Cmd); its inner A4 0F sets the adapter clock from data bytes 4-9 (bits 32-47, 16-31, 0-15 of
// the time, each part little-endian), on adapters that announce time sync.
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/event.h>
#include <qxapi/passthrough.h>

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

constexpr uint8_t kInnerHostTime0 = 0xA4, kInnerHostTime1 = 0x0F;
constexpr size_t kHostTimeBytes = 10;

uint16_t little16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

uint8_t answerCommonBlock(Adapter& adapter, Command& c) {
  for (size_t i = 1; i < c.cdb.size(); ++i)
    if (c.cdb[i] != 0) return kStatusInvalidField;
  if (c.length < sizeof(Pass_Through_Cmd)) return kStatusInvalidRequest;
  Pass_Through_Cmd header;
  std::memcpy(&header, c.data, sizeof header);
  const uint16_t dataLength = header.data_length;
  if (dataLength > c.length - sizeof header) return kStatusInvalidRequest;
  const uint8_t* data = c.data + sizeof header;
  // Other inner commands the firmware takes as they are.
  if (header.cdb[0] != kInnerHostTime0 || header.cdb[1] != kInnerHostTime1) return kStatusSuccess;
  if (!(adapter.description().advancedFeatures & QX_ADV_TIME_SYNC)) return kStatusUnknownCommand;
  if (dataLength < kHostTimeBytes) return kStatusInvalidRequest;
  const uint64_t time =
      uint64_t{little16(data + 4)} << 32 | uint64_t{little16(data + 6)} << 16 | little16(data + 8);
  // The clock counts seconds in 32 bits, as the event records carry them.
  if (time > UINT32_MAX) return kStatusInvalidField;
  adapter.events().setClock(static_cast<uint32_t>(time));
  return kStatusSuccess;
}

void registerEventFamily(Adapter& adapter) { adapter.registerCommand(QX_CDB_EVENT, 0, fetchEvents); }

}  // namespace qxsim

// F0: the adapter family.
#include <qxapi/driver.h>

#include <algorithm>
#include <cstring>

#include "qxsim/adapter.h"
#include "qxsim/families.h"

namespace qxsim {

namespace {
// F0 01: the information record, up to the length the host gave.
uint8_t getAdapterInfo(Adapter& adapter, Command& c) {
  Adapter_Info info = adapter.info();
  std::memcpy(c.data, &info, std::min<size_t>(c.length, sizeof info));
  return kStatusSuccess;
}
}  // namespace

void registerAdapterFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_ADAPTER, 0x01, getAdapterInfo, QX_DATA_IN);
}

}  // namespace qxsim

// F2: blocks, answered from the adapter's storage model.
#include <qxapi/blk.h>
#include <qxapi/driver.h>

#include "qxsim/families.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
uint8_t blocks(Adapter& a, Command& c) {
  return answerRecords(a, c, a.storage().blockRecords(), [](const BLOCK_INFO& r) { return r.ID; });
}

uint8_t diskBlocks(Adapter& a, Command& c) {
  return answerRecords(a, c, a.storage().hdBlockRecords(), [](const HD_Block_Info& r) { return r.ID; });
}
}  // namespace

void registerBlockFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_BLOCK, 0x00, blocks);
  adapter.registerCommand(QX_CDB_BLOCK, 0x01, diskBlocks);
}

}  // namespace qxsim

// F2: blocks, answered from the adapter's storage model.
#include <qxapi/blk.h>
#include <qxapi/driver.h>

#include "qxsim/families.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
// Both handlers take one view of the storage model and give answerRecords the list of IDs with a
// callback that builds the record for one ID; the callback reads the same view the IDs came from.
uint8_t blocks(Adapter& a, Command& c) {
  const Storage::View v = a.storage().view();
  return answerRecords<BLOCK_INFO>(a, c, v.blockIds(), [&](uint16_t id) { return v.blockInfo(id); });
}

uint8_t diskBlocks(Adapter& a, Command& c) {
  const Storage::View v = a.storage().view();
  return answerRecords<HD_Block_Info>(a, c, v.diskIds(), [&](uint16_t id) { return v.hdBlocks(id); });
}
}  // namespace

void registerBlockFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_BLOCK, 0x00, blocks);
  adapter.registerCommand(QX_CDB_BLOCK, 0x01, diskBlocks);
}

}  // namespace qxsim

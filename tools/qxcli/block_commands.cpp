// Blocks, the extents of disks that VDs are built of: block list, block disk.
#include <cstring>

#include <fmt/format.h>
#include <qxapi/blk.h>

#include "storage_output.h"

namespace qxcli {
namespace block_commands {
namespace {

// LDID is passed together with QX_BLOCK_NO_VD, the value that marks a block without a VD, so
// optionalId can tell that marker from a real ID.
Document list(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const BLOCK_INFO& b :
       listAll<BLOCK_INFO>(id, QX_BLK_GetInfo, fmt::format("listing the blocks of adapter {}", id)))
    rows.push_back(
        {fmt::format("Block {}", b.ID),
         {number("id", "ID", b.ID), number("disk", "Disk", b.HDID),
          optionalId("vd", "VD", b.LDID, QX_BLOCK_NO_VD), size("start_kib", "Start", u64Of(b.StartLBA)),
          size("size_kib", "Size", u64Of(b.Size)),
          size("reserve_kib", "Migration reserve", b.ReservedSpaceForMigration),
          number("sector_size", "Sector", b.BlockSize), jsonOnly(number("status", "Status", b.Status)),
          jsonOnly(hex("flags", "Flags", b.Flags, 4))}});
  return Document().columns("blocks", std::move(rows), fmt::format("Adapter {} has no blocks.", id));
}

// The count column shows BlkCount as reported while the ID list stops at QX_HD_MAX_BLOCKS, so the
// count can be larger than the number of IDs beside it.
Document disk(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const HD_Block_Info& d : listAll<HD_Block_Info>(
           id, QX_BLK_GetHDBlock, fmt::format("listing the blocks of each disk of adapter {}", id))) {
    std::vector<uint64_t> blocks;
    // BlkCount ends the used entries, and the fixed limit keeps a larger count from reading on
    // past the array. A count of 3 takes entries 0 to 2.
    for (size_t i = 0; i < d.BlkCount && i < QX_HD_MAX_BLOCKS; ++i) blocks.push_back(d.BlockIDs[i]);
    rows.push_back({fmt::format("Disk {}", d.ID),
                    {number("disk", "Disk", d.ID), number("count", "Blocks", d.BlkCount),
                     idList("blocks", "Block IDs", blocks)}});
  }
  return Document().columns("disks", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};

}  // namespace
}  // namespace block_commands

std::vector<CommandEntry> blockCommands() {
  using namespace block_commands;
  return {
      {{"block", "list"}, "List the blocks of an adapter with their extents", {kId}, list},
      {{"block", "disk"}, "List the blocks each disk holds", {kId}, disk},
  };
}

}  // namespace qxcli

/*
 * Builds the benchmark machines, either as JSON scenario text or directly in the emulator, and
 * measures what is done on them. Both builders derive serials and VD members from plain indexes,
 * so equal arguments give equal machines. walk pages through a list in a buffer the caller keeps
 * between calls, while clearCommands and commandsSent go before and after a measured stretch.
 */
#include "machines.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace qxbench {

namespace {

constexpr unsigned kPerExpander = 32;
constexpr uint64_t kDiskSectors = 7814037168ull;  // 4 TB of 512-byte sectors
constexpr uint64_t kMemberSectors = 1000000000ull;

// Upper-case hex padded with zeros to at least @width digits; a larger value grows longer rather
// than being cut, so hex(31, 4) gives 001F.
std::string hex(uint64_t value, int width) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::string fullMachineScenario(unsigned adapters, unsigned disks, unsigned vds) {
  using nlohmann::ordered_json;
  // Rounds up so that a partly filled expander still exists: 128 disks need 4, 33 need 2.
  const unsigned expanders = (disks + kPerExpander - 1) / kPerExpander;
  ordered_json scenario = {{"name", "full machine: " + std::to_string(adapters) + " adapters, " +
                                        std::to_string(disks) + " disks and " + std::to_string(vds) +
                                        " RAID 5 VDs each"}};
  ordered_json list = ordered_json::array();
  for (unsigned a = 0; a < adapters; ++a) {
    ordered_json adapter;
    if (a < 4) {
      adapter["node"] = "character";
      adapter["major"] = 250 + a;
    } else {
      adapter["node"] = "virtualDevice";
      adapter["sg"] = a - 4;
    }
    // maxHD stops at 255 while maxHDExt carries the full disk count. The block limit is at least
    // 512, so 32 VDs, with 128 member disks, still get 512.
    adapter["info"] = {{"model", "QX-7380-24i"}, {"serial", "QXFULL" + hex(a, 8)},
                       {"portCount", 8},         {"maxHD", disks < 255 ? disks : 255},
                       {"maxHDExt", disks},      {"maxExpander", expanders},
                       {"maxLogicalDrive", vds}, {"maxTotalBlocksV2", vds * 4 < 512 ? 512 : vds * 4}};
    ordered_json exp = ordered_json::array();
    // Expander IDs follow straight after the disk IDs, which keeps the two ranges apart; the
    // disks' parent values rely on this numbering.
    for (unsigned e = 0; e < expanders; ++e)
      exp.push_back({{"id", disks + e},
                     {"phys", {e}},
                     {"phyCount", kPerExpander + 1},
                     {"sasAddress", "5001E2C0" + hex(a, 2) + hex(e, 2) + "0000"}});
    adapter["expanders"] = std::move(exp);
    ordered_json d = ordered_json::array();
    // Phy 0 is left out of the disk numbering, hence the extra phy in phyCount. With 128 disks,
    // disk 40 has parent 128 + 1 = 129 and phy 1 + 8 = 9.
    for (unsigned i = 0; i < disks; ++i)
      d.push_back({{"id", i},
                   {"parent", disks + i / kPerExpander},
                   {"phys", {1 + i % kPerExpander}},
                   {"sectors", kDiskSectors},
                   {"serial", "QXF" + hex(a, 2) + hex(i, 4)},
                   {"sasAddress", "5000C5" + hex(a, 2) + hex(i, 8)}});
    adapter["disks"] = std::move(d);
    ordered_json v = ordered_json::array();
    // VD i takes disks 4i to 4i + 3, so @vds may be at most a quarter of @disks for all members to
    // exist; 32 VDs use up 128 disks.
    for (unsigned i = 0; i < vds; ++i)
      v.push_back({{"level", "raid5"},
                   {"disks", {4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3}},
                   {"memberSectors", kMemberSectors}});
    adapter["virtualDisks"] = std::move(v);
    list.push_back(std::move(adapter));
  }
  scenario["adapters"] = std::move(list);
  return scenario.dump(1) + "\n";
}

// Disk counts below 8192 keep the VD count within the uint8_t limit field.
qxsim::Adapter& scaledAdapter(qxtest::EmulatedMachine& m, unsigned disks) {
  const unsigned vds = scaledVds(disks);
  qxsim::AdapterDescription d;
  d.maxHD = 128;
  d.maxHDExt = static_cast<uint16_t>(disks);
  d.maxLogicalDrive = static_cast<uint8_t>(vds < 32 ? 32 : vds);
  // Each disk gets one block, as a VD member or a free one, so this limit leaves 4 * vds to spare.
  d.maxTotalBlocksV2 = static_cast<uint16_t>(disks + 4 * vds);
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, d);
  qxsim::Storage& s = a.storage();
  s.batch([&] {
    // Disks go in first because the VDs and free blocks below refer to them by ID.
    for (unsigned id = 0; id < disks; ++id) {
      qxsim::Disk disk;
      disk.id = static_cast<uint16_t>(id);
      disk.sectors = kDiskSectors;
      char serial[24];
      std::snprintf(serial, sizeof serial, "QXS%06u", id);
      disk.serial = serial;
      s.addDisk(disk);
    }
    for (unsigned v = 0; v < vds; ++v) {
      qxsim::VdSpec layout;
      layout.raidMode = 0x05;
      const auto first = static_cast<uint16_t>(32 * v);
      layout.disks = {first, static_cast<uint16_t>(first + 1), static_cast<uint16_t>(first + 2),
                      static_cast<uint16_t>(first + 3)};
      layout.memberSectors = kMemberSectors;
      s.createVd(layout);
    }
    // The second test catches a last group too short for a VD. With 100 disks there are 3 VDs, on
    // disks 0-3, 32-35 and 64-67, so disks 96-99 get free blocks as well.
    for (unsigned id = 0; id < disks; ++id)
      if (id % 32 >= 4 || id / 32 >= vds) s.addBlock(static_cast<uint16_t>(id), 0, kMemberSectors);
  });
  return a;
}

// A result of 0 stands for an empty list as well as a failed page, even when earlier pages
// succeeded. Afterwards @buf holds only the last page, since each reply replaces the one before.
size_t walk(QX_U8 (*fn)(QX_U8, Info_Request*), QX_U8 adapter, size_t recordSize, QX_U16 room,
            std::vector<QX_U8>& buf) {
  // A buffer of the right size is reused as it is: clearing a large one would hide what a walk costs.
  const size_t size = sizeof(RequestHeader) + recordSize * room;
  if (buf.size() != size) buf.assign(size, 0);
  size_t seen = 0;
  QX_U16 start = 0;
  for (;;) {
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.startingIndexOrId = start;
    h.numRequested = room;
    std::memcpy(buf.data(), &h, sizeof h);
    if (fn(adapter, reinterpret_cast<Info_Request*>(buf.data())) != 0) return 0;
    std::memcpy(&h, buf.data(), sizeof h);
    seen += h.numReturned;
    // Requiring a larger index guarantees that the loop ends even if a reply points back to its
    // own start.
    if (h.nextStartingIndex == QX_NO_MORE_ENTRIES || h.nextStartingIndex <= start) return seen;
    start = h.nextStartingIndex;
  }
}

// Counts the entries still in the logs, so an adapter with a log limit adds no more than its log
// keeps.
size_t commandsSent(qxsim::Machine& m) {
  size_t n = 0;
  for (size_t i = 0; i < m.adapterCount(); ++i) n += m.adapter(i).commandLog().size();
  return n;
}

void clearCommands(qxsim::Machine& m) {
  for (size_t i = 0; i < m.adapterCount(); ++i) m.adapter(i).clearCommandLog();
}

}  // namespace qxbench

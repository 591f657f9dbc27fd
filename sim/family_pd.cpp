// F3 and the disk commands of F1: the disk list, topology and per-disk
// queries, all answered from the adapter's storage model.
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/pd.h>

#include <algorithm>
#include <cstring>

#include "qxsim/families.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
// Handler over one view of the adapter's storage: @answer(adapter, view, command) -> status.
template <typename F>
Handler onStorage(F answer) {
  // The view is fetched anew for each command, so a handler answers from the storage as it stands
  // at that call. It need only last until answer returns, so a handler must not keep a reference
  // into it.
  return [answer](Adapter& a, Command& c) { return answer(a, a.storage().view(), c); };
}
using View = Storage::View;

// Hands over the ID list and a callback that builds one record from an ID. The other record
// queries here work the same way and differ only in record type, ID list and the view method
// called.
uint8_t hdInfo(Adapter& a, const View& v, Command& c) {
  return answerRecords<HD_Info>(a, c, v.diskIds(), [&](uint16_t id) { return v.hdInfo(id); });
}

uint8_t hdInfoExt(Adapter& a, const View& v, Command& c) {
  // A failure set in the storage model replaces the whole answer with its status. Without one the
  // reply is the same as that of F3 00.
  if (auto failure = a.storage().extendedDiskListFailure()) return *failure;
  return hdInfo(a, v, c);
}

uint8_t expanders(Adapter& a, const View& v, Command& c) {
  return answerRecords<Exp_Info>(a, c, v.expanderIds(), [&](uint16_t id) { return v.expInfo(id); });
}

uint8_t portMultipliers(Adapter& a, const View& v, Command& c) {
  return answerRecords<PM_Info>(a, c, v.portMultiplierIds(), [&](uint16_t id) { return v.pmInfo(id); });
}

uint8_t config(Adapter& a, const View& v, Command& c) {
  return answerRecords<HD_CONFIG>(a, c, v.diskIds(), [&](uint16_t id) { return v.config(id); });
}

uint8_t smart(Adapter& a, const View& v, Command& c) {
  return answerRecords<HD_SMART_STATUS>(a, c, v.diskIds(), [&](uint16_t id) { return v.smart(id); });
}

uint8_t raidStatus(Adapter& a, const View& v, Command& c) {
  return answerRecords<HD_RAID_STATUS>(a, c, v.diskIds(), [&](uint16_t id) { return v.raidStatus(id); });
}

// Without a request header the host finds the end of the free-space list by an ID of 0xFF.
class FreeSpaceList : public ListSource {
 public:
  // Both the view and its ID list are held by reference, so the view must outlive this object. In
  // freeSpace the object is a temporary that ends with the answerList call, while the view is
  // still alive.
  FreeSpaceList(const View& v, bool endMark) : v_(v), ids_(v.freeSpaceDiskIds()), endMark_(endMark) {}
  // With three disks and the end mark the size is 4, and position 3 is the mark. An empty list
  // with the mark still yields one record.
  size_t size() const override { return ids_.size() + (endMark_ ? 1 : 0); }
  std::optional<size_t> positionOf(uint16_t id) const override {
    // The binary search needs the IDs in ascending order; otherwise a listed disk could be
    // reported as absent.
    auto i = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (i != ids_.end() && *i == id) return static_cast<size_t>(i - ids_.begin());
    // Tested after the real disks, so the mark's ID resolves to the position just past the last
    // one.
    if (endMark_ && id == 0xFF) return ids_.size();
    return std::nullopt;
  }
  void render(size_t position, uint8_t* slot, size_t recordSize) const override {
    // Starts zeroed, so the end mark carries nothing but its ID.
    HD_FreeSpaceInfo r{};
    if (position < ids_.size())
      r = v_.freeSpace(ids_[position]);
    else
      r.ID = 0xFF;
    // A recordSize smaller than the structure cuts the record short; a larger one leaves the rest
    // of the slot untouched.
    std::memcpy(slot, &r, std::min(recordSize, sizeof r));
  }

 private:
  const View& v_;
  const std::vector<uint16_t>& ids_;
  bool endMark_;
};

uint8_t freeSpace(Adapter& a, const View& v, Command& c) {
  // The mark is left out only if the command is paged and the adapter has a nonzero transfer
  // limit. A paged command with a limit of 0 still gets it.
  return answerList(a, c, sizeof(HD_FreeSpaceInfo), FreeSpaceList(v, !(c.paged() && a.transferLimit() != 0)));
}

uint8_t bga(Adapter& a, const View& v, Command& c) {
  return answerRecords<HD_BGA_STATUS>(a, c, v.diskIds(), [&](uint16_t id) { return v.bga(id); });
}

uint8_t mbr(Adapter&, const View& v, Command& c) {
  if (c.length < sizeof(HD_MBR_Info)) return kStatusInvalidRequest;
  HD_MBR_Info r = v.mbr();
  std::memcpy(c.data, &r, sizeof r);
  return kStatusSuccess;
}

// The RCT list lives with the disk's debug state, which the debug commands share.
uint8_t rctCount(Adapter& a, const View& v, Command& c) {
  // The ID is checked against the model before it is used as an index into the firmware's disks.
  if (!v.disk(cdbId(c))) return kStatusNoSuchEntry;
  if (c.length < sizeof(QX_U32)) return kStatusInvalidRequest;
  const auto n = static_cast<QX_U32>(a.firmware().disks[cdbId(c)].rct.size());
  std::memcpy(c.data, &n, sizeof n);
  return kStatusSuccess;
}

uint8_t rctList(Adapter& a, const View& v, Command& c) {
  if (!v.disk(cdbId(c))) return kStatusNoSuchEntry;
  const auto& list = a.firmware().disks[cdbId(c)].rct;
  // Only whole records are copied: room for two and a half records and a list of four gives two. A
  // buffer too small for one record still succeeds, with nothing written.
  const size_t n = std::min<size_t>(c.length / sizeof(RCT_Record), list.size());
  // An empty list may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(c.data, list.data(), n * sizeof(RCT_Record));
  return kStatusSuccess;
}

// F3 0F: flow 1 stores the data area, anything else reads it back.
uint8_t oem(Adapter& a, const View&, Command& c) {
  if (!(a.description().advancedFeatures & QX_ADV_OEM_DATA)) return kStatusUnknownCommand;
  constexpr size_t kData = offsetof(PD_OEM_Data, data);
  // The lower bound keeps the subtraction below from wrapping; the upper bound keeps the data
  // within the structure's data field.
  if (c.length < kData || c.length > sizeof(PD_OEM_Data)) return kStatusInvalidRequest;
  const bool write = c.data[offsetof(PD_OEM_Data, flow)] == 1;
  if (!a.storage().oemData(cdbId(c), write, c.data + kData, c.length - kData)) return kStatusNoSuchEntry;
  return kStatusSuccess;
}
}  // namespace

void registerPdFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_PD, 0x00, onStorage(hdInfo));
  adapter.registerCommand(QX_CDB_PD, 0x01, onStorage(expanders));
  adapter.registerCommand(QX_CDB_PD, 0x02, onStorage(portMultipliers));
  adapter.registerCommand(QX_CDB_PD, 0x03, onStorage(config));
  adapter.registerCommand(QX_CDB_PD, 0x08, onStorage(smart));
  adapter.registerCommand(QX_CDB_PD, 0x09, onStorage(hdInfoExt));
  adapter.registerCommand(QX_CDB_PD, 0x0F, onStorage(oem));
  // These subcommands share the F1 group with those of registerVdFamily, so a number added here
  // must not be in use there.
  adapter.registerCommand(QX_CDB_LOGICAL, 0x0E, onStorage(raidStatus));
  adapter.registerCommand(QX_CDB_LOGICAL, 0x14, onStorage(freeSpace));
  adapter.registerCommand(QX_CDB_LOGICAL, 0x15, onStorage(mbr));
  adapter.registerCommand(QX_CDB_LOGICAL, 0x1A, onStorage(rctCount));
  adapter.registerCommand(QX_CDB_LOGICAL, 0x1B, onStorage(rctList));
  adapter.registerCommand(QX_CDB_LOGICAL, 0x1E, onStorage(bga));
}

}  // namespace qxsim

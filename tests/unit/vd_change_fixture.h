// VD changes through the library against an emulated adapter whose RAID
// commands are stand-ins: they record what the library sends and answer a
// status (and a size) a test chooses, so the tests see the library's side alone.
#pragma once

#include <qxapi/qxapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <qxsim/storage_commands.h>

#include "interface/pdInternal.h"

#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace qxtest {

class VdChangeTest : public StorageTest {
 protected:
  // An adapter of @d with disks 1..@disks of @sectorSize bytes and the RAID stand-ins; not yet started.
  qxsim::Adapter& build(qxsim::AdapterDescription d = {}, QX_U16 disks = 10, QX_U32 sectorSize = 512) {
    qxsim::Adapter& ad = add(d);
    for (QX_U16 id = 1; id <= disks; ++id) {
      qxsim::Disk one = disk(id, 1ull << 24, sectorSize);
      one.serial = "DISK" + std::to_string(id);
      storage().addDisk(one);
    }
    stubRaidCommands();
    return ad;
  }

  // F1 00/01/04/08/09/0A/0B/0C/13/16/2D/2F answer answers_[sub] (0 unless set); F1 01 and F1 16 write
  // sizeBlocks_ into the record's Size.
  void stubRaidCommands() {
    struct Sub {
      QX_U8 sub;
      QX_U8 direction;
    };
    const Sub subs[] = {{0x00, QX_DATA_OUT}, {0x01, QX_DATA_BOTH}, {0x04, QX_DATA_OUT}, {0x08, QX_DATA_OUT},
                        {0x09, QX_DATA_OUT}, {0x0A, QX_DATA_OUT},  {0x0B, QX_DATA_OUT}, {0x0C, QX_DATA_OUT},
                        {0x13, QX_DATA_OUT}, {0x16, QX_DATA_BOTH}, {0x2D, QX_DATA_OUT}, {0x2F, QX_DATA_OUT}};
    for (const Sub& s : subs)
      a().registerCommand(
          QX_CDB_LOGICAL, s.sub,
          [this, sub = s.sub](qxsim::Adapter&, qxsim::Command& c) -> uint8_t {
            if ((sub == 0x01 || sub == 0x16) && c.length >= sizeof(Create_LD_Param)) {
              const QX_U64 size{static_cast<QX_U32>(sizeBlocks_), static_cast<QX_U32>(sizeBlocks_ >> 32)};
              std::memcpy(c.data + offsetof(Create_LD_Param, Size), &size, sizeof size);
            }
            auto answer = answers_.find(sub);
            return answer == answers_.end() ? 0 : answer->second;
          },
          s.direction);
  }

  // A record for @mode over @members with @parity parity disks; 64 KiB stripe, size 0.
  static Create_LD_Param param(QX_U8 mode, std::vector<QX_U16> members, QX_U8 parity = 0) {
    Create_LD_Param p;
    std::memset(&p, 0, sizeof p);
    p.RaidMode = mode;
    p.HDCount = static_cast<QX_U8>(members.size());
    p.NumParityDisk = parity;
    p.StripeBlockSize = 64;
    p.CachePolicy = 0x01;
    std::memcpy(p.HDIDs, members.data(), std::min<size_t>(members.size(), QX_LD_MAX_MEMBERS) * 2);
    return p;
  }
  // Members 1..@n.
  static std::vector<QX_U16> disks(QX_U16 n) {
    std::vector<QX_U16> ids;
    for (QX_U16 i = 1; i <= n; ++i) ids.push_back(i);
    return ids;
  }

  // The F1 commands of sub-command @sub in the log.
  std::vector<qxsim::LoggedCommand> sent(QX_U8 sub) const {
    std::vector<qxsim::LoggedCommand> out;
    for (const auto& c : const_cast<VdChangeTest*>(this)->a().commandLog())
      if (c.cdb[0] == QX_CDB_LOGICAL && c.cdb[1] == sub) out.push_back(c);
    return out;
  }
  // The record of the one command @sub sent; fails the test when there is not exactly one.
  Create_LD_Param sentRecord(QX_U8 sub) const {
    Create_LD_Param p;
    std::memset(&p, 0xEE, sizeof p);
    const auto all = sent(sub);
    EXPECT_EQ(all.size(), 1u) << "F1 " << int{sub};
    if (all.size() == 1 && all[0].dataSent.size() == sizeof p)
      std::memcpy(&p, all[0].dataSent.data(), sizeof p);
    return p;
  }
  // The sub-commands of the RAID changes in the log, in order (the checks' reads left out).
  std::vector<QX_U8> changes() const {
    static const QX_U8 raid[] = {0x00, 0x01, 0x04, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x13, 0x16, 0x2D, 0x2F};
    std::vector<QX_U8> out;
    for (const auto& c : const_cast<VdChangeTest*>(this)->a().commandLog())
      if (c.cdb[0] == QX_CDB_LOGICAL &&
          std::find(std::begin(raid), std::end(raid), c.cdb[1]) != std::end(raid))
        out.push_back(c.cdb[1]);
    return out;
  }

  // The system on host disk sda, outside the adapter.
  void rootOnHostDisk() {
    m.host().clear();
    m.host().disk("sda", 8, 0, "HOSTDISK");
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
  }
  // The system on partition 1 of the host's view of VD @vd.
  void rootOnVd(QX_U16 vd) {
    rootOnHostDisk();
    const std::string name = m.host().presentVds(a()).at(vd);
    m.host().partition(name, name + "1", 8, 17);
    m.host().mountTable("/dev/" + name + "1 / ext4 rw 0 0\n");
  }
  // The system on partition 1 of disk @hd, which the adapter passes through to the host.
  void rootOnPassThrough(QX_U16 hd) {
    rootOnHostDisk();
    const std::string name = m.host().presentPassThrough(a(), hd);
    m.host().partition(name, name + "1", 8, 33);
    m.host().mountTable("/dev/" + name + "1 / ext4 rw 0 0\n");
  }
  // Sectors written to each disk of the sector store.
  std::map<QX_U16, uint64_t> writtenSectors() {
    return a().withFirmware([](qxsim::FirmwareState& f) {
      std::map<QX_U16, uint64_t> out;
      for (auto& [id, d] : f.disks) out[id] = d.sectors.writtenSectors();
      return out;
    });
  }

  std::map<QX_U8, QX_U8> answers_;
  unsigned long long sizeBlocks_ = 0;
};

inline unsigned long long sizeOf(const Create_LD_Param& p) { return u64(p.Size); }

}  // namespace qxtest

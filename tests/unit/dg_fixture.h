// Disk-group operations through the library against an emulated adapter
// whose DG commands are stand-ins: they record what the library sends,
// answer a status a test chooses, and list the DG records a test gives.
#pragma once

#include <qxapi/qxapi.h>

#include <qxsim/list_command.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "interface/dgInternal.h"

#include "vd_change_fixture.h"

namespace qxtest {

class DgTest : public VdChangeTest {
 protected:
  // An adapter of @d with disks 1..@disks, the RAID and the DG stand-ins; not yet started.
  qxsim::Adapter& buildDg(qxsim::AdapterDescription d = {}, QX_U16 disks = 10, QX_U32 sectorSize = 512) {
    qxsim::Adapter& ad = build(d, disks, sectorSize);
    stubDgCommands();
    return ad;
  }

  // A DG as the adapter writes it: @vds in the first slots, no spares, sizes in blocks.
  static DG_Info wireDg(QX_U16 id, QX_U8 mode, std::vector<QX_U16> members, std::vector<QX_U16> vds = {},
                        QX_U32 blockSize = 512) {
    DG_Info d;
    std::memset(&d, 0, sizeof d);
    d.DGID = id;
    d.RaidMode = mode;
    d.BlockSize = blockSize;
    d.StripeBlockSize = static_cast<QX_U16>(64 * 1024 / blockSize);
    d.PDCount = static_cast<QX_U8>(members.size());
    std::memset(d.PDIDs, 0xFF, sizeof d.PDIDs);
    std::memset(d.VDIDs, 0xFF, sizeof d.VDIDs);
    std::memset(d.SparePDIDs, 0xFF, sizeof d.SparePDIDs);
    if (!members.empty()) std::memcpy(d.PDIDs, members.data(), members.size() * 2);
    if (!vds.empty()) std::memcpy(d.VDIDs, vds.data(), vds.size() * 2);
    d.VDSlotCount = static_cast<QX_U8>(vds.size());
    return d;
  }

  // F1 1F/20/21/23/26/27/2B and F0 14/15 answer answers_[sub]; F1 1F names a new DG nextDg_ and lists
  // it, F1 20 names the VD nextVd_; both write sizeBlocks_ when asked for size 0. F1 22 and 2A list dgs_.
  void stubDgCommands() {
    struct Sub {
      QX_U8 group, sub, direction;
    };
    const Sub subs[] = {{QX_CDB_LOGICAL, 0x1F, QX_DATA_BOTH}, {QX_CDB_LOGICAL, 0x20, QX_DATA_BOTH},
                        {QX_CDB_LOGICAL, 0x21, QX_DATA_OUT},  {QX_CDB_LOGICAL, 0x23, QX_DATA_OUT},
                        {QX_CDB_LOGICAL, 0x26, QX_DATA_OUT},  {QX_CDB_LOGICAL, 0x27, QX_DATA_OUT},
                        {QX_CDB_LOGICAL, 0x2B, QX_DATA_OUT},  {QX_CDB_ADAPTER, 0x14, QX_DATA_BOTH},
                        {QX_CDB_ADAPTER, 0x15, QX_DATA_BOTH}};
    for (const Sub& s : subs)
      a().registerCommand(
          s.group, s.sub,
          [this, sub = s.sub](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
            auto answer = answers_.find(sub);
            const QX_U8 status = answer == answers_.end() ? 0 : answer->second;
            if (sub == 0x1F && c.length >= sizeof(CreateOrModify_DG_Param)) {
              CreateOrModify_DG_Param p;
              std::memcpy(&p, c.data, sizeof p);
              if (p.DGID == QX_DG_NEW) p.DGID = nextDg_;
              if (u64(p.Size) == 0) p.Size = qx::inter_ToU64(sizeBlocks_);
              std::memcpy(c.data, &p, sizeof p);
              if (status == 0 && c.cdb[2] == 0) {
                std::vector<QX_U16> members(std::min<size_t>(p.PDCount, QX_DG_MAX_PD));
                if (!members.empty())
                  std::memcpy(members.data(), c.data + offsetof(CreateOrModify_DG_Param, PDIDs),
                              members.size() * 2);
                dgs_.push_back(wireDg(p.DGID, p.RaidMode, members, {}, p.BlockSize));
                std::memcpy(dgs_.back().Name, p.Name, sizeof p.Name);
                dgs_.back().NumParityDisk = p.NumParityDisk;
              }
            }
            if (sub == 0x20 && c.length >= sizeof(CreateOrModify_VD_Param)) {
              CreateOrModify_VD_Param p;
              std::memcpy(&p, c.data, sizeof p);
              p.VDID = nextVd_;
              if (modelVds_ && status == 0) p.VDID = modelVd(ad, p);
              if (u64(p.Size) == 0) p.Size = qx::inter_ToU64(sizeBlocks_);
              std::memcpy(c.data, &p, sizeof p);
            }
            return status;
          },
          s.direction);
    a().registerCommand(
        QX_CDB_LOGICAL, 0x22,
        [this](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
          if (answers_.count(0x22)) return answers_[0x22];
          std::vector<qxsim::ListRecord> list;
          for (const DG_Info& d : dgs_) {
            std::vector<uint8_t> bytes(sizeof d);
            std::memcpy(bytes.data(), &d, sizeof d);
            list.push_back({d.DGID, bytes});
          }
          return qxsim::answerList(ad, c, sizeof(DG_Info), list);
        },
        QX_DATA_BOTH);
    a().registerCommand(
        QX_CDB_LOGICAL, 0x2A,
        [this](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
          std::vector<qxsim::ListRecord> list;
          for (const DG_Info& d : dgs_) {
            DG_CONFIG cfg;
            std::memset(&cfg, 0, sizeof cfg);
            cfg.DGID = d.DGID;
            std::memcpy(cfg.Name, d.Name, sizeof cfg.Name);
            std::vector<uint8_t> bytes(sizeof cfg);
            std::memcpy(bytes.data(), &cfg, sizeof cfg);
            list.push_back({d.DGID, bytes});
          }
          return qxsim::answerList(ad, c, sizeof(DG_CONFIG), list);
        },
        QX_DATA_BOTH);
  }

  // With modelVds_, F1 20 makes the VD in the storage model over its DG's members and lists it in the DG.
  QX_U16 modelVd(qxsim::Adapter& ad, const CreateOrModify_VD_Param& p) {
    for (DG_Info& d : dgs_) {
      if (d.DGID != p.DGID) continue;
      qxsim::VdSpec layout;
      // The firmware's codes for what the host sent as a mirror over more than two disks.
      layout.raidMode = d.RaidMode == QX_RAID_1 && d.PDCount > 2
                            ? (d.PDCount % 2 ? QX_RAID_1_ODD : QX_RAID_10)
                            : d.RaidMode;
      layout.parityDisks = d.NumParityDisk;
      std::vector<QX_U16> members(std::min<size_t>(d.PDCount, QX_DG_MAX_PD));
      if (!members.empty())
        std::memcpy(members.data(), reinterpret_cast<const QX_U8*>(&d) + offsetof(DG_Info, PDIDs),
                    members.size() * 2);
      layout.disks = members;
      layout.memberSectors = 1 << 20;
      layout.dgId = d.DGID;
      layout.name = text(p.Name, sizeof p.Name);
      const QX_U16 id = ad.storage().createVd(layout);
      const QX_U8 slot = d.VDSlotCount++;
      d.VDIDs[slot] = id;
      return id;
    }
    return 0xFFFF;
  }

  // The commands of group @group and sub-command @sub in the log.
  std::vector<qxsim::LoggedCommand> sentOf(QX_U8 group, QX_U8 sub) {
    std::vector<qxsim::LoggedCommand> out;
    for (const auto& c : a().commandLog())
      if (c.cdb[0] == group && c.cdb[1] == sub) out.push_back(c);
    return out;
  }
  // The record of the one command (@group, @sub); fails the test when there is not exactly one.
  template <typename Record>
  Record sentAs(QX_U8 group, QX_U8 sub) {
    Record r;
    std::memset(&r, 0xEE, sizeof r);
    const auto all = sentOf(group, sub);
    EXPECT_EQ(all.size(), 1u) << std::hex << int{group} << " " << int{sub};
    if (all.size() == 1 && all[0].dataSent.size() == sizeof r)
      std::memcpy(&r, all[0].dataSent.data(), sizeof r);
    return r;
  }
  // The DG-changing commands in the log, as (group, sub), in order (reads left out).
  std::vector<std::pair<QX_U8, QX_U8>> dgChanges() {
    std::vector<std::pair<QX_U8, QX_U8>> out;
    for (const auto& c : a().commandLog()) {
      const bool f1 =
          c.cdb[0] == QX_CDB_LOGICAL &&
          (c.cdb[1] == 0x1F || c.cdb[1] == 0x20 || c.cdb[1] == 0x21 || c.cdb[1] == 0x23 || c.cdb[1] == 0x26 ||
           c.cdb[1] == 0x27 || c.cdb[1] == 0x2B || c.cdb[1] == 0x04 || c.cdb[1] == 0x0A);
      const bool f0 = c.cdb[0] == QX_CDB_ADAPTER && (c.cdb[1] == 0x14 || c.cdb[1] == 0x15);
      if (f1 || f0) out.emplace_back(c.cdb[0], c.cdb[1]);
    }
    return out;
  }
  static std::vector<QX_U8> cdbOf(const qxsim::LoggedCommand& c) { return {c.cdb.begin(), c.cdb.end()}; }
  // A CDB of @group, @sub and then @rest, zero-filled to 16 bytes.
  static std::vector<QX_U8> cdb(QX_U8 group, QX_U8 sub, std::vector<QX_U8> rest = {}) {
    std::vector<QX_U8> out{group, sub};
    out.insert(out.end(), rest.begin(), rest.end());
    out.resize(16, 0);
    return out;
  }

  std::vector<DG_Info> dgs_;
  QX_U16 nextDg_ = 3;
  QX_U16 nextVd_ = 5;
  bool modelVds_ = false;
};

}  // namespace qxtest

// Adapter answers and their normalisation: every list the library reads
// (disks, expanders, port multipliers, free space, disk configuration, SMART,
// RAID and activity status, VDs, DGs, blocks, enclosures, AES, Tandrel) and
// the records read one at a time, with every command the library sends
// answered from the input (support/scripted_machine.h). The adapter
// information record and the per-adapter start have adapter_rescan.
//
// Input: op (u8), a request byte (bit 0: the fixed-record adapter, else the
// paged one; bits 1-2: request type 1 list, 2 by ID, 0 and 3 as they are),
// the starting index or ID (u16), numRequested (u8), a parameter byte, then
// the answers of the script.
// Checks: no memory error in the caller's exactly sized buffers or the
// library's; a list that succeeded never reports more records than the caller
// asked for, and one that failed none (the extended disk list, the RAID
// status, the VD lists and the AES and Tandrel lists keep the header the
// adapter or the fixed-record package left); the records kept are normalised as
// their family says (unfilled and hidden slots dropped, the adapter number set, sector sizes below 1024 read
// as 512, texts ended, offline states folded, LED and activity bits masked); the MBR table's count stays
// inside the table; a rescan leaves an adapter table whose records can be read.
#include <qxapi/adapter.h>
#include <qxapi/aes.h>
#include <qxapi/bbu.h>
#include <qxapi/blk.h>
#include <qxapi/dg.h>
#include <qxapi/enc.h>
#include <qxapi/pd.h>
#include <qxapi/phy.h>
#include <qxapi/status.h>
#include <qxapi/tandrel.h>
#include <qxapi/vd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "support/scripted_machine.h"

namespace {

using qxtest::fuzz::ScriptedMachine;

template <typename Record>
Record recordAt(const std::vector<uint8_t>& request, size_t i) {
  Record r;
  std::memcpy(&r, request.data() + sizeof(RequestHeader) + i * sizeof r, sizeof r);
  return r;
}

bool blockSizeNormal(QX_U32 b) { return b == 512 || b >= 1024; }

bool hasAes(QX_U8 adapter) {
  Adapter_Info info;
  QX_U8 n = 0;
  return QX_Adapter_GetInfo(adapter, &n, &info) == QX_STATUS_SUCCESS && (info.AdvancedFeatures & QX_ADV_AES);
}

// One list export and what each record it keeps must satisfy.
struct ListOp {
  QX_U8 (*call)(QX_U8, PInfo_Request);
  size_t recordSize;
  // Checks record @i of the answered request; @adapter is the caller's adapter number.
  std::function<void(const std::vector<uint8_t>&, size_t, QX_U8)> kept;
  bool zeroOnFailure = true;  // a failed list reports no records; else it keeps what the adapter wrote
};

template <typename Record, typename Check>
std::function<void(const std::vector<uint8_t>&, size_t, QX_U8)> each(Check check) {
  return [check](const std::vector<uint8_t>& request, size_t i, QX_U8 adapter) {
    check(recordAt<Record>(request, i), adapter);
  };
}

const auto kNoCheck = [](const std::vector<uint8_t>&, size_t, QX_U8) {};

const std::vector<ListOp>& listOps() {
  static const std::vector<ListOp> ops = {
      {QX_PD_GetHDInfo, sizeof(HD_Info), each<HD_Info>([](const HD_Info& d, QX_U8 a) {
         QX_FUZZ_CHECK(d.Link.Self.DevType != 0 && d.DeviceType != QX_DEVICETYPE_SES);
         QX_FUZZ_CHECK(!(d.HDType & QX_HDTYPE_HIDDEN) && d.AdapterID == a && blockSizeNormal(d.BlockSize));
         QX_FUZZ_CHECK((d.LocateLEDStatus & 0x06) == 0);
         QX_FUZZ_CHECK(!(d.ConnectionType & QX_CONN_DIRECT) || !(d.ConnectionType & QX_CONN_EXPANDER));
       })},
      {QX_PD_GetHDInfo_Ext, sizeof(HD_Info), each<HD_Info>([](const HD_Info& d, QX_U8 a) {
         QX_FUZZ_CHECK(d.Link.Self.DevType != 0 && d.DeviceType != QX_DEVICETYPE_SES);
         QX_FUZZ_CHECK(!(d.HDType & QX_HDTYPE_HIDDEN) && d.AdapterID == a && blockSizeNormal(d.BlockSize));
       }),
       false},
      {QX_PD_GetExpanderInfo, sizeof(Exp_Info), each<Exp_Info>([](const Exp_Info& e, QX_U8 a) {
         QX_FUZZ_CHECK(e.Link.Self.DevType != 0 && e.AdapterID == a && e.RouteTableConfigurable <= 1);
         QX_FUZZ_CHECK(e.VendorID[8] == 0 && e.ProductID[16] == 0 && e.ProductRev[4] == 0);
         QX_FUZZ_CHECK(e.ComponentVendorID[8] == 0);
       })},
      {QX_PD_GetPMInfo, sizeof(PM_Info), each<PM_Info>([](const PM_Info& p, QX_U8 a) {
         QX_FUZZ_CHECK(p.Link.Self.DevType != 0 && p.AdapterID == a);
       })},
      {QX_PD_GetFreeSpaceInfo, sizeof(HD_FreeSpaceInfo),
       each<HD_FreeSpaceInfo>([](const HD_FreeSpaceInfo& f, QX_U8 a) {
         QX_FUZZ_CHECK(f.ID != 0xFF && f.AdapterID == a && blockSizeNormal(f.BlockSize));
       })},
      {QX_PD_GetConfig, sizeof(HD_CONFIG),
       each<HD_CONFIG>([](const HD_CONFIG& c, QX_U8) { QX_FUZZ_CHECK(c.HDID != 0xFFFF); })},
      {QX_PD_GetSmartStatus, sizeof(HD_SMART_STATUS),
       each<HD_SMART_STATUS>([](const HD_SMART_STATUS& s, QX_U8) { QX_FUZZ_CHECK(s.HDID != 0xFF); })},
      {QX_PD_GetHDRaidStatus, sizeof(HD_RAID_STATUS),
       // With AES the slots follow the disk list, whatever IDs it names.
       each<HD_RAID_STATUS>(
           [](const HD_RAID_STATUS& s, QX_U8 a) { QX_FUZZ_CHECK(s.HDID != 0xFFFF || hasAes(a)); }),
       false},
      {QX_PD_GetBGAStatus, sizeof(HD_BGA_STATUS),
       each<HD_BGA_STATUS>([](const HD_BGA_STATUS& b, QX_U8) { QX_FUZZ_CHECK(b.Status != 0xFF); })},
      {QX_LD_GetInfo, sizeof(LD_Info), each<LD_Info>([](const LD_Info& v, QX_U8) {
         QX_FUZZ_CHECK(v.Status != QX_LD_STATUS_UNFILLED && v.Status != 3 && v.Status != 6);
         QX_FUZZ_CHECK(v.BGAStatus <= 0x0F && blockSizeNormal(v.BlockSize));
       }),
       false},
      {QX_LD_GetStatus, sizeof(LD_STATUS), each<LD_STATUS>([](const LD_STATUS& s, QX_U8) {
         QX_FUZZ_CHECK(s.Status != QX_LD_STATUS_UNFILLED && s.Status != 3 && s.Status != 6);
       }),
       false},
      {QX_LD_GetConfig, sizeof(LD_Config), each<LD_Config>([](const LD_Config& c, QX_U8) {
         QX_FUZZ_CHECK(c.Status != QX_LD_STATUS_UNFILLED && c.Status != 3);
       }),
       false},
      {QX_DG_GetInfo, sizeof(DG_Info),
       each<DG_Info>([](const DG_Info& g, QX_U8) { QX_FUZZ_CHECK(g.DGID != 0xFFFF); })},
      {QX_DG_GetConfig, sizeof(DG_CONFIG),
       each<DG_CONFIG>([](const DG_CONFIG& g, QX_U8) { QX_FUZZ_CHECK(g.DGID != 0xFFFF); })},
      {QX_BLK_GetInfo, sizeof(BLOCK_INFO), each<BLOCK_INFO>([](const BLOCK_INFO& b, QX_U8) {
         QX_FUZZ_CHECK(b.Flags != 0 && blockSizeNormal(b.BlockSize));
       })},
      {QX_BLK_GetHDBlock, sizeof(HD_Block_Info),
       each<HD_Block_Info>([](const HD_Block_Info& b, QX_U8) { QX_FUZZ_CHECK(b.Type != 0); })},
      {QX_ENC_GetEnclosureInfo, sizeof(Enclosure_Info),
       each<Enclosure_Info>([](const Enclosure_Info& e, QX_U8 a) {
         QX_FUZZ_CHECK(e.AdapterID == a && e.LogicalID[8] == 0 && e.VendorID[8] == 0);
         QX_FUZZ_CHECK(e.ProductID[16] == 0 && e.RevisionLevel[4] == 0);
       })},
      {QX_AES_GetPortConfig, sizeof(AES_Port_Config), kNoCheck, false},
      {QX_AES_GetEntryConfig, sizeof(AES_Entry_Config), kNoCheck, false},
      {QX_AES_OnlyGetPortInfo, 8, kNoCheck, false},
      {QX_AES_OnlyGetEntryInfo, 8, kNoCheck, false},
      {QX_Tandrel_GetSegment, sizeof(Tandrel_Map_Info), kNoCheck, false},
      {QX_VDHDD_GetLink, sizeof(VD_HDD_Link), kNoCheck, false},
  };
  return ops;
}

// A record of exactly its size on the heap, so that a write past it is caught.
template <typename Record>
std::unique_ptr<Record> fresh(uint8_t fill) {
  auto r = std::make_unique<Record>();
  std::memset(r.get(), fill, sizeof *r);
  return r;
}

// The records read one at a time; @p is the parameter byte.
void fixedOp(unsigned which, QX_U8 a, QX_U16 id, uint8_t p) {
  QX_U8 count = 0;
  switch (which) {
    case 0: {
      auto r = fresh<Adapter_Config_V2>(p);
      QX_Adapter_GetConfig(a, &count, r.get());
      break;
    }
    case 1: {
      auto r = fresh<Adapter_OEM_Data>(p);
      QX_Adapter_Get_OEM_Data(a, r.get());
      break;
    }
    case 2: {
      auto r = fresh<Adapter_OEM_Info>(p);
      QX_Adapter_Get_OEM_Info(a, r.get());
      break;
    }
    case 3: {
      auto r = fresh<Adapter_Sensor_Data>(p);
      QX_Adapter_Get_SensorData(a, r.get());
      break;
    }
    case 4: {
      auto r = fresh<BBU_Info>(p);
      QX_BBU_GetInfo(a, r.get());
      break;
    }
    case 5: {
      auto r = fresh<Qx_Phy_Status>(p);
      QX_PHY_Status(a, static_cast<QX_U8>(id), p, r.get());
      break;
    }
    case 6: {
      auto r = fresh<PHY_CONFIG>(p);
      QX_PHY_GetConfig(a, static_cast<QX_U8>(id), p, r.get());
      break;
    }
    case 7: {
      auto r = fresh<HD_MBR_Info>(0);
      r->HDCount = p;
      QX_PD_GetMBRInfo(a, r.get());
      QX_FUZZ_CHECK(r->HDCount <= QX_MBR_MAX_HD);
      break;
    }
    case 8: {
      QX_U32 n = 0;
      QX_PD_RCT_GetCount(a, id, &n);
      std::vector<RCT_Record> rct(p % 8 + 1);
      QX_PD_GetRCT(a, id, rct.data(), static_cast<QX_U32>(rct.size()));
      break;
    }
    case 9: {
      auto r = fresh<LD_Info>(p);
      if (QX_LD_GetTargetLDInfo(a, id, r.get()) == QX_STATUS_SUCCESS)
        QX_FUZZ_CHECK(r->Status != 3 && r->Status != 6 && blockSizeNormal(r->BlockSize));
      break;
    }
    case 10: {
      auto r = fresh<Cross_VD_Info>(p);
      r->ID = id;
      QX_LD_GetCrossInfo(a, r.get());
      break;
    }
    case 11: {
      auto r = fresh<Tandrel_Free_Info>(p);
      QX_Tandrel_GetFreeSize(a, r.get());
      break;
    }
    case 12: {
      auto r = fresh<Tandrel_Entry_Table>(p);
      QX_Tandrel_GetEntriesTableInfo(a, id, r.get());
      break;
    }
    case 13: {
      auto r = fresh<aes_entry_info>(p);
      QX_AES_GetEntryInfo(a, r.get());
      break;
    }
    case 14: {
      auto r = fresh<PD_OEM_Data>(p);
      r->ID = id;
      r->cbSize = static_cast<QX_U16>(p % (sizeof(PD_OEM_Data) + 1));
      QX_PD_OEMData(a, r.get());
      break;
    }
    case 15: {
      std::vector<Tandrel_HDD_Info> r(p % 4 + 1);
      std::memset(r.data(), p, r.size() * sizeof r[0]);
      QX_Tandrel_GetVDLink(a, static_cast<QX_U16>(r.size()), r.data());
      QX_Tandrel_GetHDMagic(a, static_cast<QX_U16>(r.size()), r.data());
      QX_Tandrel_GetLinkInfo(a, r.data());
      break;
    }
    case 16: {
      auto r = fresh<Adapter_Register_Value>(p);
      QX_Adapter_Read_Register(a, p, id, r.get());
      break;
    }
    default: {
      auto r = fresh<Create_LD_Param>(0);
      r->RaidMode = p;
      r->HDCount = static_cast<QX_U8>(id % (QX_LD_MAX_MEMBERS + 1));
      for (QX_U8 i = 0; i < r->HDCount; ++i) r->HDIDs[i] = i;
      QX_LD_GetMaxSize(a, r.get());
      QX_LD_GetMigratedLdSize(a, r.get());
      break;
    }
  }
}

constexpr unsigned kFixedOps = 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedMachine& m = ScriptedMachine::instance();
  qxtest::fuzz::Reader in(data, size);
  const unsigned op = in.u8() % (listOps().size() + kFixedOps);
  const uint8_t shape = in.u8();
  const QX_U16 start = in.u16();
  const QX_U8 requested = in.u8();
  const uint8_t parameter = in.u8();
  const QX_U8 adapter = (shape & 1) ? m.fixedAdapter() : m.pagedAdapter();

  if (op < listOps().size()) {
    const ListOp& l = listOps()[op];
    std::vector<uint8_t> request(sizeof(RequestHeader) + l.recordSize * requested, parameter);
    RequestHeader h{};
    const unsigned type = (shape >> 1) & 3;
    h.requestType = type == 1   ? QX_REQUEST_LIST
                    : type == 2 ? QX_REQUEST_BY_ID
                                : static_cast<QX_U8>(parameter);
    h.startingIndexOrId = start;
    h.numRequested = requested;
    h.numReturned = 0x5A5A;
    h.nextStartingIndex = 0x5A5A;
    std::memcpy(request.data(), &h, sizeof h);
    QX_U8 status;
    {
      auto script = m.script(in);
      status = l.call(adapter, reinterpret_cast<PInfo_Request>(request.data()));
    }
    std::memcpy(&h, request.data(), sizeof h);
    // A failed list of the kinds that keep the adapter's header reports nothing the caller may read.
    if (status != QX_STATUS_SUCCESS && l.zeroOnFailure) QX_FUZZ_CHECK(h.numReturned == 0);
    if (status == QX_STATUS_SUCCESS) {
      QX_FUZZ_CHECK(h.numReturned <= requested);
      for (size_t i = 0; i < h.numReturned; ++i) l.kept(request, i, adapter);
    }
    return 0;
  }
  auto script = m.script(in);
  fixedOp(static_cast<unsigned>(op - listOps().size()), adapter, start, parameter);
  return 0;
}

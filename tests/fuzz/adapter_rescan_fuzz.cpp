// A rescan with every command answered from the input: the adapter
// information record (F0 01) and its normalisation, then what the start of
// each adapter reads (device maps, settings, enclosures, flash engine, host
// time), then a list through each adapter's request package as it now is.
//
// Input: a byte that picks the list (u8: the disk list, the VD list or the
// block list), then the answers of the script (support/scripted_machine.h).
// Checks: no memory error; at most the machine's two adapters, each with a
// record that reads back and is normalised (MaxHD at most 128 and equal to
// MaxHD_Ext when that is at most 128, parity disks never 0, a one-KiB transfer limit raised to two
// on a RAID adapter, a Tandrel adapter with at least one SSD, AES port
// configuration implying AES, an AES adapter with key entries); a list sent
// through the package that record chose reports at most the room it had.
#include <qxapi/adapter.h>
#include <qxapi/api.h>
#include <qxapi/blk.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include <cstring>
#include <vector>

#include "support/scripted_machine.h"

using qxtest::fuzz::ScriptedMachine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedMachine& m = ScriptedMachine::instance();
  qxtest::fuzz::Reader in(data, size);
  const uint8_t list = in.u8();
  auto script = m.script(in);
  QX_API_RescanAdapter();

  const QX_U8 count = QX_Adapter_GetCount();
  QX_FUZZ_CHECK(count <= m.machine().adapterCount());
  for (QX_U8 id = 0; id < count; ++id) {
    Adapter_Info info;
    QX_U8 n = 0;
    QX_FUZZ_CHECK(QX_Adapter_GetInfo(id, &n, &info) == QX_STATUS_SUCCESS);
    QX_FUZZ_CHECK(info.MaxHD <= 128 && info.MaxParityDisks != 0);
    if (info.MaxHD_Ext <= 128 && info.MaxHD_Ext != 0) QX_FUZZ_CHECK(info.MaxHD == info.MaxHD_Ext);
    if (info.LogicalDriverMode != 0) QX_FUZZ_CHECK(info.MaxBufferSize != 1);
    if (info.LogicalDriverMode & (QX_LDM_TANDREL_1 | QX_LDM_TANDREL_2))
      QX_FUZZ_CHECK(info.MaxSSDPerTandrel != 0);
    if (info.AdvancedFeatures & QX_ADV_AES_PORT) QX_FUZZ_CHECK(info.AdvancedFeatures & QX_ADV_AES);
    if (info.AdvancedFeatures & QX_ADV_AES) QX_FUZZ_CHECK(info.MaxAESEntry != 0);

    constexpr QX_U16 kRoom = 4;
    const size_t record = list % 3 == 0   ? sizeof(HD_Info)
                          : list % 3 == 1 ? sizeof(LD_Info)
                                          : sizeof(BLOCK_INFO);
    std::vector<uint8_t> request(sizeof(RequestHeader) + record * kRoom, 0);
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.numRequested = kRoom;
    std::memcpy(request.data(), &h, sizeof h);
    auto* r = reinterpret_cast<PInfo_Request>(request.data());
    const QX_U8 s = list % 3 == 0   ? QX_PD_GetHDInfo(id, r)
                    : list % 3 == 1 ? QX_LD_GetInfo(id, r)
                                    : QX_BLK_GetInfo(id, r);
    std::memcpy(&h, request.data(), sizeof h);
    if (s == QX_STATUS_SUCCESS) QX_FUZZ_CHECK(h.numReturned <= kRoom);
  }
  return 0;
}

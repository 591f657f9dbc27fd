// What every family export answers while no adapter can be reached: before
// the first initialisation, from another thread while a rescan holds the
// adapters, and after finalisation. Each answer is the one its header states,
// and nothing reaches an adapter.
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <qxapi/qxapi.h>

#include "support/library_fixture.h"

namespace family_no_adapter_test {
namespace {

// Valid buffers for every export: a request for one record, records whose
// size fields pass the parameter checks.
struct Buffers {
  // Builds one set of arguments that any row of kExports can use. The member initialisers have
  // already run when this body starts, so the vectors have their full size and hold zeros, and
  // only the fields set here differ from zero.
  Buffers() {
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    // One record is requested because the request vector has room for the header and a single
    // LD_Info behind it. Raising this number means enlarging that vector too.
    h.numRequested = 1;
    std::memcpy(request.data(), &h, sizeof h);
    adapterOem.cbSize = 8;
    adapterOemInfo.cbSize = 8;
    pdOem.cbSize = 8;
    const QX_U32 oneSector = 1;
    // The sector count is copied in by offset because the vector is plain bytes. One sector
    // matches the QX_DBG_SECTOR_SIZE bytes allocated behind the DBG_DATA header.
    std::memcpy(sectors.data() + offsetof(DBG_DATA, NumSectors), &oneSector, sizeof oneSector);
  }
  // The returned pointer looks into the vector's own storage, so it is valid only while this
  // Buffers lives and the vector is not resized.
  PInfo_Request req() { return reinterpret_cast<PInfo_Request>(request.data()); }
  PDBG_DATA data() { return reinterpret_cast<PDBG_DATA>(sectors.data()); }

  std::vector<QX_U8> request = std::vector<QX_U8>(sizeof(RequestHeader) + sizeof(LD_Info), 0);
  std::vector<QX_U8> sectors = std::vector<QX_U8>(sizeof(DBG_DATA) + QX_DBG_SECTOR_SIZE, 0);
  QX_U8 count = 0;
  Adapter_Info info[8] = {};
  Adapter_Config_V2 config[8] = {};
  Adapter_Register_Value reg{};
  Adapter_OEM_Data adapterOem{};
  Adapter_OEM_Info adapterOemInfo{};
  Adapter_Sensor_Data sensor{};
  BBU_Info bbu{};
  Qx_Phy_Status phyStatus{};
  PHY_CONFIG phy{};
  DBG_MAP map{};
  DBG_Error_Injection injection[QX_DBG_INJECTION_TABLE] = {};
  HD_MBR_Info mbr{};
  QX_U32 rctCount = 0;
  RCT_Record rct[2] = {};
  PD_OEM_Data pdOem{};
  LD_Info ld{};
  LD_Config ldConfig{};
  Cross_VD_Info cross{};
  // The three pass-through buffers are a header struct with data space directly behind it in one
  // allocation: 512 bytes for the ATA and SCSI forms, 16 for the common form.
  std::vector<QX_U8> ataRegs = std::vector<QX_U8>(sizeof(ATA_REGS) + 512, 0);
  std::vector<QX_U8> scsiPass = std::vector<QX_U8>(sizeof(SCSI_PASS) + 512, 0);
  std::vector<QX_U8> common = std::vector<QX_U8>(sizeof(Pass_Through_Cmd) + 16, 0);
  PassThrough_Config_16 ssd{};
  SMART_ARRAY smart{};
  QX_U8 done = 0;
};

// One row of the table: how to call an export and the answer expected in each of the three phases.
// The call gets its Buffers as a parameter, so the same row can run three times on fresh
// arguments.
struct ExportCase {
  const char* name;
  std::function<QX_U8(Buffers&)> call;
  // The three answers stand in the order in which the test runs the phases. The Adapter_SetConfig
  // row, for example, reads no adapter before initialisation, not performed during a rescan, and
  // no adapter again after finalisation. In the Adapter_GetCount row the zeros are numbers of
  // adapters, not status codes.
  QX_U8 beforeInitialisation;
  QX_U8 duringRescan;
  QX_U8 afterFinalisation;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the export's name for a
// parameter instead of a dump of its bytes.
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

constexpr QX_U8 kNoAdapter = QX_STATUS_NO_ADAPTER;
constexpr QX_U8 kNotSupported = QX_STATUS_NOT_SUPPORTED;
constexpr QX_U8 kNotPerformed = QX_STATUS_NOT_PERFORMED;

// The adapter family's numbers 255 ("every adapter") appear as rows of their own.
const ExportCase kExports[] = {
    {"Adapter_GetCount", [](Buffers&) { return QX_Adapter_GetCount(); }, 0, 0, 0},
    {"Adapter_GetInfo", [](Buffers& b) { return QX_Adapter_GetInfo(0, &b.count, b.info); }, kNotPerformed,
     kNoAdapter, kNoAdapter},
    {"Adapter_GetInfo_EveryAdapter",
     [](Buffers& b) { return QX_Adapter_GetInfo(QX_NO_ADAPTER_ID, &b.count, b.info); }, kNotPerformed, 0, 0},
    {"Adapter_SetConfig", [](Buffers& b) { return QX_Adapter_SetConfig(0, b.config); }, kNoAdapter,
     kNotPerformed, kNoAdapter},
    {"Adapter_GetConfig", [](Buffers& b) { return QX_Adapter_GetConfig(0, &b.count, b.config); }, kNoAdapter,
     kNotPerformed, kNoAdapter},
    {"Adapter_GetConfig_EveryAdapter",
     [](Buffers& b) { return QX_Adapter_GetConfig(QX_NO_ADAPTER_ID, &b.count, b.config); }, kNotPerformed,
     kNotPerformed, kNotPerformed},
    {"AdapterMute", [](Buffers&) { return QX_AdapterMute(0); }, kNotSupported, kNotSupported, kNotSupported},
    {"Adapter_Read_Register", [](Buffers& b) { return QX_Adapter_Read_Register(0, 1, 2, &b.reg); },
     kNotSupported, kNotSupported, kNotSupported},
    {"Adapter_Write_Register", [](Buffers& b) { return QX_Adapter_Write_Register(0, 1, 2, &b.reg); },
     kNotSupported, kNotPerformed, kNotSupported},
    {"Adapter_Set_OEM_Data", [](Buffers& b) { return QX_Adapter_Set_OEM_Data(0, &b.adapterOem); },
     kNotSupported, kNotPerformed, kNotSupported},
    {"Adapter_Get_OEM_Data", [](Buffers& b) { return QX_Adapter_Get_OEM_Data(0, &b.adapterOem); },
     kNotSupported, kNotPerformed, kNotSupported},
    {"Adapter_Get_OEM_Info", [](Buffers& b) { return QX_Adapter_Get_OEM_Info(0, &b.adapterOemInfo); },
     kNotSupported, kNotSupported, kNotSupported},
    {"Adapter_Get_SensorData", [](Buffers& b) { return QX_Adapter_Get_SensorData(0, &b.sensor); },
     QX_STATUS_NO_MEMORY, kNoAdapter, kNoAdapter},

    {"BBU_GetInfo", [](Buffers& b) { return QX_BBU_GetInfo(0, &b.bbu); }, kNoAdapter, kNoAdapter, kNoAdapter},
    {"BBU_SetThreshold", [](Buffers&) { return QX_BBU_SetThreshold(0, 1, 2, 3); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"BBU_ChangePower", [](Buffers&) { return QX_BBU_ChangePower(0, 1); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"BBU_SetStatus", [](Buffers&) { return QX_BBU_SetStatus(0, 1); }, kNoAdapter, kNoAdapter, kNoAdapter},

    {"PHY_Test", [](Buffers&) { return QX_PHY_Test(0, 1, 2); }, kNoAdapter, kNoAdapter, kNoAdapter},
    {"PHY_Status", [](Buffers& b) { return QX_PHY_Status(0, 1, 2, &b.phyStatus); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"PHY_Config", [](Buffers&) { return QX_PHY_Config(0, 1); }, kNoAdapter, kNoAdapter, kNoAdapter},
    {"PHY_SetConfig", [](Buffers& b) { return QX_PHY_SetConfig(0, 1, QX_PHY_CONFIG_TUNING, &b.phy); },
     kNoAdapter, kNoAdapter, kNoAdapter},
    {"PHY_GetConfig", [](Buffers& b) { return QX_PHY_GetConfig(0, 1, QX_PHY_CONFIG_SAS_ADDR, &b.phy); },
     kNoAdapter, kNoAdapter, kNoAdapter},

    {"DBG_PDWR", [](Buffers& b) { return QX_DBG_PDWR(0, 1, 1, b.data()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"DBG_LDWR", [](Buffers& b) { return QX_DBG_LDWR(0, 1, 1, b.data()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"DBG_Map", [](Buffers& b) { return QX_DBG_Map(0, &b.map); }, kNoAdapter, kNoAdapter, kNoAdapter},
    {"DBG_RCT", [](Buffers& b) { return QX_DBG_RCT(0, 1, 1, b.req()); }, kNoAdapter, kNoAdapter, kNoAdapter},
    {"DBG_ErrorInjection", [](Buffers& b) { return QX_DBG_ErrorInjection(0, 1, 4, b.injection); }, kNoAdapter,
     kNoAdapter, kNoAdapter},

    {"PD_GetHDInfo", [](Buffers& b) { return QX_PD_GetHDInfo(0, b.req()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"PD_GetHDInfo_Ext", [](Buffers& b) { return QX_PD_GetHDInfo_Ext(0, b.req()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"PD_GetExpanderInfo", [](Buffers& b) { return QX_PD_GetExpanderInfo(0, b.req()); }, kNotSupported,
     kNotSupported, kNotSupported},
    {"PD_GetPMInfo", [](Buffers& b) { return QX_PD_GetPMInfo(0, b.req()); }, kNotSupported, kNotSupported,
     kNotSupported},
    {"PD_GetFreeSpaceInfo", [](Buffers& b) { return QX_PD_GetFreeSpaceInfo(0, b.req()); }, kNoAdapter,
     kNoAdapter, kNoAdapter},
    {"PD_GetConfig", [](Buffers& b) { return QX_PD_GetConfig(0, b.req()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"PD_GetSmartStatus", [](Buffers& b) { return QX_PD_GetSmartStatus(0, b.req()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"PD_GetHDRaidStatus", [](Buffers& b) { return QX_PD_GetHDRaidStatus(0, b.req()); }, kNoAdapter,
     kNoAdapter, kNoAdapter},
    {"PD_GetMBRInfo", [](Buffers& b) { return QX_PD_GetMBRInfo(0, &b.mbr); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"PD_RCT_GetCount", [](Buffers& b) { return QX_PD_RCT_GetCount(0, 1, &b.rctCount); }, kNoAdapter,
     kNoAdapter, kNoAdapter},
    {"PD_GetRCT", [](Buffers& b) { return QX_PD_GetRCT(0, 1, b.rct, 2); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"PD_GetBGAStatus", [](Buffers& b) { return QX_PD_GetBGAStatus(0, b.req()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"PD_OEMData", [](Buffers& b) { return QX_PD_OEMData(0, &b.pdOem); }, kNotSupported, kNotSupported,
     kNotSupported},

    {"LD_GetInfo", [](Buffers& b) { return QX_LD_GetInfo(0, b.req()); }, kNoAdapter, kNoAdapter, kNoAdapter},
    {"LD_GetTargetLDInfo", [](Buffers& b) { return QX_LD_GetTargetLDInfo(0, 0, &b.ld); }, kNoAdapter,
     kNoAdapter, kNoAdapter},
    {"LD_GetStatus", [](Buffers& b) { return QX_LD_GetStatus(0, b.req()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"LD_GetConfig", [](Buffers& b) { return QX_LD_GetConfig(0, b.req()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"LD_SetConfig", [](Buffers& b) { return QX_LD_SetConfig(0, 0, &b.ldConfig); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"LD_GetCrossInfo", [](Buffers& b) { return QX_LD_GetCrossInfo(0, &b.cross); }, kNotSupported,
     kNotSupported, kNotSupported},

    {"BLK_GetInfo", [](Buffers& b) { return QX_BLK_GetInfo(0, b.req()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},
    {"BLK_GetHDBlock", [](Buffers& b) { return QX_BLK_GetHDBlock(0, b.req()); }, kNoAdapter, kNoAdapter,
     kNoAdapter},

    {"PassThrough_Common",
     [](Buffers& b) {
       return QX_PassThrough_Common(0, reinterpret_cast<PPass_Through_Cmd>(b.common.data()));
     },
     kNoAdapter, kNoAdapter, kNoAdapter},
    {"PassThrough_ATA",
     [](Buffers& b) { return QX_PassThrough_ATA(0, reinterpret_cast<PATA_REGS>(b.ataRegs.data()), 1); },
     kNoAdapter, kNoAdapter, kNoAdapter},
    {"PassThrough_SCSI",
     [](Buffers& b) { return QX_PassThrough_SCSI(0, 1, reinterpret_cast<PSCSI_PASS>(b.scsiPass.data())); },
     kNoAdapter, kNoAdapter, kNoAdapter},
    {"SSD_Diagnostic", [](Buffers& b) { return QX_SSD_Diagnostic(0, 1, 0x10, 11, 0, 1, &b.ssd, &b.done); },
     kNoAdapter, kNoAdapter, kNoAdapter},
    {"SSD_SmartReadData", [](Buffers& b) { return QX_SSD_SmartReadData(0, 1, &b.ssd); }, kNoAdapter,
     kNoAdapter, kNoAdapter},
    {"Download_SSD_Microcode",
     [](Buffers&) {
       // A local array gives the call a writable path that lives until it returns. The test
       // creates no such file, and the row expects the no-adapter answer in all three phases.
       char name[] = "/images/ssd.bin";
       return QX_Download_SSD_Microcode(0, 1, name);
     },
     kNoAdapter, kNoAdapter, kNoAdapter},
    {"PD_GET_SMART_INFO", [](Buffers& b) { return QX_PD_GET_SMART_INFO(0, 1, 30, &b.smart); }, kNoAdapter,
     kNoAdapter, kNoAdapter},
};

class FamilyWithoutAdapter : public qxtest::LibraryTest, public ::testing::WithParamInterface<ExportCase> {
 protected:
  // An adapter with every feature the families check, so a 19 can only mean "no adapter".
  static qxsim::AdapterDescription everyFeature() {
    // The feature flag below is added with an or, so whatever bits the description has by default
    // stay set.
    qxsim::AdapterDescription d;
    d.maxPM = 4;
    d.maxSSDPerTandrel = 2;
    // Keeps its own settings: the start-up restores nothing from the host.
    d.advancedFeatures |= QX_ADV_OWN_SETTINGS;
    return d;
  }
  // Commands other than the information reads of initialisation and rescans.
  static bool hostTime(const qxsim::LoggedCommand& c) {
    // Recognises the host time command by its operation code and the first two bytes it sends. The
    // size test has to come before the indexing: with a single byte 0xA4 sent, the expression
    // stops there and is false without reading a second byte.
    return c.cdb[0] == QX_CDB_COMMON && c.dataSent.size() >= 2 && c.dataSent[0] == 0xA4 &&
           c.dataSent[1] == 0x0F;
  }
  // Commands other than the start-up's own: the information read and the host time.
  static size_t familyCommands(const qxsim::Adapter& a) {
    // Counts what remains after the two start-up commands are left out. A log holding an
    // information read, a host time command and one other common command gives 1. An adapter
    // command whose second byte is not 0x01 is counted as well.
    size_t n = 0;
    for (const auto& c : a.commandLog())
      if (!(c.cdb[0] == QX_CDB_ADAPTER && c.cdb[1] == 0x01) && !hostTime(c)) ++n;
    return n;
  }
};

TEST_P(FamilyWithoutAdapter, AnswersAsItsHeaderSaysAndSendsNothing) {
  const ExportCase& c = GetParam();
  // The adapter is added before the first phase, so an answer given before initialisation does not
  // come from a machine that has none.
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, everyFeature());

  // A process that ran other tests first is brought back to one that never initialised.
  QX_API_Finalize();
  // Finalising alone is not enough, because the table expects different answers before
  // initialisation and after finalisation. Adapter_GetInfo, for example, changes from not
  // performed to no adapter.
  qx::setCurrentAdapterManagement(nullptr);
  {
    Buffers b;
    // A mismatch here does not end the test, so one run reports the wrong answers of all phases.
    EXPECT_EQ(c.call(b), c.beforeInitialisation) << "before initialisation";
  }

  ASSERT_EQ(QX_API_Initialize(), 0);
  // Proves that the library found the adapter, so the answers of the later phases are not those of
  // an empty system.
  ASSERT_EQ(QX_Adapter_GetCount(), 1);
  // Starts at a value other than 0, because a row that expects 0, such as Adapter_GetCount, would
  // otherwise pass even if the hook never ran.
  QX_U8 duringRescan = 0xEE;
  auto& hooks = qx::lifecycleHooks();
  // The hooks are shared by the whole process, so the earlier one is kept, called first from the
  // replacement, and put back afterwards.
  const auto previous = hooks.DeviceListMNT_destructor;
  hooks.DeviceListMNT_destructor = [&] {
    if (previous) previous();
    // Another thread calls while the rescan holds the adapters.
    std::thread([&] {
      Buffers b;
      // The join that follows keeps the rescan inside the hook until the export has returned. The
      // call therefore falls wholly within the rescan, and the result can be read later without a
      // data race. An export that waited for the rescan to end would hang here.
      duringRescan = c.call(b);
    }).join();
  };
  // The hook fires inside this call, and the rescan must still succeed with the other thread's
  // call in its middle.
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  // From here the earlier hook is in place again, so a teardown during finalisation does not run
  // the export a further time.
  hooks.DeviceListMNT_destructor = previous;
  EXPECT_EQ(duringRescan, c.duringRescan) << "during a rescan";

  // Unlike at the start, the current management is not reset to null afterwards, which is what
  // sets this phase apart from the first.
  QX_API_Finalize();
  {
    Buffers b;
    EXPECT_EQ(c.call(b), c.afterFinalisation) << "after finalisation";
  }
  // The check comes last because the adapter's log covers the whole test: one count of zero speaks
  // for the calls of all three phases.
  EXPECT_EQ(familyCommands(a), 0u);
}

// The export's name becomes the last part of the test name, so a single export can be picked with
// a filter. GoogleTest requires these names to be unique, so two rows for one export need
// different names, as with Adapter_GetInfo and Adapter_GetInfo_EveryAdapter.
INSTANTIATE_TEST_SUITE_P(Exports, FamilyWithoutAdapter, ::testing::ValuesIn(kExports),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace family_no_adapter_test

// Every export with NULL for the pointers it needs, on an adapter with every
// feature: each answers the status its header states and sends nothing. One
// row per export of the version script (the in-place byte-order helpers
// aside); a row is called with every pointer NULL, then with each needed
// pointer NULL alone and the others pointing at zeroed buffers.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>
#include <qxapi/scsi.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/library_fixture.h"

namespace null_pointer_test {

// The pointer arguments of one call: NULL for those chosen by position, else a zeroed buffer that holds
// any record of the interface.
class Args {
 public:
  // Bit i of the mask makes pointer argument i NULL: ~0u makes them all NULL, while 0b10 makes
  // only position 1 NULL and gives the others buffers. Positions must stay below 32, the width of
  // the mask.
  explicit Args(uint32_t nulls) : nulls_(nulls) {}
  // Pointer argument @i (counted from 0 in the parameter list, whatever order a compiler evaluates them in).
  template <typename T = QX_U8>
  T* p(unsigned i) {
    // Recorded before the NULL return, so a call with every pointer NULL still reveals how many
    // pointers the export has. Taking the maximum makes the order of evaluation irrelevant: asked
    // for positions 2, 0, 1, it goes to 3 and stays there, where a plain counter would have
    // depended on each position being asked for once.
    next_ = std::max(next_, i + 1);
    if (nulls_ & (1u << i)) return nullptr;
    // Every call makes a new buffer, even for a position asked for before. When the outer vector
    // grows it moves the inner ones, which keep their heap storage, so pointers handed out earlier
    // in the same call stay valid. They end with this object, so an Args must outlive the export
    // call that uses it.
    buffers_.emplace_back(kBytes, 0);
    // The bytes are viewed as the record type the export expects. Storage from the default
    // allocator is aligned for any ordinary type, which a byte array on the stack would not
    // promise.
    return reinterpret_cast<T*>(buffers_.back().data());
  }
  // Meaningful only after the export was called with this object; before that it is 0. A nullptr
  // written straight into a row, such as the callback of QX_Download_SSD_Microcode_Progress, is
  // not counted and so is never varied.
  unsigned count() const { return next_; }

 private:
  static constexpr size_t kBytes = 64 * 1024;
  uint32_t nulls_;
  unsigned next_ = 0;
  std::vector<std::vector<QX_U8>> buffers_;
};

// One way of calling an export. An export may have several rows when its arguments change which
// pointers it needs: QX_DiskHasOS fails without its pointer for QX_OS_CHECK_HD, but goes on
// without it for QX_OS_CHECK_VD. The answer is also expected when just one needed pointer is NULL,
// so it cannot depend on which of them is missing.
struct Row {
  const char* name;                  // the export
  std::function<QX_U8(Args&)> call;  // empty: the export takes no pointer
  QX_U8 answer = 0;                  // with every pointer NULL
  uint32_t optional = 0;             // positions the export may be given NULL and still go on
};

constexpr QX_U8 k1 = QX_STATUS_FAILURE;
constexpr QX_U8 k7 = QX_STATUS_INVALID_PARAMETER;
// Used in two senses: as the mask of an Args it makes every pointer NULL, and as a row's optional
// mask it says that no pointer is needed, whatever their number.
constexpr uint32_t kAll = ~0u;

// Adapts an export that returns nothing to the row's signature. The constant 0 matches the default
// answer, so for these rows the status check cannot fail; what is tested is that the call returns
// and that the command log stays empty.
template <typename F>
std::function<QX_U8(Args&)> none(F f) {
  // The callable is captured by value because the returned function is kept in the table long
  // after the argument is gone.
  return [f](Args& a) {
    f(a);
    return QX_U8{0};
  };
}

const std::vector<Row>& rows() {
  // Built once, on the first call, and shared by both loops of the test. Positions count only the
  // pointer parameters, in the order of the parameter list, and the optional mask uses the same
  // positions: 0b110 for QX_Flash_GetVersion leaves only position 0 to be tried as NULL alone. A
  // new export needs a row here even when it takes no pointer, since the test compares the names
  // with the version script.
  static const std::vector<Row> table = {
      {"QX_API_Initialize", {}},
      {"QX_API_Finalize", {}},
      {"QX_API_RescanAdapter", {}},
      {"QX_API_GetRescanCount", {}},
      {"QX_API_Version", {}},
      {"QX_API_GetSettingsFileState", {}},
      {"QX_API_SettingsFileStateText", {}},
      {"QX_NOTIFY_enable", {}},
      {"QX_NOTIFY_disable", {}},
      {"QX_StatusText", {}},
      {"QX_DiskHasOS", [](Args& a) { return QX_DiskHasOS(0, QX_OS_CHECK_HD, 1, a.p<QX_U16>(0)); }, k1},
      {"QX_DiskHasOS", [](Args& a) { return QX_DiskHasOS(0, QX_OS_CHECK_VD, 0, a.p<QX_U16>(0)); }, 0, kAll},
      {"QX_OSDisk_GetState", [](Args& a) { return QX_OSDisk_GetState(a.p<char>(0), 0); },
       QX_OS_STATE_RESOLVED, kAll},
      {"QX_OSDisk_Explain", [](Args& a) { return QX_OSDisk_Explain(0, 2, 0, a.p<char>(0), 0); }, 0, kAll},

      {"QX_Adapter_GetCount", {}},
      {"QX_Adapter_GetInfo", [](Args& a) { return QX_Adapter_GetInfo(0, a.p(0), a.p<Adapter_Info>(1)); }, k7},
      {"QX_Adapter_GetInfo",
       [](Args& a) { return QX_Adapter_GetInfo(QX_NO_ADAPTER_ID, a.p(0), a.p<Adapter_Info>(1)); }, k7},
      {"QX_Adapter_GetConfig",
       [](Args& a) { return QX_Adapter_GetConfig(0, a.p(0), a.p<Adapter_Config_V2>(1)); }, k7},
      {"QX_Adapter_GetConfig",
       [](Args& a) { return QX_Adapter_GetConfig(QX_NO_ADAPTER_ID, a.p(0), a.p<Adapter_Config_V2>(1)); }, k7},
      {"QX_Adapter_SetConfig", [](Args& a) { return QX_Adapter_SetConfig(0, a.p<Adapter_Config_V2>(0)); },
       k7},
      {"QX_AdapterMute", {}},
      {"QX_Adapter_Read_Register",
       [](Args& a) { return QX_Adapter_Read_Register(0, 0, 0, a.p<Adapter_Register_Value>(0)); }, k7},
      {"QX_Adapter_Write_Register",
       [](Args& a) { return QX_Adapter_Write_Register(0, 0, 0, a.p<Adapter_Register_Value>(0)); }, k7},
      {"QX_Adapter_Set_OEM_Data",
       [](Args& a) { return QX_Adapter_Set_OEM_Data(0, a.p<Adapter_OEM_Data>(0)); }, k7},
      {"QX_Adapter_Get_OEM_Data",
       [](Args& a) { return QX_Adapter_Get_OEM_Data(0, a.p<Adapter_OEM_Data>(0)); }, k7},
      {"QX_Adapter_Get_OEM_Info",
       [](Args& a) { return QX_Adapter_Get_OEM_Info(0, a.p<Adapter_OEM_Info>(0)); }, k7},
      {"QX_Adapter_Get_SensorData",
       [](Args& a) { return QX_Adapter_Get_SensorData(0, a.p<Adapter_Sensor_Data>(0)); },
       QX_STATUS_NO_MEMORY},

      {"QX_BBU_GetInfo", [](Args& a) { return QX_BBU_GetInfo(0, a.p<BBU_Info>(0)); }, k1},
      {"QX_BBU_SetThreshold", {}},
      {"QX_BBU_ChangePower", {}},
      {"QX_BBU_SetStatus", {}},

      {"QX_PHY_Test", {}},
      {"QX_PHY_Status", [](Args& a) { return QX_PHY_Status(0, 0, 0, a.p<Qx_Phy_Status>(0)); }, k1},
      {"QX_PHY_Config", {}},
      {"QX_PHY_SetConfig", [](Args& a) { return QX_PHY_SetConfig(0, 0, 0, a.p<PHY_CONFIG>(0)); }, k1},
      {"QX_PHY_GetConfig", [](Args& a) { return QX_PHY_GetConfig(0, 0, 0, a.p<PHY_CONFIG>(0)); }, k1},

      {"QX_DBG_PDWR", [](Args& a) { return QX_DBG_PDWR(0, 0, 0, a.p<DBG_DATA>(0)); }, k7},
      {"QX_DBG_LDWR", [](Args& a) { return QX_DBG_LDWR(0, 0, 1, a.p<DBG_DATA>(0)); }, k7},
      {"QX_DBG_Map", [](Args& a) { return QX_DBG_Map(0, a.p<DBG_MAP>(0)); }, k7},
      {"QX_DBG_RCT", [](Args& a) { return QX_DBG_RCT(0, 0, 1, a.p<Info_Request>(0)); }, k7},
      {"QX_DBG_ErrorInjection",
       [](Args& a) { return QX_DBG_ErrorInjection(0, 0, 1, a.p<DBG_Error_Injection>(0)); }, k7},

      {"QX_Flash_Bin", [](Args& a) { return QX_Flash_Bin(0, QX_FLASH_READ, 3, a.p<Flash_Data>(0)); }, k1},
      {"QX_Flash_PreData", [](Args& a) { return QX_Flash_PreData(0, a.p<QX_FLASH_PER_DATA>(0)); }, k1},
      {"QX_Flash_Erase", {}},
      {"QX_Flash_Byte", [](Args& a) { return QX_Flash_Byte(0, 0, a.p<DBG_FLASH>(0)); }, k1},
      {"QX_Flash_NVSRAM", [](Args& a) { return QX_Flash_NVSRAM(0, 0, a.p<DBG_NVSRAM>(0)); }, k1},
      {"QX_Flash_GetVersion",
       [](Args& a) { return QX_Flash_GetVersion(a.p(0), 0, 3, a.p<Version_Info_CIM>(1), a.p<QX_U16>(2)); },
       k1, 0b110},
      {"QX_Flash_GetHeaderInfo",
       [](Args& a) {
         // Of the four pointers only position 0 is needed, as the mask 0b1110 says. The call with
         // one NULL is therefore made once, with buffers for the other three.
         return QX_Flash_GetHeaderInfo(a.p<char>(0), a.p(1), a.p<Version_Info_CIM>(2), a.p<QX_U16>(3));
       },
       k1, 0b1110},

      {"QX_ENC_GetElementConfig",
       [](Args& a) { return QX_ENC_GetElementConfig(0, 0, a.p<EncElement_Config>(0), a.p(1)); }, k7},
      {"QX_ENC_GetElementInfo",
       [](Args& a) { return QX_ENC_GetElementInfo(0, 0, a.p<EncElementType_Info>(0), a.p(1)); }, k7},
      {"QX_ENC_GetEnclosureInfo", [](Args& a) { return QX_ENC_GetEnclosureInfo(0, a.p<Info_Request>(0)); },
       k7},
      {"QX_LocateArrayDevice", {}},

      {"QX_PD_GetHDInfo", [](Args& a) { return QX_PD_GetHDInfo(0, a.p<Info_Request>(0)); }, k7},
      {"QX_PD_GetHDInfo_Ext", [](Args& a) { return QX_PD_GetHDInfo_Ext(0, a.p<Info_Request>(0)); }, k7},
      {"QX_PD_GetExpanderInfo", [](Args& a) { return QX_PD_GetExpanderInfo(0, a.p<Info_Request>(0)); }, k7},
      {"QX_PD_GetPMInfo", [](Args& a) { return QX_PD_GetPMInfo(0, a.p<Info_Request>(0)); }, k7},
      {"QX_PD_GetFreeSpaceInfo", [](Args& a) { return QX_PD_GetFreeSpaceInfo(0, a.p<Info_Request>(0)); }, k7},
      {"QX_PD_GetConfig", [](Args& a) { return QX_PD_GetConfig(0, a.p<Info_Request>(0)); }, k7},
      {"QX_PD_GetSmartStatus", [](Args& a) { return QX_PD_GetSmartStatus(0, a.p<Info_Request>(0)); }, k7},
      {"QX_PD_GetHDRaidStatus", [](Args& a) { return QX_PD_GetHDRaidStatus(0, a.p<Info_Request>(0)); }, k7},
      {"QX_PD_GetMBRInfo", [](Args& a) { return QX_PD_GetMBRInfo(0, a.p<HD_MBR_Info>(0)); }, k7},
      {"QX_PD_SetConfig", [](Args& a) { return QX_PD_SetConfig(0, 0, a.p<HD_CONFIG>(0)); }, k7},
      {"QX_PD_WipeHDMDD", {}},
      {"QX_PD_FreeHD2GlobalSpare", {}},
      {"QX_PD_FreeHD2DGSpare", {}},
      {"QX_PD_Spare2FreeHD", {}},
      {"QX_PD_SetHDStatus", {}},
      {"QX_PD_StartMediaPatrol", {}},
      {"QX_PD_StartDataScrub", {}},
      {"QX_PD_BGAControl", {}},
      {"QX_PD_RCT_GetCount", [](Args& a) { return QX_PD_RCT_GetCount(0, 0, a.p<QX_U32>(0)); }, k7},
      {"QX_PD_GetRCT", [](Args& a) { return QX_PD_GetRCT(0, 0, a.p<RCT_Record>(0), 1); }, k7},
      {"QX_PD_GetBGAStatus", [](Args& a) { return QX_PD_GetBGAStatus(0, a.p<Info_Request>(0)); }, k7},
      {"QX_PD_OEMData", [](Args& a) { return QX_PD_OEMData(0, a.p<PD_OEM_Data>(0)); }, k7},
      {"QX_PD_GET_SMART_INFO", [](Args& a) { return QX_PD_GET_SMART_INFO(0, 0, 30, a.p<SMART_ARRAY>(0)); },
       k7},

      {"QX_PassThrough_Common", [](Args& a) { return QX_PassThrough_Common(0, a.p<Pass_Through_Cmd>(0)); },
       k7},
      {"QX_PassThrough_ATA", [](Args& a) { return QX_PassThrough_ATA(0, a.p<ATA_REGS>(0), 0); }, k7},
      {"QX_PassThrough_SCSI", [](Args& a) { return QX_PassThrough_SCSI(0, 0, a.p<SCSI_PASS>(0)); }, k7},
      {"QX_SSD_Diagnostic",
       [](Args& a) { return QX_SSD_Diagnostic(0, 0, 0, 0, 0, 1, a.p<PassThrough_Config_16>(0), a.p(1)); }, k7,
       0b10},
      {"QX_SSD_SmartReadData",
       [](Args& a) { return QX_SSD_SmartReadData(0, 0, a.p<PassThrough_Config_16>(0)); }, k7},
      {"QX_Download_SSD_Microcode", [](Args& a) { return QX_Download_SSD_Microcode(0, 0, a.p<char>(0)); },
       QX_STATUS_MICROCODE_OPEN},
      {"QX_Download_SSD_Microcode_Progress",
       [](Args& a) { return QX_Download_SSD_Microcode_Progress(0, 0, a.p<char>(0), nullptr, a.p(1)); },
       QX_STATUS_MICROCODE_OPEN, 0b10},

      {"QX_BLK_GetInfo", [](Args& a) { return QX_BLK_GetInfo(0, a.p<Info_Request>(0)); }, k1},
      {"QX_BLK_GetHDBlock", [](Args& a) { return QX_BLK_GetHDBlock(0, a.p<Info_Request>(0)); }, k1},

      {"QX_LD_GetInfo", [](Args& a) { return QX_LD_GetInfo(0, a.p<Info_Request>(0)); }, k7},
      {"QX_LD_GetTargetLDInfo", [](Args& a) { return QX_LD_GetTargetLDInfo(0, 0, a.p<LD_Info>(0)); }, k7},
      {"QX_LD_GetStatus", [](Args& a) { return QX_LD_GetStatus(0, a.p<Info_Request>(0)); }, k7},
      {"QX_LD_GetConfig", [](Args& a) { return QX_LD_GetConfig(0, a.p<Info_Request>(0)); }, k7},
      {"QX_LD_SetConfig", [](Args& a) { return QX_LD_SetConfig(0, 0, a.p<LD_Config>(0)); }, k7},
      {"QX_LD_GetCrossInfo", [](Args& a) { return QX_LD_GetCrossInfo(0, a.p<Cross_VD_Info>(0)); }, k7},
      {"QX_LD_Create", [](Args& a) { return QX_LD_Create(0, a.p<Create_LD_Param>(0)); }, k7},
      {"QX_LD_GetMaxSize", [](Args& a) { return QX_LD_GetMaxSize(0, a.p<Create_LD_Param>(0)); }, k7},
      {"QX_LD_Delete", {}},
      {"QX_LD_StartRebuild", {}},
      {"QX_LD_StartConsistencyCheck", {}},
      {"QX_LD_StartINIT", {}},
      {"QX_LD_BGAControl", {}},
      {"QX_LD_PauseAll", {}},
      {"QX_LD_Import", {}},
      {"QX_LD_Report", {}},
      {"QX_LD_StartMigration", [](Args& a) { return QX_LD_StartMigration(0, a.p<Create_LD_Param>(0)); }, k7},
      {"QX_LD_GetMigratedLdSize", [](Args& a) { return QX_LD_GetMigratedLdSize(0, a.p<Create_LD_Param>(0)); },
       k7},

      {"SendInquiryCommand", [](Args& a) { return SendInquiryCommand(a.p<int>(0), a.p(1), a.p(2)); }, k1},
      {"APIReadFromFile", [](Args& a) { return APIReadFromFile(-1, a.p(0), 16, a.p<int>(1)); }, 0, 0b10},
      {"APIGetFileLen", {}},
      {"APIFileSeek", {}},
      {"onlycharandnum", [](Args& a) { return onlycharandnum(a.p<char>(0)); }, QX_TRUE},

      {"QX_EVT_GetEvent", [](Args& a) { return QX_EVT_GetEvent(0, 1, a.p(0), a.p<Event>(1)); }, k7},
      {"QX_EVT_FlushEvent", {}},
      {"QX_EVT_GetLostCount", [](Args& a) { return QX_EVT_GetLostCount(0, a.p<QX_U32>(0)); }, k7},
      {"QX_EVT_GetEventMessage",
       [](Args& a) { return QX_EVT_GetEventMessage(0, 2, a.p(0), a.p<Event_Message>(1)); }, 0},
      {"QX_Spare_GetCurrentInfo",
       [](Args& a) { return QX_Spare_GetCurrentInfo(0, a.p<Current_Spare_List>(0)); }, k7},
      {"Additional_EventManagement_add",
       none([](Args& a) { Additional_EventManagement_add(0, a.p<DriverEvent>(0)); })},
      {"Additional_EventManagement_pickupMsg",
       none([](Args& a) { Additional_EventManagement_pickupMsg(0, 0, a.p<char>(0)); })},
      {"Additional_EventManagement_destructor", {}},
      {"QX_EVT_FormatMessage",
       [](Args& a) { return QX_EVT_FormatMessage(a.p<Event>(0), a.p<Event_Message>(1)); }, k7},
      {"Additional_EventManagement_pickupMsgN",
       [](Args& a) {
         // The result is narrowed to the type a row returns; the expected 0 comes through
         // unchanged. With kAll as the optional mask, this export is called only once, with NULL.
         return static_cast<QX_U8>(Additional_EventManagement_pickupMsgN(0, 0, a.p<char>(0), 16));
       },
       0, kAll},

      {"QX_DG_GetInfo", [](Args& a) { return QX_DG_GetInfo(0, a.p<Info_Request>(0)); }, k7},
      {"QX_DG_GetConfig", [](Args& a) { return QX_DG_GetConfig(0, a.p<Info_Request>(0)); }, k7},
      {"QX_DG_SetConfig", [](Args& a) { return QX_DG_SetConfig(0, 0, a.p<DG_Config>(0)); }, k7},
      {"QX_CreateOrModify_DG",
       [](Args& a) { return QX_CreateOrModify_DG(0, a.p<CreateOrModify_DG_Param>(0), QX_FALSE); }, k7},
      {"QX_CreateOrModify_VD",
       [](Args& a) { return QX_CreateOrModify_VD(0, a.p<CreateOrModify_VD_Param>(0)); }, k7},
      {"QX_DG_Delete", {}},
      {"QX_LD_DG_QuickCreate", {}},
      {"QX_Create_PackageVD", [](Args& a) { return QX_Create_PackageVD(0, a.p<Create_PackageVD_Param>(0)); },
       k7},
      {"QX_PackageVD_Delete", {}},
      {"QX_DG_StartMigration",
       [](Args& a) { return QX_DG_StartMigration(0, a.p<CreateOrModify_DG_Param>(0)); }, k7},
      {"QX_DG_BGAControl", {}},
      {"QX_LD_DG_StartRebuild", [](Args& a) { return QX_LD_DG_StartRebuild(0, a.p<Rebuild_Param>(0)); }, k7},
      {"GetRaidMode", {}},
      {"HDisFreeDisk", [](Args& a) { return HDisFreeDisk(0, 0, a.p<QX_U16>(0)); }, 0, kAll},
      {"inter_CHKDGVDMember", {}},

      {"QX_AES_GetEntryInfo", [](Args& a) { return QX_AES_GetEntryInfo(0, a.p<aes_entry_info>(0)); }, k1},
      {"QX_AES_SetLink", [](Args& a) { return QX_AES_SetLink(0, a.p<entry_link>(0)); }, k1},
      {"QX_AES_ClearLink", {}},
      {"QX_AES_GetPortConfig", [](Args& a) { return QX_AES_GetPortConfig(0, a.p<Info_Request>(0)); }, k1},
      {"QX_AES_SetPortConfig", [](Args& a) { return QX_AES_SetPortConfig(0, a.p<AES_Port_Config>(0)); }, k1},
      {"QX_AES_GetEntryConfig", [](Args& a) { return QX_AES_GetEntryConfig(0, a.p<Info_Request>(0)); }, k1},
      {"QX_AES_SetEntryConfig", [](Args& a) { return QX_AES_SetEntryConfig(0, a.p<AES_Entry_Config>(0)); },
       k1},
      {"QX_AES_VerifyKey", [](Args& a) { return QX_AES_VerifyKey(0, a.p<AES_Entry_Verify>(0)); }, k1},
      {"QX_AES_ChangePwd", [](Args& a) { return QX_AES_ChangePwd(0, a.p<AES_Change_Passwd>(0)); }, k1},
      {"QX_AES_ForcePDOnline",
       [](Args& a) { return QX_AES_ForcePDOnline(0, a.p<AES_Entry_Config>(0), 0, 0); }, k1},
      {"QX_AES_OnlyGetPortInfo", [](Args& a) { return QX_AES_OnlyGetPortInfo(0, a.p<Info_Request>(0)); }, k1},
      {"QX_AES_OnlyGetEntryInfo", [](Args& a) { return QX_AES_OnlyGetEntryInfo(0, a.p<Info_Request>(0)); },
       k1},

      {"QX_Tandrel_GetFreeSize", [](Args& a) { return QX_Tandrel_GetFreeSize(0, a.p<Tandrel_Free_Info>(0)); },
       k7},
      {"QX_Tandrel_AddFSEntries",
       [](Args& a) { return QX_Tandrel_AddFSEntries(0, 0, a.p<Info_Request>(0), 0); }, k7},
      {"QX_Tandrel_RemoveEntriesTable", {}},
      {"QX_Tandrel_GetEntriesTableInfo",
       [](Args& a) { return QX_Tandrel_GetEntriesTableInfo(0, 0, a.p<Tandrel_Entry_Table>(0)); }, k7},
      {"QX_Tandrel_AddSegment", [](Args& a) { return QX_Tandrel_AddSegment(0, a.p<Tandrel_Map_Info>(0)); },
       k7},
      {"QX_Tandrel_GetSegment", [](Args& a) { return QX_Tandrel_GetSegment(0, a.p<Info_Request>(0)); }, k7},
      {"QX_Tandrel_RemoveSegments", {}},
      {"QX_VDHDD_GetLink", [](Args& a) { return QX_VDHDD_GetLink(0, a.p<Info_Request>(0)); }, k7},
      {"QX_VDHDD_AddLink", [](Args& a) { return QX_VDHDD_AddLink(0, a.p<VD_HDD_Link>(0)); }, k7},
      {"QX_VD_OEMData", [](Args& a) { return QX_VD_OEMData(0, a.p<VD_OEM_Data>(0)); }, k7},
      {"QX_Tandrel_GetVDMagic", [](Args& a) { return QX_Tandrel_GetVDMagic(0, 1, a.p<Tandrel_HDD_Info>(0)); },
       k7},
      {"QX_Tandrel_GetVDLink", [](Args& a) { return QX_Tandrel_GetVDLink(0, 1, a.p<Tandrel_HDD_Info>(0)); },
       k7},
      {"QX_Tandrel_GetHDMagic", [](Args& a) { return QX_Tandrel_GetHDMagic(0, 1, a.p<Tandrel_HDD_Info>(0)); },
       k7},
      {"QX_Tandrel_GetHDLink", [](Args& a) { return QX_Tandrel_GetHDLink(0, 1, a.p<Tandrel_HDD_Info>(0)); },
       k7},
      {"QX_Tandrel_GetLinkInfo", [](Args& a) { return QX_Tandrel_GetLinkInfo(0, a.p<Tandrel_HDD_Info>(0)); },
       k7},
  };
  return table;
}

// The exports of the version script, the in-place byte-order helpers aside.
std::set<std::string> exportedNames() {
  // Found relative to this source file, so the path the compiler put into __FILE__ must still lead
  // to the source tree when the test runs.
  const auto map = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "cmake" / "qxapi.map";
  std::ifstream in(map);
  // A failure here does not stop the function: the loop reads nothing, the set stays empty, and
  // the test then reports every row as not exported. This message is the one to look at first.
  EXPECT_TRUE(in) << map;
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    const auto b = line.find_first_not_of(" \t");
    // The blank check comes first, because back() may not be called on an empty line. The
    // semicolon must be the very last character, so a line with a blank or a comment after it is
    // passed over.
    if (b == std::string::npos || line.back() != ';') continue;
    // Drops the indent and the semicolon. For four blanks and then QX_PHY_Test; the line has 16
    // characters and b is 4, so 16 - 1 - 4 = 11 characters are taken, which is the name.
    const std::string name = line.substr(b, line.size() - 1 - b);
    std::string upper;
    // The cast matters: toupper is undefined for a negative char other than EOF.
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Keeps plain identifiers only. A wildcard, a closing brace or a label on the same line as a
    // name contains other characters and is dropped, so an export is seen only when it stands on a
    // line of its own. The second half drops names that begin with SWAP_ in any mix of cases;
    // rfind from position 0 can match only at the start.
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
            std::string::npos ||
        upper.rfind("SWAP_", 0) == 0)
      continue;
    names.insert(name);
  }
  return names;
}

// An adapter with every feature the families check and limits for every kind of object, so no answer is
// "not supported"; it keeps its own settings, so no host patrol sends anything.
qxsim::AdapterDescription everyFeature() {
  qxsim::AdapterDescription d;
  d.advancedFeatures = ~QX_ADV_SPARE;
  d.advancedFeatures2 = ~0u;
  d.features = 0xFF;
  d.logicalDriverMode = 0xFFFF;
  // The rows pass small ids such as 0 and 1, and each limit from here on is at least 2. With a
  // limit of 0, a call might be refused for its id, and the answer would say nothing about the
  // NULL pointer.
  d.maxPM = 4;
  d.maxAESPort = 4;
  d.maxAESEntry = 10;
  d.maxTandrelHdd = 4;
  d.maxSSDPerTandrel = 2;
  d.maxSSDSegment = 8;
  return d;
}

class NullPointers : public qxtest::LibraryTest {};

TEST_F(NullPointers, EveryExportAnswersAndSendsNothing) {
  // A set, because several rows may name the same export.
  std::set<std::string> covered;
  for (const Row& r : rows()) covered.insert(r.name);
  const std::set<std::string> exported = exportedNames();
  // The names are compared both ways: an export without a row has never been tried with NULL, and
  // a row without an export is a stale or misspelt name. EXPECT lets one run list all the
  // differences.
  for (const auto& name : exported) EXPECT_TRUE(covered.count(name)) << name << " has no row";
  for (const auto& name : covered) EXPECT_TRUE(exported.count(name)) << name << " is not exported";

  // One adapter serves the whole table, so whatever state a call leaves is there for the rows
  // after it. QX_API_Finalize has an empty call, so no row shuts the library down halfway.
  qxsim::Adapter& a = startOne(everyFeature());
  for (const Row& r : rows()) {
    // Rows without a call exist only for the comparison of names above.
    if (!r.call) continue;
    SCOPED_TRACE(r.name);
    // Drops what starting the adapter or an earlier row sent, so that the count below belongs to
    // this call alone.
    a.clearCommandLog();
    Args all(kAll);
    EXPECT_EQ(r.call(all), r.answer) << "every pointer NULL";
    // Read after the call above, because the lambda's requests for pointers are what sets it.
    const unsigned pointers = all.count();
    // True when at least one pointer is not optional. The second operand sets all the bits above
    // the last pointer. For QX_Flash_GetVersion with 3 pointers, ~0b111 joined with 0b110 leaves
    // bit 0 clear, so one is needed; for a row with kAll nothing is left clear. The shift needs
    // fewer than 32 pointers.
    const bool needsOne = (r.optional | ~((1u << pointers) - 1)) != kAll;
    // An export that needs none of its pointers may go on and do its work, so commands in the log
    // are allowed for it.
    if (needsOne) {
      EXPECT_EQ(a.commandLog().size(), 0u) << "nothing sent";
    }
    for (unsigned i = 0; i < pointers; ++i) {
      // NULL is a valid value at an optional position, and the row states no answer for that case
      // alone.
      if (r.optional & (1u << i)) continue;
      a.clearCommandLog();
      // Fresh buffers each time, so nothing an earlier call wrote is taken as input. This call
      // catches an export that checks only some of its pointers: with all of them NULL, the first
      // check would hide that a later one is absent. For an export with a single pointer it
      // repeats the call above.
      Args one(1u << i);
      EXPECT_EQ(r.call(one), r.answer) << "pointer " << i << " NULL";
      EXPECT_EQ(a.commandLog().size(), 0u) << "nothing sent with pointer " << i << " NULL";
    }
  }
}

}  // namespace null_pointer_test

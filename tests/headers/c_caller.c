/*
 * A C caller written to the documented signatures: every export is called
 * with the documented pointer types, and the build treats an incompatible
 * pointer type as an error. The program links against libqxapi but never
 * makes the calls, which would reach the machine's own devices.
 */
#include <qxapi/qxapi.h>

#include <stdio.h>
#include <string.h>

/* Room for a request header and 8 records of the largest record listed. */
static QX_U8 requestBuffer[sizeof(RequestHeader) + 8 * sizeof(LD_Info)];
/* Holds a DBG_DATA followed by two sectors, used by both the PDWR and the LDWR call in
   bbuPhyDebug(). */
static QX_U8 dataBuffer[sizeof(DBG_DATA) + 2 * QX_DBG_SECTOR_SIZE];

static int lifecycle(void) {
  QX_U8 status = QX_API_Initialize();
  QX_U16 rescans = QX_API_GetRescanCount(QX_FALSE);
  QX_PU8 version = QX_API_Version();
  QX_U8 settings = QX_API_GetSettingsFileState();
  status |= QX_NOTIFY_disable();
  status |= QX_NOTIFY_enable();
  status |= QX_API_RescanAdapter();
  status |= QX_API_Finalize();
  printf("%s %u %s %s\n", (const char*)version, rescans, QX_StatusText(status, QX_STATUS_FROM_LIBRARY),
         QX_API_SettingsFileStateText(settings));
  return status;
}

/* Shows the pattern of the family functions: declare a record, point a variable of the documented
   P type at it, pass that variable. This checks two things at compile time, that the P type really
   points to the record and that the export accepts the P type. Passing &record directly would
   leave the P type unchecked. */
static int adapterFamily(void) {
  QX_U8 count = 0;
  QX_PU8 pCount = &count;
  /* An array decays to a pointer to its first record, so a P type for one record also serves the
     calls that take a count and a list. */
  Adapter_Info info[8];
  PAdapter_Info pAdapterInfo = info;
  Adapter_Config_V2 config[8];
  PAdapter_Config_V2 pAdapterConfig = config;
  Adapter_Register_Value value;
  PAdapter_Register_Value pvalue = &value;
  Adapter_OEM_Data oemData;
  PAdapter_OEM_Data pOemData = &oemData;
  Adapter_OEM_Info oemInfo;
  PAdapter_OEM_Info pOemInfo = &oemInfo;
  Adapter_Sensor_Data sensor;
  PAdapter_Sensor_Data pSensor = &sensor;
  QX_U8 status = QX_Adapter_GetCount();
  status |= QX_Adapter_GetInfo(0, pCount, pAdapterInfo);
  status |= QX_Adapter_SetConfig(0, pAdapterConfig);
  /* The same pointer goes to SetConfig and GetConfig, so both must accept one type. */
  status |= QX_Adapter_GetConfig(QX_NO_ADAPTER_ID, pCount, pAdapterConfig);
  status |= QX_AdapterMute(0);
  status |= QX_Adapter_Read_Register(0, 2, 0x12345678u, pvalue);
  status |= QX_Adapter_Write_Register(0, 2, 0x12345678u, pvalue);
  status |= QX_Adapter_Set_OEM_Data(0, pOemData);
  status |= QX_Adapter_Get_OEM_Data(0, pOemData);
  status |= QX_Adapter_Get_OEM_Info(0, pOemInfo);
  status |= QX_Adapter_Get_SensorData(0, pSensor);
  return status;
}

static int bbuPhyDebug(void) {
  BBU_Info bbu;
  PBBU_Info pBbuInfo = &bbu;
  Qx_Phy_Status phyStatus;
  PQx_Phy_Status pPhy_Status = &phyStatus;
  PHY_CONFIG phy;
  PPHY_CONFIG pPhy = &phy;
  PDBG_DATA pData = (PDBG_DATA)dataBuffer;
  DBG_MAP map;
  PDBG_MAP pMap = &map;
  PInfo_Request pRct = (PInfo_Request)requestBuffer;
  DBG_Error_Injection injection[QX_DBG_INJECTION_TABLE];
  PDBG_Error_Injection pEi = injection;
  QX_U8 status = QX_BBU_GetInfo(0, pBbuInfo);
  status |= QX_BBU_SetThreshold(0, 1, 0x0102, 0x0304);
  status |= QX_BBU_ChangePower(0, 1);
  status |= QX_BBU_SetStatus(0, 1);
  status |= QX_PHY_Test(0, 1, 2);
  status |= QX_PHY_Status(0, 1, 2, pPhy_Status);
  status |= QX_PHY_Config(0, 1);
  status |= QX_PHY_SetConfig(0, 1, QX_PHY_CONFIG_TUNING, pPhy);
  status |= QX_PHY_GetConfig(0, 1, QX_PHY_CONFIG_SAS_ADDR, pPhy);
  status |= QX_DBG_PDWR(0, 1, 1, pData);
  status |= QX_DBG_LDWR(0, 1, 0, pData);
  {
    const QX_U16 osIds[2] = {1, 2};
    const QX_U16* pOsIds = osIds;
    char osText[64];
    char* pText = osText;
    status |= QX_DiskHasOS(0, QX_OS_CHECK_HD, 2, pOsIds);
    status |= QX_OSDisk_GetState(pText, (QX_U32)sizeof osText);
    status |= QX_OSDisk_Explain(0, QX_OS_CHECK_VD, 1, pText, (QX_U32)sizeof osText);
  }
  status |= QX_DBG_Map(0, pMap);
  status |= QX_DBG_RCT(0, 1, 1, pRct);
  status |= QX_DBG_ErrorInjection(0, 1, 4, pEi);
  return status;
}

/* Seventeen bytes longer than DBG_FLASH itself, and like the other byte buffers reached only
   through a cast. */
static QX_U8 flashBuffer[sizeof(DBG_FLASH) + 16 + 1];

static int flashFamily(void) {
  /* Static storage keeps the page off the stack and starts it as zeros, so the image handed to
     QX_Flash_GetVersion has defined contents. */
  static Flash_Data page;
  PFlash_Data pflash = &page;
  QX_FLASH_PER_DATA pre;
  PQX_FLASH_PER_DATA ppre_data = &pre;
  PDBG_FLASH pBytes = (PDBG_FLASH)flashBuffer;
  DBG_NVSRAM nvsram;
  PDBG_NVSRAM pNvsram = &nvsram;
  Version_Info_CIM version;
  PVersion_Info_CIM pVersion = &version;
  QX_U16 devId = 0;
  QX_U8 type = 0;
  /* A pointer to const, so the version parser has to take its image as read-only input. */
  const QX_U8* image = page.Data;
  QX_U8 status = QX_Flash_Bin(0, QX_FLASH_WRITE, 3, pflash);
  status |= QX_Flash_PreData(0, ppre_data);
  status |= QX_Flash_Erase(0, 1);
  status |= QX_Flash_Byte(0, 1, pBytes);
  status |= QX_Flash_NVSRAM(0, 1, pNvsram);
  /* The length is taken from the array member, not from image, whose sizeof would be that of a
     pointer. */
  status |= QX_Flash_GetVersion(image, sizeof page.Data, 3, pVersion, &devId);
  status |= QX_Flash_GetHeaderInfo("fw.bin", &type, pVersion, &devId);
  return status;
}

static int diskFamily(void) {
  /* One request buffer serves all the list queries below. Nothing is read back between them, so
     overwriting does no harm here; code that used the results would have to copy them out first. */
  PInfo_Request req = (PInfo_Request)requestBuffer;
  HD_MBR_Info mbr;
  PHD_MBR_Info pMBRInfo = &mbr;
  QX_U32 rctCount = 0;
  QX_PU32 pCount = &rctCount;
  RCT_Record rct[4];
  PRCT_Record pRCT_Record = rct;
  PD_OEM_Data oem;
  PPD_OEM_Data data = &oem;
  QX_U8 status = QX_PD_GetHDInfo(0, req);
  status |= QX_PD_GetHDInfo_Ext(0, req);
  status |= QX_PD_GetExpanderInfo(0, req);
  status |= QX_PD_GetPMInfo(0, req);
  status |= QX_PD_GetFreeSpaceInfo(0, req);
  status |= QX_PD_GetConfig(0, req);
  status |= QX_PD_GetSmartStatus(0, req);
  status |= QX_PD_GetHDRaidStatus(0, req);
  status |= QX_PD_GetMBRInfo(0, pMBRInfo);
  status |= QX_PD_RCT_GetCount(0, 1, pCount);
  /* The last argument is the capacity of rct in records and has to follow the array if its size
     changes. */
  status |= QX_PD_GetRCT(0, 1, pRCT_Record, 4);
  status |= QX_PD_GetBGAStatus(0, req);
  status |= QX_PD_OEMData(0, data);
  /* Reuses the request buffer as a disk configuration. PHD_Config is one of the two spellings that
     aliases() shows to be the same type. */
  status |= QX_PD_SetConfig(0, 1, (PHD_Config)requestBuffer);
  status |= QX_PD_WipeHDMDD(0, 1, 0);
  status |= QX_PD_FreeHD2GlobalSpare(0, 1);
  status |= QX_PD_FreeHD2DGSpare(0, 1, 0);
  status |= QX_PD_Spare2FreeHD(0, 1);
  status |= QX_PD_SetHDStatus(0, 1, 0);
  status |= QX_PD_StartMediaPatrol(0, 1);
  status |= QX_PD_StartDataScrub(0, 1);
  status |= QX_PD_BGAControl(0, 1, 2);
  status |= QX_BLK_GetInfo(0, req);
  status |= QX_BLK_GetHDBlock(0, req);
  return status;
}

static int vdFamily(void) {
  PInfo_Request req = (PInfo_Request)requestBuffer;
  LD_Info ld;
  /* A single LD_Info, for the call that takes one record directly; the queries that take an
     Info_Request use the byte buffer, whose size is worked out from this same record type. */
  PLD_Info pLDInfo = &ld;
  LD_Config config;
  PLD_Config pLDConfig = &config;
  Cross_VD_Info cross;
  PCross_VD_Info pInfo = &cross;
  QX_U8 status = QX_LD_GetInfo(0, req);
  status |= QX_LD_GetTargetLDInfo(0, 0, pLDInfo);
  status |= QX_LD_GetStatus(0, req);
  status |= QX_LD_GetConfig(0, req);
  status |= QX_LD_SetConfig(0, 0, pLDConfig);
  status |= QX_LD_GetCrossInfo(0, pInfo);
  return status;
}

static int vdChanges(void) {
  Create_LD_Param param;
  PCreate_LD_Param pParam = &param;
  QX_U8 status;
  /* sizeof names the structure, not pParam; with the pointer, only its first few bytes would be
     cleared. The clearing comes before RaidMode is set, or it would wipe that value out. */
  memset(pParam, 0, sizeof param);
  param.RaidMode = QX_RAID_5;
  /* Plain assignment, because status has no initial value; starting with |= would read an
     indeterminate variable. The same holds wherever a family clears its records first. */
  status = QX_LD_Create(0, pParam);
  status |= QX_LD_GetMaxSize(0, pParam);
  status |= QX_LD_Delete(0, 0, 1);
  status |= QX_LD_StartRebuild(0, 0, 1);
  status |= QX_LD_StartConsistencyCheck(0, 0, 0);
  status |= QX_LD_StartINIT(0, 0, QX_LD_INIT_FAST);
  status |= QX_LD_BGAControl(0, 0, QX_LD_BGA_PAUSE);
  status |= QX_LD_PauseAll(0);
  status |= QX_LD_Import(0, 0);
  status |= QX_LD_Report(0, 0);
  /* Migration and its size query take the same Create_LD_Param as creation, so one pointer checks
     four signatures. */
  status |= QX_LD_StartMigration(0, pParam);
  status |= QX_LD_GetMigratedLdSize(0, pParam);
  return status;
}

static int helpers(void) {
  /* Minus one is never an open descriptor. The inquiry call gets its address, the file helpers
     below get its value. */
  int fd = -1;
  QX_U8 inquiry[255];
  QX_U8 sense[4];
  char text[16];
  int readBytes = 0;
  QX_U8 status = SendInquiryCommand(&fd, inquiry, sense);
  status |= APIReadFromFile(fd, text, sizeof text, &readBytes);
  /* These two results are a length and a position rather than a status, so each is reduced to 0 or
     1 before being merged: a length of 0 adds 1, a length of 10 adds 0. The cast brings the int
     comparison back to the status type. */
  status |= (QX_U8)(APIGetFileLen(fd) == 0);
  status |= (QX_U8)(APIFileSeek(fd, 0, SEEK_SET) == 0);
  status |= onlycharandnum("vd0");
  return status;
}

/* Passes one record of each listed type to its byte-order helper. The number at the end of a name
   ties the three lists together: r12, pHDInfo12 and the SWAP_HD_INFO line belong to each other. A
   new record needs an entry in all three, and its pointer must have the documented P type for the
   check to mean anything. */
static int byteOrder(void) {
  /* Static records start as zeros, so the helpers read defined values, and the 48 of them take no
     stack space. */
  static Version_Info r0;
  static Version_Info_CIM r1;
  static Adapter_Info r2;
  static Adapter_OEM_Data r3;
  static Adapter_OEM_Info r4;
  static Adapter_Sensor_Data r5;
  static Adapter_Register_Value r6;
  static BBU_Info r7;
  static RequestHeader r8;
  static Info_Request r9;
  static Link_Endpoint r10;
  static Link_Entity r11;
  static HD_Info r12;
  static HD_RAID_STATUS r13;
  static HD_CONFIG r14;
  static HD_SMART_STATUS r15;
  static HD_BGA_STATUS r16;
  static HD_FreeSpaceInfo r17;
  static HD_Block_Info r18;
  static HD_MBR_Info r19;
  static BLOCK_INFO r20;
  static LD_Info r21;
  static LD_STATUS r22;
  static LD_Config r23;
  static Create_LD_Param r24;
  static CreateOrModify_DG_Param r25;
  static CreateOrModify_VD_Param r26;
  static Create_PackageVD_Param r27;
  static Rebuild_Param r28;
  static DG_Info r29;
  static DG_CONFIG r30;
  static Cross_VD_Info r31;
  static VD_HDD_Link r32;
  static VD_OEM_Data r33;
  static PD_OEM_Data r34;
  static Exp_Info r35;
  static PM_Info r36;
  static Enclosure_Info r37;
  static DriverEvent r38;
  static RCT_Record r39;
  static DBG_DATA r40;
  static DBG_NVSRAM r41;
  static DBG_FLASH r42;
  static QX_FLASH_PER_DATA r43;
  static Flash_DriverData r44;
  static QX_BUFFER_DETAIL r45;
  static Pass_Through_Cmd r46;
  static ATA_REGS r47;
  PVersion_Info pVersionInfo0 = &r0;
  PVersion_Info_CIM pVersionInfoCIM1 = &r1;
  PAdapter_Info pAdapterInfo2 = &r2;
  PAdapter_OEM_Data p_data3 = &r3;
  PAdapter_OEM_Info p_data4 = &r4;
  PAdapter_Sensor_Data p_data5 = &r5;
  PAdapter_Register_Value pvalue6 = &r6;
  PBBU_Info pBbuInfo7 = &r7;
  PRequestHeader pRequestHeader8 = &r8;
  PInfo_Request pData9 = &r9;
  PLink_Endpoint pLinkEndpoint10 = &r10;
  PLink_Entity pLinkEntity11 = &r11;
  PHD_Info pHDInfo12 = &r12;
  PHD_RAID_STATUS pHDRAIDStatus13 = &r13;
  PHD_CONFIG pHDConfig14 = &r14;
  PHD_SMART_STATUS pHdSmartStatus15 = &r15;
  PHD_BGA_STATUS pHDBGAStatus16 = &r16;
  PHD_FreeSpaceInfo pHDFreeSpaceInfo17 = &r17;
  PHD_Block_Info pHDBlockInfo18 = &r18;
  PHD_MBR_Info pHDMBRInfo19 = &r19;
  PBLOCK_INFO pBlockInfo20 = &r20;
  PLD_Info pLDInfo21 = &r21;
  PLD_STATUS pLD_Status22 = &r22;
  PLD_Config pLDConfig23 = &r23;
  PCreate_LD_Param pCreateLDParam24 = &r24;
  PCreateOrModify_DG_Param pCreateOrModifyDGParam25 = &r25;
  PCreateOrModify_VD_Param pCreateOrModifyVDParam26 = &r26;
  PCreate_PackageVD_Param pCreatePackageVDParam27 = &r27;
  PRebuild_Param pRebuildParam28 = &r28;
  PDG_Info pDGInfo29 = &r29;
  PDG_CONFIG pDGConfig30 = &r30;
  PCross_VD_Info pInfo31 = &r31;
  PVD_HDD_Link pVDHDDLink32 = &r32;
  PVD_OEM_Data data33 = &r33;
  PPD_OEM_Data data34 = &r34;
  PExp_Info expInfo35 = &r35;
  PPM_Info pmInfo36 = &r36;
  PEnclosure_Info pEnc_Info37 = &r37;
  PDriverEvent pDriverEvent38 = &r38;
  PRCT_Record pRCT_Record39 = &r39;
  PDBG_DATA pData40 = &r40;
  PDBG_NVSRAM pNvsram41 = &r41;
  PDBG_FLASH pflash42 = &r42;
  PQX_FLASH_PER_DATA ppre_data43 = &r43;
  PFlash_DriverData pDriverdata44 = &r44;
  PQX_BUFFER_DETAIL pDetail45 = &r45;
  PPass_Through_Cmd cmd46 = &r46;
  PATA_REGS pAtaRegs47 = &r47;
  SWAP_VERSION_INFO(pVersionInfo0);
  SWAP_VERSION_INFO_CIM(pVersionInfoCIM1);
  SWAP_ADAPTER_INFO(pAdapterInfo2);
  SWAP_ADAPTER_OEM_DATA(p_data3);
  SWAP_ADAPTER_OEM_INFO(p_data4);
  SWAP_ADAPTER_SENSOR_DATA(p_data5);
  SWAP_ADAPTER_REGISTER_VALUE(pvalue6);
  SWAP_BBU_INFO(pBbuInfo7);
  SWAP_REQUESTHEADER(pRequestHeader8);
  SWAP_INFO_REQUEST(pData9);
  SWAP_LINKENDPOINT(pLinkEndpoint10);
  SWAP_LINK_ENTITY(pLinkEntity11);
  SWAP_HD_INFO(pHDInfo12);
  SWAP_HD_RAID_STATUS(pHDRAIDStatus13);
  SWAP_HD_CONFIG(pHDConfig14);
  SWAP_HD_SMART_STATUS(pHdSmartStatus15);
  SWAP_HD_BGA_STATUS(pHDBGAStatus16);
  SWAP_HD_FREESPACEINFO(pHDFreeSpaceInfo17);
  SWAP_HD_BLOCK_INFO(pHDBlockInfo18);
  SWAP_HD_MBR_INFO(pHDMBRInfo19);
  SWAP_BLOCK_INFO(pBlockInfo20);
  SWAP_LD_INFO(pLDInfo21);
  SWAP_LD_STATUS(pLD_Status22);
  SWAP_LD_CONFIG(pLDConfig23);
  SWAP_CREATE_LD_PARAM(pCreateLDParam24);
  SWAP_CREATEORMODIFY_DG_PARAM(pCreateOrModifyDGParam25);
  SWAP_CREATEORMODIFY_VD_PARAM(pCreateOrModifyVDParam26);
  SWAP_CREATE_PACKAGEVD_PARAM(pCreatePackageVDParam27);
  SWAP_REBUILD_PARAM(pRebuildParam28);
  SWAP_DG_INFO(pDGInfo29);
  SWAP_DG_CONFIG(pDGConfig30);
  SWAP_CROSS_VD_INFO(pInfo31);
  SWAP_VD_HDD_LINK(pVDHDDLink32);
  /* The lower-case first letter is part of the exported spelling; C is case-sensitive, so tidying
     it here would break the build. */
  sWAP_VD_OEMDATA(data33);
  SWAP_PD_OEM_DATA(data34);
  SWAP_EXP_INFO(expInfo35);
  SWAP_PM_INFO(pmInfo36);
  SWAP_ENCLOSURE_INFO(pEnc_Info37);
  SWAP_DRIVEREVENT(pDriverEvent38);
  SWAP_RCT_RECORD(pRCT_Record39);
  SWAP_DBG_DATA(pData40);
  SWAP_DBG_NVSRAM(pNvsram41);
  /* Takes a PDBG_FLASH, although its name follows the flash call rather than the record. */
  SWAP_QX_Flash_Byte(pflash42);
  SWAP_QX_FLASH_PER_DATA(ppre_data43);
  SWAP_FLASH_DRIVERDATA(pDriverdata44);
  SWAP_QX_BUFFER_DETAIL(pDetail45);
  SWAP_PASS_THROUGH_CMD(cmd46);
  /* Named after the pointer type PATA_REGS, unlike its neighbours, which follow the record's name. */
  SWAP_PATA_REGS(pAtaRegs47);
  return (int)r0.VerMajor;
}

static int eventFamily(void) {
  Event event;
  const Event* pEvent = &event;
  Event_Message message;
  PEvent_Message pMessage = &message;
  Event events[4];
  PEvent pEvents = events;
  Event_Message messages[4];
  PEvent_Message pMessages = messages;
  QX_U8 count = 0;
  QX_PU8 returnCount = &count;
  QX_U32 lostEvents = 0;
  QX_PU32 lost = &lostEvents;
  QX_U8 status = QX_EVT_FlushEvent(0);
  status |= QX_EVT_GetEvent(0, 4, returnCount, pEvents);
  status |= QX_EVT_GetLostCount(0, lost);
  status |= QX_EVT_GetEventMessage(0, 4, returnCount, pMessages);
  memset(&event, 0, sizeof event);
  status |= QX_EVT_FormatMessage(pEvent, pMessage);
  return status;
}

static int spareFamily(void) {
  /* 16 bytes plus four times 16, 80 in all. */
  QX_U8 buffer[16 + 16 * 4];
  PCurrent_Spare_List pList = (PCurrent_Spare_List)buffer;
  DriverEvent driverEvent;
  const DriverEvent* pDriverEvent = &driverEvent;
  char msg[256];
  QX_U32 length;
  memset(buffer, 0, sizeof buffer);
  memset(&driverEvent, 0, sizeof driverEvent);
  /* Must follow the memset, which would otherwise reset it to zero. It carries the whole buffer's
     80 bytes, not the size of the structure pList points to. */
  pList->size = sizeof buffer;
  Additional_EventManagement_add(0, pDriverEvent);
  /* Makes msg an empty string, so it is terminated before the first pickup call, which is given no
     buffer length. */
  msg[0] = 0;
  Additional_EventManagement_pickupMsg(0, 0, msg);
  /* Unlike the call above, this one is told the capacity, 256 bytes, and its result is kept as a
     length. */
  length = Additional_EventManagement_pickupMsgN(0, 0, msg, sizeof msg);
  /* Comes after the last pickup; length is a plain number and stays usable afterwards. */
  Additional_EventManagement_destructor();
  return QX_Spare_GetCurrentInfo(0, pList) + (int)length;
}

/* The other spellings of record pointers name the same types. */
static int aliases(void) {
  /* The one check that runs. Each record's address passes from one spelling of its pointer type to
     the other without a cast, so the build breaks if the two ever name different structures. */
  LD_STATUS ldStatus;
  PLD_Status pStatus = &ldStatus;
  PLD_STATUS pSameStatus = pStatus;
  BLOCK_INFO block;
  PBlock_Info pBlock = &block;
  PBLOCK_INFO pSameBlock = pBlock;
  HD_CONFIG hdConfig;
  PHD_Config pHdConfig = &hdConfig;
  PHD_CONFIG pSameConfig = pHdConfig;
  /* The records are automatic and their fields are read below, so they need defined contents
     first. */
  memset(&ldStatus, 0, sizeof ldStatus);
  memset(&block, 0, sizeof block);
  memset(&hdConfig, 0, sizeof hdConfig);
  /* With all three records cleared this is 0 + 0 + 0, which main returns as success. */
  return pSameStatus->Status + pSameBlock->Status + pSameConfig->Online;
}

static int enclosureFamily(void) {
  PInfo_Request req = (PInfo_Request)requestBuffer;
  EncElementType_Info elements[4];
  PEncElementType_Info pElementInfo = elements;
  EncElement_Config thresholds[4];
  PEncElement_Config pElementCfg = thresholds;
  QX_U8 count = 0;
  /* Spelled QX_U8* here and QX_PU8 in the other families, so both forms have to be accepted for a
     count. */
  QX_U8* pCount = &count;
  QX_U8 status = QX_ENC_GetEnclosureInfo(0, req);
  status |= QX_ENC_GetElementInfo(0, QX_ENC_ALL, pElementInfo, pCount);
  status |= QX_ENC_GetElementConfig(0, 0x30, pElementCfg, pCount);
  status |= QX_LocateArrayDevice(0, 0, 5, 1);
  return status;
}

/* Exists for its type: passed by name to the progress download, it becomes a function pointer, and
   a differing parameter list would be an incompatible pointer. The casts to void keep the unused
   parameters from raising warnings. */
static void microcodeProgress(QX_U32 bytesSent, QX_U32 totalBytes, void* ctx) {
  (void)bytesSent;
  (void)totalBytes;
  (void)ctx;
}

static int passThroughFamily(void) {
  /* The pass-through records are followed by room for data in the same buffer: 512 bytes for ATA
     and SCSI, 16 for the common command. */
  static QX_U8 regsBuffer[sizeof(ATA_REGS) + 512];
  static QX_U8 scsiBuffer[sizeof(SCSI_PASS) + 512];
  static QX_U8 commonBuffer[sizeof(Pass_Through_Cmd) + 16];
  /* An array initialised from the literal is a writable copy. Passing the literal itself would
     hand out storage that must not be modified. */
  char microcode[] = "/images/ssd.bin";
  PATA_REGS pRegs = (PATA_REGS)regsBuffer;
  PSCSI_PASS pScsi = (PSCSI_PASS)scsiBuffer;
  PPass_Through_Cmd pCommon = (PPass_Through_Cmd)commonBuffer;
  PassThrough_Config_16 config;
  PPassThrough_Config_16 pConfig = &config;
  SMART_ARRAY smart;
  PSMART_ARRAY pSmart = &smart;
  QX_U8 done = 0;
  QX_U8 status = QX_PassThrough_Common(0, pCommon);
  status |= QX_PassThrough_ATA(0, pRegs, 1);
  status |= QX_PassThrough_SCSI(0, 1, pScsi);
  status |= QX_SSD_Diagnostic(0, 1, 0x10, 7, 0, 1, pConfig, &done);
  status |= QX_SSD_SmartReadData(0, 1, pConfig);
  status |= QX_Download_SSD_Microcode(0, 1, microcode);
  /* NULL is the context for microcodeProgress, which ignores it. */
  status |= QX_Download_SSD_Microcode_Progress(0, 1, microcode, microcodeProgress, NULL);
  status |= QX_PD_GET_SMART_INFO(0, 1, QX_SMART_ATTRIBUTES, pSmart);
  return status;
}

static int dgFamily(void) {
  DG_CONFIG config;
  /* Uses the PDG_Config spelling; byteOrder() points PDG_CONFIG at the same DG_CONFIG, so both
     stay covered. */
  PDG_Config pConfig = &config;
  CreateOrModify_DG_Param dg;
  PCreateOrModify_DG_Param pDg = &dg;
  CreateOrModify_VD_Param vd;
  PCreateOrModify_VD_Param pVd = &vd;
  Create_PackageVD_Param package;
  PCreate_PackageVD_Param pPackage = &package;
  Rebuild_Param rebuild;
  PRebuild_Param pRebuild = &rebuild;
  QX_U16 ld = 0;
  QX_PU16 pLd = &ld;
  QX_U8 status;
  /* Each size names the structure, not its pointer. A parameter block added here should be cleared
     in the same place, before the first call. */
  memset(pDg, 0, sizeof dg);
  memset(pVd, 0, sizeof vd);
  memset(pPackage, 0, sizeof package);
  memset(pRebuild, 0, sizeof rebuild);
  /* The request buffer is cast at the call, so no local pointer is needed; the cast still has to
     yield the type the export takes. */
  status = QX_DG_GetInfo(0, (PInfo_Request)requestBuffer);
  status |= QX_DG_GetConfig(0, (PInfo_Request)requestBuffer);
  status |= QX_DG_SetConfig(0, 0, pConfig);
  status |= QX_CreateOrModify_DG(0, pDg, QX_TRUE);
  status |= QX_CreateOrModify_VD(0, pVd);
  status |= QX_DG_Delete(0, 0);
  status |= QX_LD_DG_QuickCreate(0, QX_TRUE);
  status |= GetRaidMode(0, QX_TRUE, 4);
  status |= HDisFreeDisk(0, 1, pLd);
  status |= QX_Create_PackageVD(0, pPackage);
  status |= QX_PackageVD_Delete(0, 0, 1);
  /* Migration takes the same block as QX_CreateOrModify_DG, so changing that type affects both
     calls. */
  status |= QX_DG_StartMigration(0, pDg);
  status |= QX_DG_BGAControl(0, 0, QX_DG_BGA_PAUSE);
  status |= QX_LD_DG_StartRebuild(0, pRebuild);
  status |= inter_CHKDGVDMember(0, 0);
  return status;
}

/* Two kinds of argument alternate here: the getters for port and entry settings take the general
   request buffer, while the matching setters take a record of their own type. */
static int aesFamily(void) {
  aes_entry_info info;
  Paes_entry_info pInfo = &info;
  entry_link link;
  Pentry_link pLink = &link;
  AES_Port_Config port;
  PAES_Port_Config pPort = &port;
  AES_Entry_Config entry;
  PAES_Entry_Config pEntry = &entry;
  AES_Entry_Verify verify;
  PAES_Entry_Verify pVerify = &verify;
  AES_Change_Passwd passwd;
  PAES_Change_Passwd pPasswd = &passwd;
  PInfo_Request req = (PInfo_Request)requestBuffer;
  QX_U8 status = QX_AES_GetEntryInfo(0, pInfo);
  status |= QX_AES_SetLink(0, pLink);
  status |= QX_AES_ClearLink(0, 1);
  status |= QX_AES_GetPortConfig(0, req);
  status |= QX_AES_SetPortConfig(0, pPort);
  status |= QX_AES_GetEntryConfig(0, req);
  status |= QX_AES_SetEntryConfig(0, pEntry);
  status |= QX_AES_VerifyKey(0, pVerify);
  status |= QX_AES_ChangePwd(0, pPasswd);
  /* Takes the same entry record as QX_AES_SetEntryConfig, followed by plain numbers. */
  status |= QX_AES_ForcePDOnline(0, pEntry, 1, 100);
  status |= QX_AES_OnlyGetPortInfo(0, req);
  status |= QX_AES_OnlyGetEntryInfo(0, req);
  return status;
}

static int tandrelFamily(void) {
  PInfo_Request req = (PInfo_Request)requestBuffer;
  /* This local hides the C library's free() for the rest of the function; rename it before adding
     a call to that. */
  Tandrel_Free_Info free;
  PTandrel_Free_Info pTandrelFree = &free;
  Tandrel_Entry_Table table;
  PTandrel_Entry_Table pTable = &table;
  Tandrel_Map_Info map;
  PTandrel_Map_Info pMap = &map;
  VD_HDD_Link link;
  PVD_HDD_Link pLink = &link;
  VD_OEM_Data oem;
  PVD_OEM_Data pOem = &oem;
  /* Two records, matching the 2 given to the four magic and link queries. QX_Tandrel_GetLinkInfo
     takes the same pointer without a count. */
  Tandrel_HDD_Info info[2];
  PTandrel_HDD_Info pTandrelInfo = info;
  /* No call below takes this record; it is here to check that its P type matches and that data can
     be indexed. Adding entries goes through the request buffer instead. */
  static Tandrel_FS_Entry entry;
  PTandrel_FS_Entry pEntry = &entry;
  QX_U8 status = QX_Tandrel_GetFreeSize(0, pTandrelFree);
  status |= QX_Tandrel_AddFSEntries(0, 1, req, 0);
  status |= QX_Tandrel_RemoveEntriesTable(0, 1);
  status |= QX_Tandrel_GetEntriesTableInfo(0, 1, pTable);
  status |= QX_Tandrel_AddSegment(0, pMap);
  status |= QX_Tandrel_GetSegment(0, req);
  status |= QX_Tandrel_RemoveSegments(0, 1);
  status |= QX_VDHDD_GetLink(0, req);
  status |= QX_VDHDD_AddLink(0, pLink);
  status |= QX_VD_OEMData(0, pOem);
  status |= QX_Tandrel_GetVDMagic(0, 2, pTandrelInfo);
  status |= QX_Tandrel_GetVDLink(0, 2, pTandrelInfo);
  status |= QX_Tandrel_GetHDMagic(0, 2, pTandrelInfo);
  status |= QX_Tandrel_GetHDLink(0, 2, pTandrelInfo);
  status |= QX_Tandrel_GetLinkInfo(0, pTandrelInfo);
  /* entry is static and never written, so data[0] adds 0 and the sum equals status. */
  return status + pEntry->data[0];
}

/* Refers to every family, which keeps all their calls in the linked program. A new family has to
   be added here. The single | evaluates each operand, where || would stop at the first nonzero
   one, but C leaves their order open, so no family may count on lifecycle() having run before it. */
static int callEveryExport(void) {
  return lifecycle() | adapterFamily() | bbuPhyDebug() | flashFamily() | diskFamily() | vdFamily() |
         vdChanges() | enclosureFamily() | helpers() | byteOrder() | eventFamily() | spareFamily() |
         passThroughFamily() | dgFamily() | aesFamily() | tandrelFamily();
}

/* The guard tests argc rather than a constant: a condition known to be false at build time could
   let the compiler drop the calls, and a missing export would then no longer fail the link. */
int main(int argc, char** argv) {
  (void)argv;
  /* Never true: the calls only have to compile and link. */
  if (argc < 0) return callEveryExport();
  /* Gives exit status 0, so running the program tests that it loads against the library and that
     the aliases agree. */
  return aliases();
}

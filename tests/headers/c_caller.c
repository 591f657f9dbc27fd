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
static QX_U8 dataBuffer[sizeof(DBG_DATA) + 2 * QX_DBG_SECTOR_SIZE];

static int lifecycle(void) {
  QX_U8 status = QX_API_Initialize();
  QX_U16 rescans = QX_API_GetRescanCount(QX_FALSE);
  QX_PU8 version = QX_API_Version();
  status |= QX_NOTIFY_disable();
  status |= QX_NOTIFY_enable();
  status |= QX_API_RescanAdapter();
  status |= QX_API_Finalize();
  printf("%s %u %s\n", (const char*)version, rescans, QX_StatusText(status, QX_STATUS_FROM_LIBRARY));
  return status;
}

static int adapterFamily(void) {
  QX_U8 count = 0;
  QX_PU8 pCount = &count;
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
  status |= QX_DBG_Map(0, pMap);
  status |= QX_DBG_RCT(0, 1, 1, pRct);
  status |= QX_DBG_ErrorInjection(0, 1, 4, pEi);
  return status;
}

static int diskFamily(void) {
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
  status |= QX_PD_GetRCT(0, 1, pRCT_Record, 4);
  status |= QX_PD_GetBGAStatus(0, req);
  status |= QX_PD_OEMData(0, data);
  status |= QX_BLK_GetInfo(0, req);
  status |= QX_BLK_GetHDBlock(0, req);
  return status;
}

static int vdFamily(void) {
  PInfo_Request req = (PInfo_Request)requestBuffer;
  LD_Info ld;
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

static int helpers(void) {
  int fd = -1;
  QX_U8 inquiry[255];
  QX_U8 sense[4];
  char text[16];
  int readBytes = 0;
  QX_U8 status = SendInquiryCommand(&fd, inquiry, sense);
  status |= APIReadFromFile(fd, text, sizeof text, &readBytes);
  status |= (QX_U8)(APIGetFileLen(fd) == 0);
  status |= (QX_U8)(APIFileSeek(fd, 0, SEEK_SET) == 0);
  status |= onlycharandnum("vd0");
  return status;
}

/* The other spellings of record pointers name the same types. */
static int aliases(void) {
  LD_STATUS ldStatus;
  PLD_Status pStatus = &ldStatus;
  PLD_STATUS pSameStatus = pStatus;
  BLOCK_INFO block;
  PBlock_Info pBlock = &block;
  PBLOCK_INFO pSameBlock = pBlock;
  HD_CONFIG hdConfig;
  PHD_Config pHdConfig = &hdConfig;
  PHD_CONFIG pSameConfig = pHdConfig;
  memset(&ldStatus, 0, sizeof ldStatus);
  memset(&block, 0, sizeof block);
  memset(&hdConfig, 0, sizeof hdConfig);
  return pSameStatus->Status + pSameBlock->Status + pSameConfig->Online;
}

static int callEveryExport(void) {
  return lifecycle() | adapterFamily() | bbuPhyDebug() | diskFamily() | vdFamily() | helpers();
}

int main(int argc, char** argv) {
  (void)argv;
  /* Never true: the calls only have to compile and link. */
  if (argc < 0) return callEveryExport();
  return aliases();
}

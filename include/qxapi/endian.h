/*
 * qxapi/endian.h - byte order of the exchanged records.
 *
 * Every record the library exchanges with an adapter, and every record it
 * hands to a caller, is little-endian, whatever the host's byte order. A
 * caller on a little-endian host needs none of this. A caller on a
 * big-endian host turns a record it fills into the wire form before passing
 * it in, and a record it receives into host order before reading its
 * numbers, with the function of that record: each one reverses, in place,
 * the bytes of the record's 16- and 32-bit numbers, and leaves every other
 * byte alone (texts, byte arrays, reserved bytes, data areas). Converting
 * twice gives the record back as it was. The library itself never calls
 * these functions.
 *
 * QX_U64 and QX_LBA fields are two 32-bit halves, low half first; each
 * half is reversed in place and the halves keep their places, so the wire
 * form is the low half, then the high half, each little-endian.
 *
 * Arrays are converted over their whole declared length, whatever a count
 * field says. Embedded records are converted by their own function. Records
 * with a data area behind a header (Info_Request, DBG_DATA, DBG_FLASH,
 * Pass_Through_Cmd, ATA_REGS) are converted in their header only; their
 * data area is never read. The record may lie at any address. No state, no
 * locking, no status.
 */
#ifndef QXAPI_ENDIAN_H
#define QXAPI_ENDIAN_H

#include <qxapi/adapter.h>
#include <qxapi/bbu.h>
#include <qxapi/blk.h>
#include <qxapi/dbg.h>
#include <qxapi/dg.h>
#include <qxapi/enc.h>
#include <qxapi/event.h>
#include <qxapi/flash.h>
#include <qxapi/passthrough.h>
#include <qxapi/pd.h>
#include <qxapi/request.h>
#include <qxapi/tandrel.h>
#include <qxapi/types.h>
#include <qxapi/vd.h>

QX_EXTERN_C_BEGIN

/* Adapter records. */

/* SWAP_VERSION_INFO - VerMajor, VerMinor, VerOEM, VerBuild (32). */
QX_API void SWAP_VERSION_INFO(Version_Info* pVersionInfo);

/* SWAP_VERSION_INFO_CIM - MajorVersion, MinorVersion, RevisionNumber, BuildNumber (16). */
QX_API void SWAP_VERSION_INFO_CIM(Version_Info_CIM* pVersionInfoCIM);

/*
 * SWAP_ADAPTER_INFO - SystemIOBusNumber, SlotNumber, InterruptLevel,
 * InterruptVector, AdvancedFeatures, AdvancedFeatures2 (32); VenID, SubVenID,
 * DevID, SubDevID, StripeSizeSupported, LogicalDriverMode, MaxHD_Ext,
 * MaxBufferSize, MaxTotalBlocks_V2 (16); DriverVersion through
 * SWAP_VERSION_INFO; BIOSVersion, FirmwareVersion, BootLoaderVersion through
 * SWAP_VERSION_INFO_CIM.
 */
QX_API void SWAP_ADAPTER_INFO(Adapter_Info* pAdapterInfo);

/* SWAP_ADAPTER_OEM_DATA - cbSize (16). */
QX_API void SWAP_ADAPTER_OEM_DATA(Adapter_OEM_Data* p_data);

/* SWAP_ADAPTER_OEM_INFO - cbSize (16); support_bit (32). */
QX_API void SWAP_ADAPTER_OEM_INFO(Adapter_OEM_Info* p_data);

/* SWAP_ADAPTER_SENSOR_DATA - temperature1 (16, signed). */
QX_API void SWAP_ADAPTER_SENSOR_DATA(Adapter_Sensor_Data* p_data);

/* SWAP_ADAPTER_REGISTER_VALUE - value (32). */
QX_API void SWAP_ADAPTER_REGISTER_VALUE(Adapter_Register_Value* pvalue);

/*
 * SWAP_BBU_INFO - status, prev_status (32); voltage, supportMaxCapacity,
 * supportMinCapacity, maxCapacity, curCapacity, time_to_empty, time_to_full,
 * recharge_cycle, featureSupport, temperature (signed), volt_lowerbound,
 * volt_upperbound (16).
 */
QX_API void SWAP_BBU_INFO(BBU_Info* pBbuInfo);

/* Requests. */

/* SWAP_REQUESTHEADER - startingIndexOrId, numRequested, numReturned, nextStartingIndex (16). */
QX_API void SWAP_REQUESTHEADER(RequestHeader* pRequestHeader);

/*
 * SWAP_INFO_REQUEST - header through SWAP_REQUESTHEADER; the entries behind
 * it are neither read nor changed (convert them with their own function).
 */
QX_API void SWAP_INFO_REQUEST(Info_Request* pData);

/* Disks and topology. */

/* SWAP_LINKENDPOINT - DevID, EnclosureID (16). */
QX_API void SWAP_LINKENDPOINT(Link_Endpoint* pLinkEndpoint);

/* SWAP_LINK_ENTITY - Parent, then Self, through SWAP_LINKENDPOINT. */
QX_API void SWAP_LINK_ENTITY(Link_Entity* pLinkEntity);

/*
 * SWAP_HD_INFO - FeatureSupport, BlockSize, sata_signature (32); Size (64);
 * Media_Rotation_Rate (16); Link through SWAP_LINK_ENTITY.
 */
QX_API void SWAP_HD_INFO(HD_Info* pHDInfo);

/* SWAP_HD_RAID_STATUS - HDID, DGID (16). */
QX_API void SWAP_HD_RAID_STATUS(HD_RAID_STATUS* pHDRAIDStatus);

/* SWAP_HD_CONFIG - HDID (16). */
QX_API void SWAP_HD_CONFIG(HD_CONFIG* pHDConfig);

/* SWAP_HD_SMART_STATUS - HDID (16). */
QX_API void SWAP_HD_SMART_STATUS(HD_SMART_STATUS* pHdSmartStatus);

/* SWAP_HD_BGA_STATUS - HDID, Percentage (16). */
QX_API void SWAP_HD_BGA_STATUS(HD_BGA_STATUS* pHDBGAStatus);

/* SWAP_HD_FREESPACEINFO - ID, BlockSize (16); Size (64). */
QX_API void SWAP_HD_FREESPACEINFO(HD_FreeSpaceInfo* pHDFreeSpaceInfo);

/* SWAP_HD_BLOCK_INFO - ID and all 16 BlockIDs (16). */
QX_API void SWAP_HD_BLOCK_INFO(HD_Block_Info* pHDBlockInfo);

/* SWAP_HD_MBR_INFO - all 128 HDIDs (16). */
QX_API void SWAP_HD_MBR_INFO(HD_MBR_Info* pHDMBRInfo);

/*
 * SWAP_BLOCK_INFO - ID, HDID, Flags, LDID, BlockSize (16);
 * ReservedSpaceForMigration (32); StartLBA, Size (64).
 */
QX_API void SWAP_BLOCK_INFO(BLOCK_INFO* pBlockInfo);

/* Virtual disks and disk groups. */

/*
 * SWAP_LD_INFO - ID, StripeBlockSize, time_hi, DGID, all 128 BlockIDs,
 * time_low (16); Size (64); BlockSize (32).
 */
QX_API void SWAP_LD_INFO(LD_Info* pLDInfo);

/* SWAP_LD_STATUS - BgaPercentage, LDID (16). */
QX_API void SWAP_LD_STATUS(LD_STATUS* pLD_Status);

/* SWAP_LD_CONFIG - LDID (16). */
QX_API void SWAP_LD_CONFIG(LD_Config* pLDConfig);

/* SWAP_CREATE_LD_PARAM - StripeBlockSize, LDID, all 128 HDIDs (16); Size (64). */
QX_API void SWAP_CREATE_LD_PARAM(Create_LD_Param* pCreateLDParam);

/*
 * SWAP_CREATEORMODIFY_DG_PARAM - DGID, StripeBlockSize, all 128 PDIDs (16);
 * Size (64); BlockSize (32).
 */
QX_API void SWAP_CREATEORMODIFY_DG_PARAM(CreateOrModify_DG_Param* pCreateOrModifyDGParam);

/* SWAP_CREATEORMODIFY_VD_PARAM - VDID, DGID, StripeBlockSize (16); Size (64); BlockSize (32). */
QX_API void SWAP_CREATEORMODIFY_VD_PARAM(CreateOrModify_VD_Param* pCreateOrModifyVDParam);

/*
 * SWAP_CREATE_PACKAGEVD_PARAM - vd through SWAP_CREATEORMODIFY_VD_PARAM, then
 * array through SWAP_CREATEORMODIFY_DG_PARAM.
 */
QX_API void SWAP_CREATE_PACKAGEVD_PARAM(Create_PackageVD_Param* pCreatePackageVDParam);

/* SWAP_REBUILD_PARAM - ID and all 128 PDIDs (16). */
QX_API void SWAP_REBUILD_PARAM(Rebuild_Param* pRebuildParam);

/*
 * SWAP_DG_INFO - DGID, StripeBlockSize, all 128 PDIDs, all 32 VDIDs, all 8
 * SparePDIDs, BgaType (16); BlockSize (32); TotalManagedSpace,
 * RemainingManagedSpace, SmallestAvailablePDSize and all 32 VDSlotSize (64),
 * whatever PDCount, VDSlotCount and SparePDCount say.
 */
QX_API void SWAP_DG_INFO(DG_Info* pDGInfo);

/* SWAP_DG_CONFIG - DGID (16). */
QX_API void SWAP_DG_CONFIG(DG_CONFIG* pDGConfig);

/* SWAP_CROSS_VD_INFO - ID (16); SSDStartLBA, SSDEndLBA (64). */
QX_API void SWAP_CROSS_VD_INFO(Cross_VD_Info* pInfo);

/* SWAP_VD_HDD_LINK - HDD, VDID (16). */
QX_API void SWAP_VD_HDD_LINK(VD_HDD_Link* pVDHDDLink);

/* sWAP_VD_OEMDATA - cbSize, ID (16). The lower-case s is part of the name. */
QX_API void sWAP_VD_OEMDATA(VD_OEM_Data* data);

/* SWAP_PD_OEM_DATA - cbSize, ID (16). */
QX_API void SWAP_PD_OEM_DATA(PD_OEM_Data* data);

/* SWAP_EXP_INFO - ExpChangeCount, MaxRouteIndexes, ComponentID (16); Link through SWAP_LINK_ENTITY. */
QX_API void SWAP_EXP_INFO(Exp_Info* expInfo);

/* SWAP_PM_INFO - VendorId, DeviceId (16); Link through SWAP_LINK_ENTITY. */
QX_API void SWAP_PM_INFO(PM_Info* pmInfo);

/* Enclosures and events. */

/* SWAP_ENCLOSURE_INFO - all 8 ExpanderIDs (16); Link through SWAP_LINK_ENTITY. */
QX_API void SWAP_ENCLOSURE_INFO(Enclosure_Info* pEnc_Info);

/* SWAP_DRIVEREVENT - DeviceID (16); EventID, SequenceNo, TimeStamp, all 4 Params (32). */
QX_API void SWAP_DRIVEREVENT(DriverEvent* pDriverEvent);

/* Debug and flash. */

/* SWAP_RCT_RECORD - lba (64); sec (32). */
QX_API void SWAP_RCT_RECORD(RCT_Record* pRCT_Record);

/* SWAP_DBG_DATA - LBA (64); NumSectors (32); the sectors behind the header are not touched. */
QX_API void SWAP_DBG_DATA(DBG_DATA* pData);

/* SWAP_DBG_NVSRAM - Offset (32); NumBytes, ReturnedCount (16). */
QX_API void SWAP_DBG_NVSRAM(DBG_NVSRAM* pNvsram);

/* SWAP_QX_Flash_Byte - OffSet (32); NumBytes (16); the bytes behind the header are not touched. */
QX_API void SWAP_QX_Flash_Byte(DBG_FLASH* pflash);

/* SWAP_QX_FLASH_PER_DATA - image_size (32). */
QX_API void SWAP_QX_FLASH_PER_DATA(QX_FLASH_PER_DATA* ppre_data);

/* SWAP_FLASH_DRIVERDATA - Size (16). */
QX_API void SWAP_FLASH_DRIVERDATA(Flash_DriverData* pDriverdata);

/* SWAP_QX_BUFFER_DETAIL - Generation (64). */
QX_API void SWAP_QX_BUFFER_DETAIL(QX_BUFFER_DETAIL* pDetail);

/* Pass-through. */

/* SWAP_PASS_THROUGH_CMD - data_length (16); the data behind the header is not touched. */
QX_API void SWAP_PASS_THROUGH_CMD(Pass_Through_Cmd* cmd);

/* SWAP_PATA_REGS - buffer_size (16); the data behind the header is not touched. */
QX_API void SWAP_PATA_REGS(ATA_REGS* pAtaRegs);

QX_EXTERN_C_END

#endif /* QXAPI_ENDIAN_H */

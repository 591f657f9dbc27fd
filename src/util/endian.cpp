// In-place byte-order conversion of the exchanged records. Every field is
// reached as bytes at its offset, so records may lie at any address and no
// typed pointer to a packed scalar member is ever formed.
#include <qxapi/endian.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace {

// Embedded records are passed on as pointers; that is only sound for records of alignment 1.
static_assert(alignof(Version_Info) == 1 && alignof(Version_Info_CIM) == 1 && alignof(RequestHeader) == 1 &&
              alignof(Link_Endpoint) == 1 && alignof(Link_Entity) == 1 &&
              alignof(CreateOrModify_VD_Param) == 1 && alignof(CreateOrModify_DG_Param) == 1);

// Swaps from both ends inwards: width 4 takes two swaps (0 with 3, 1 with 2), width 2 takes one.
// Running it twice restores the bytes, so the same functions convert in both directions, and
// converting a record twice by mistake undoes the work. Nothing here tests the host's byte order.
void reverse(QX_U8* bytes, size_t width) {
  for (size_t i = 0; i < width / 2; ++i) std::swap(bytes[i], bytes[width - 1 - i]);
}

// Reverses each of the @total / Bits*8 entries of the field at @offset. A
// 64-bit entry is two 32-bit halves, low then high: each half is reversed
// where it stands.
template <unsigned Bits, size_t ElementSize>
void swapField(void* record, size_t offset, size_t total) {
  // Ties the width written in each QX_SWAP line to the declared element type: widening a field
  // from 16 to 32 bits without changing its line stops the build instead of reversing it half by
  // half.
  static_assert(ElementSize * 8 == Bits, "field width differs from its declared type");
  // For 64 bits the step is 4 bytes: 01 02 03 04 05 06 07 08 becomes 04 03 02 01 08 07 06 05. The
  // halves keep their places, so this is not a full eight-byte reversal.
  constexpr size_t width = Bits == 64 ? 4 : Bits / 8;
  QX_U8* bytes = static_cast<QX_U8*>(record) + offset;
  // The total is the size of the whole member, so an array is converted to its last entry, used or
  // not. Filler entries of 0 or 0xFFFF come out unchanged.
  for (size_t at = 0; at < total; at += width) reverse(bytes + at, width);
}

}  // namespace

// Converts every entry of @member (a scalar or an array) as @bits-bit numbers.
#define QX_SWAP(bits, record, Type, member)                                                                  \
  swapField<bits, sizeof(std::remove_all_extents_t<decltype(Type::member)>)>(record, offsetof(Type, member), \
                                                                             sizeof(Type::member))

extern "C" {

// These fields are 32 bits wide, while SWAP_VERSION_INFO_CIM handles 16-bit ones, so the two are
// not interchangeable. SWAP_ADAPTER_INFO needs both.
QX_API void SWAP_VERSION_INFO(Version_Info* pVersionInfo) {
  QX_SWAP(32, pVersionInfo, Version_Info, VerMajor);
  QX_SWAP(32, pVersionInfo, Version_Info, VerMinor);
  QX_SWAP(32, pVersionInfo, Version_Info, VerOEM);
  QX_SWAP(32, pVersionInfo, Version_Info, VerBuild);
}

QX_API void SWAP_VERSION_INFO_CIM(Version_Info_CIM* pVersionInfoCIM) {
  QX_SWAP(16, pVersionInfoCIM, Version_Info_CIM, MajorVersion);
  QX_SWAP(16, pVersionInfoCIM, Version_Info_CIM, MinorVersion);
  QX_SWAP(16, pVersionInfoCIM, Version_Info_CIM, RevisionNumber);
  QX_SWAP(16, pVersionInfoCIM, Version_Info_CIM, BuildNumber);
}

// Converts the record where it lies, so pass a copy if the original is still read as native
// numbers. A MaxBufferSize of 128 (0x0080) reads as 0x8000, or 32768, once swapped, and the paged
// package computes its transfer limit from a field of that name.
QX_API void SWAP_ADAPTER_INFO(Adapter_Info* pAdapterInfo) {
  QX_SWAP(32, pAdapterInfo, Adapter_Info, SystemIOBusNumber);
  QX_SWAP(32, pAdapterInfo, Adapter_Info, SlotNumber);
  QX_SWAP(32, pAdapterInfo, Adapter_Info, InterruptLevel);
  QX_SWAP(32, pAdapterInfo, Adapter_Info, InterruptVector);
  QX_SWAP(32, pAdapterInfo, Adapter_Info, AdvancedFeatures);
  // The second feature word is as much a number as the first; left out, big-endian callers read it reversed.
  QX_SWAP(32, pAdapterInfo, Adapter_Info, AdvancedFeatures2);
  QX_SWAP(16, pAdapterInfo, Adapter_Info, VenID);
  QX_SWAP(16, pAdapterInfo, Adapter_Info, SubVenID);
  QX_SWAP(16, pAdapterInfo, Adapter_Info, DevID);
  QX_SWAP(16, pAdapterInfo, Adapter_Info, SubDevID);
  QX_SWAP(16, pAdapterInfo, Adapter_Info, StripeSizeSupported);
  QX_SWAP(16, pAdapterInfo, Adapter_Info, LogicalDriverMode);
  QX_SWAP(16, pAdapterInfo, Adapter_Info, MaxHD_Ext);
  QX_SWAP(16, pAdapterInfo, Adapter_Info, MaxBufferSize);
  QX_SWAP(16, pAdapterInfo, Adapter_Info, MaxTotalBlocks_V2);
  // Embedded records go through their own converters, which keeps each field list in one place.
  // Passing a pointer to a packed member relies on the alignment assertion at the top; a new
  // embedded record type belongs in that list too.
  SWAP_VERSION_INFO(&pAdapterInfo->DriverVersion);
  SWAP_VERSION_INFO_CIM(&pAdapterInfo->BIOSVersion);
  SWAP_VERSION_INFO_CIM(&pAdapterInfo->FirmwareVersion);
  SWAP_VERSION_INFO_CIM(&pAdapterInfo->BootLoaderVersion);
}

QX_API void SWAP_ADAPTER_OEM_DATA(Adapter_OEM_Data* p_data) { QX_SWAP(16, p_data, Adapter_OEM_Data, cbSize); }

// cbSize is reversed along with the rest, so a caller that needs the size must read it before
// converting.
QX_API void SWAP_ADAPTER_OEM_INFO(Adapter_OEM_Info* p_data) {
  QX_SWAP(16, p_data, Adapter_OEM_Info, cbSize);
  QX_SWAP(32, p_data, Adapter_OEM_Info, support_bit);
}

QX_API void SWAP_ADAPTER_SENSOR_DATA(Adapter_Sensor_Data* p_data) {
  QX_SWAP(16, p_data, Adapter_Sensor_Data, temperature1);
}

QX_API void SWAP_ADAPTER_REGISTER_VALUE(Adapter_Register_Value* pvalue) {
  QX_SWAP(32, pvalue, Adapter_Register_Value, value);
}

// Bytes are moved without looking at the value, so sign plays no part: a 16-bit 300 (0x012C)
// becomes 0x2C01, and -1 stays as it is.
QX_API void SWAP_BBU_INFO(BBU_Info* pBbuInfo) {
  QX_SWAP(32, pBbuInfo, BBU_Info, status);
  QX_SWAP(32, pBbuInfo, BBU_Info, prev_status);
  QX_SWAP(16, pBbuInfo, BBU_Info, voltage);
  QX_SWAP(16, pBbuInfo, BBU_Info, supportMaxCapacity);
  QX_SWAP(16, pBbuInfo, BBU_Info, supportMinCapacity);
  QX_SWAP(16, pBbuInfo, BBU_Info, maxCapacity);
  QX_SWAP(16, pBbuInfo, BBU_Info, curCapacity);
  QX_SWAP(16, pBbuInfo, BBU_Info, time_to_empty);
  QX_SWAP(16, pBbuInfo, BBU_Info, time_to_full);
  QX_SWAP(16, pBbuInfo, BBU_Info, recharge_cycle);
  QX_SWAP(16, pBbuInfo, BBU_Info, featureSupport);
  QX_SWAP(16, pBbuInfo, BBU_Info, temperature);
  QX_SWAP(16, pBbuInfo, BBU_Info, volt_lowerbound);
  QX_SWAP(16, pBbuInfo, BBU_Info, volt_upperbound);
}

// DataRequest::header() does no conversion, so a header must be in native order when it reaches
// inter_SendRequest and may be converted only afterwards: a swapped count of 1 would be read as
// 256.
QX_API void SWAP_REQUESTHEADER(RequestHeader* pRequestHeader) {
  QX_SWAP(16, pRequestHeader, RequestHeader, startingIndexOrId);
  QX_SWAP(16, pRequestHeader, RequestHeader, numRequested);
  QX_SWAP(16, pRequestHeader, RequestHeader, numReturned);
  QX_SWAP(16, pRequestHeader, RequestHeader, nextStartingIndex);
}

// Converts the header and nothing after it; records that follow in a buffer need their own
// converters, one call per record.
QX_API void SWAP_INFO_REQUEST(Info_Request* pData) { SWAP_REQUESTHEADER(&pData->header); }

QX_API void SWAP_LINKENDPOINT(Link_Endpoint* pLinkEndpoint) {
  QX_SWAP(16, pLinkEndpoint, Link_Endpoint, DevID);
  QX_SWAP(16, pLinkEndpoint, Link_Endpoint, EnclosureID);
}

QX_API void SWAP_LINK_ENTITY(Link_Entity* pLinkEntity) {
  SWAP_LINKENDPOINT(&pLinkEntity->Parent);
  SWAP_LINKENDPOINT(&pLinkEntity->Self);
}

QX_API void SWAP_HD_INFO(HD_Info* pHDInfo) {
  QX_SWAP(32, pHDInfo, HD_Info, FeatureSupport);
  QX_SWAP(32, pHDInfo, HD_Info, BlockSize);
  QX_SWAP(32, pHDInfo, HD_Info, sata_signature);
  QX_SWAP(64, pHDInfo, HD_Info, Size);
  QX_SWAP(16, pHDInfo, HD_Info, Media_Rotation_Rate);
  // The link is converted here as part of the disk record; a further SWAP_LINK_ENTITY on the same
  // record would turn it back.
  SWAP_LINK_ENTITY(&pHDInfo->Link);
}

QX_API void SWAP_HD_RAID_STATUS(HD_RAID_STATUS* pHDRAIDStatus) {
  QX_SWAP(16, pHDRAIDStatus, HD_RAID_STATUS, HDID);
  QX_SWAP(16, pHDRAIDStatus, HD_RAID_STATUS, DGID);
}

QX_API void SWAP_HD_CONFIG(HD_CONFIG* pHDConfig) { QX_SWAP(16, pHDConfig, HD_CONFIG, HDID); }

QX_API void SWAP_HD_SMART_STATUS(HD_SMART_STATUS* pHdSmartStatus) {
  QX_SWAP(16, pHdSmartStatus, HD_SMART_STATUS, HDID);
}

QX_API void SWAP_HD_BGA_STATUS(HD_BGA_STATUS* pHDBGAStatus) {
  QX_SWAP(16, pHDBGAStatus, HD_BGA_STATUS, HDID);
  QX_SWAP(16, pHDBGAStatus, HD_BGA_STATUS, Percentage);
}

// BlockSize is 16 bits here but 32 bits in HD_Info, so a line cannot be copied between the two
// functions unchanged; the assertion in swapField rejects the wrong width.
QX_API void SWAP_HD_FREESPACEINFO(HD_FreeSpaceInfo* pHDFreeSpaceInfo) {
  QX_SWAP(16, pHDFreeSpaceInfo, HD_FreeSpaceInfo, ID);
  QX_SWAP(16, pHDFreeSpaceInfo, HD_FreeSpaceInfo, BlockSize);
  QX_SWAP(64, pHDFreeSpaceInfo, HD_FreeSpaceInfo, Size);
}

QX_API void SWAP_HD_BLOCK_INFO(HD_Block_Info* pHDBlockInfo) {
  QX_SWAP(16, pHDBlockInfo, HD_Block_Info, ID);
  QX_SWAP(16, pHDBlockInfo, HD_Block_Info, BlockIDs);
}

QX_API void SWAP_HD_MBR_INFO(HD_MBR_Info* pHDMBRInfo) { QX_SWAP(16, pHDMBRInfo, HD_MBR_Info, HDIDs); }

// Widths are mixed: the IDs, Flags and BlockSize are 16 bits, the reserved space 32, StartLBA and
// Size pairs of 32-bit halves. The calls touch separate fields, so their order is free.
QX_API void SWAP_BLOCK_INFO(BLOCK_INFO* pBlockInfo) {
  QX_SWAP(16, pBlockInfo, BLOCK_INFO, ID);
  QX_SWAP(16, pBlockInfo, BLOCK_INFO, HDID);
  QX_SWAP(16, pBlockInfo, BLOCK_INFO, Flags);
  QX_SWAP(16, pBlockInfo, BLOCK_INFO, LDID);
  QX_SWAP(16, pBlockInfo, BLOCK_INFO, BlockSize);
  QX_SWAP(32, pBlockInfo, BLOCK_INFO, ReservedSpaceForMigration);
  QX_SWAP(64, pBlockInfo, BLOCK_INFO, StartLBA);
  QX_SWAP(64, pBlockInfo, BLOCK_INFO, Size);
}

QX_API void SWAP_LD_INFO(LD_Info* pLDInfo) {
  QX_SWAP(16, pLDInfo, LD_Info, ID);
  QX_SWAP(16, pLDInfo, LD_Info, StripeBlockSize);
  // time_hi and time_low are two independent 16-bit words: each is reversed in its own place and
  // they are not exchanged, the same rule swapField applies to 64-bit halves.
  QX_SWAP(16, pLDInfo, LD_Info, time_hi);
  QX_SWAP(16, pLDInfo, LD_Info, DGID);
  QX_SWAP(16, pLDInfo, LD_Info, BlockIDs);
  QX_SWAP(16, pLDInfo, LD_Info, time_low);
  QX_SWAP(64, pLDInfo, LD_Info, Size);
  QX_SWAP(32, pLDInfo, LD_Info, BlockSize);
}

QX_API void SWAP_LD_STATUS(LD_STATUS* pLD_Status) {
  QX_SWAP(16, pLD_Status, LD_STATUS, BgaPercentage);
  QX_SWAP(16, pLD_Status, LD_STATUS, LDID);
}

QX_API void SWAP_LD_CONFIG(LD_Config* pLDConfig) { QX_SWAP(16, pLDConfig, LD_Config, LDID); }

QX_API void SWAP_CREATE_LD_PARAM(Create_LD_Param* pCreateLDParam) {
  QX_SWAP(16, pCreateLDParam, Create_LD_Param, StripeBlockSize);
  QX_SWAP(16, pCreateLDParam, Create_LD_Param, LDID);
  QX_SWAP(16, pCreateLDParam, Create_LD_Param, HDIDs);
  QX_SWAP(64, pCreateLDParam, Create_LD_Param, Size);
}

QX_API void SWAP_CREATEORMODIFY_DG_PARAM(CreateOrModify_DG_Param* pCreateOrModifyDGParam) {
  QX_SWAP(16, pCreateOrModifyDGParam, CreateOrModify_DG_Param, DGID);
  QX_SWAP(16, pCreateOrModifyDGParam, CreateOrModify_DG_Param, StripeBlockSize);
  QX_SWAP(16, pCreateOrModifyDGParam, CreateOrModify_DG_Param, PDIDs);
  QX_SWAP(64, pCreateOrModifyDGParam, CreateOrModify_DG_Param, Size);
  QX_SWAP(32, pCreateOrModifyDGParam, CreateOrModify_DG_Param, BlockSize);
}

QX_API void SWAP_CREATEORMODIFY_VD_PARAM(CreateOrModify_VD_Param* pCreateOrModifyVDParam) {
  QX_SWAP(16, pCreateOrModifyVDParam, CreateOrModify_VD_Param, VDID);
  QX_SWAP(16, pCreateOrModifyVDParam, CreateOrModify_VD_Param, DGID);
  QX_SWAP(16, pCreateOrModifyVDParam, CreateOrModify_VD_Param, StripeBlockSize);
  QX_SWAP(64, pCreateOrModifyVDParam, CreateOrModify_VD_Param, Size);
  QX_SWAP(32, pCreateOrModifyVDParam, CreateOrModify_VD_Param, BlockSize);
}

// Both parts are complete records with their own converters, so a field added to either is handled
// here as soon as its converter covers it.
QX_API void SWAP_CREATE_PACKAGEVD_PARAM(Create_PackageVD_Param* pCreatePackageVDParam) {
  SWAP_CREATEORMODIFY_VD_PARAM(&pCreatePackageVDParam->vd);
  SWAP_CREATEORMODIFY_DG_PARAM(&pCreatePackageVDParam->array);
}

QX_API void SWAP_REBUILD_PARAM(Rebuild_Param* pRebuildParam) {
  QX_SWAP(16, pRebuildParam, Rebuild_Param, ID);
  QX_SWAP(16, pRebuildParam, Rebuild_Param, PDIDs);
}

QX_API void SWAP_DG_INFO(DG_Info* pDGInfo) {
  QX_SWAP(16, pDGInfo, DG_Info, DGID);
  QX_SWAP(16, pDGInfo, DG_Info, StripeBlockSize);
  QX_SWAP(16, pDGInfo, DG_Info, PDIDs);
  QX_SWAP(16, pDGInfo, DG_Info, VDIDs);
  QX_SWAP(16, pDGInfo, DG_Info, SparePDIDs);
  QX_SWAP(16, pDGInfo, DG_Info, BgaType);
  QX_SWAP(32, pDGInfo, DG_Info, BlockSize);
  // These sizes are converted as two 32-bit halves: 0x100000000, stored low half first as 00 00 00
  // 00 01 00 00 00, becomes 00 00 00 00 00 00 00 01.
  QX_SWAP(64, pDGInfo, DG_Info, TotalManagedSpace);
  QX_SWAP(64, pDGInfo, DG_Info, RemainingManagedSpace);
  QX_SWAP(64, pDGInfo, DG_Info, SmallestAvailablePDSize);
  QX_SWAP(64, pDGInfo, DG_Info, VDSlotSize);
}

QX_API void SWAP_DG_CONFIG(DG_CONFIG* pDGConfig) { QX_SWAP(16, pDGConfig, DG_CONFIG, DGID); }

QX_API void SWAP_CROSS_VD_INFO(Cross_VD_Info* pInfo) {
  QX_SWAP(16, pInfo, Cross_VD_Info, ID);
  QX_SWAP(64, pInfo, Cross_VD_Info, SSDStartLBA);
  QX_SWAP(64, pInfo, Cross_VD_Info, SSDEndLBA);
}

QX_API void SWAP_VD_HDD_LINK(VD_HDD_Link* pVDHDDLink) {
  QX_SWAP(16, pVDHDDLink, VD_HDD_Link, HDD);
  QX_SWAP(16, pVDHDDLink, VD_HDD_Link, VDID);
}

// The lower-case first letter is part of the exported C symbol, so changing it would break callers
// that link to this name.
QX_API void sWAP_VD_OEMDATA(VD_OEM_Data* data) {
  QX_SWAP(16, data, VD_OEM_Data, cbSize);
  QX_SWAP(16, data, VD_OEM_Data, ID);
}

QX_API void SWAP_PD_OEM_DATA(PD_OEM_Data* data) {
  QX_SWAP(16, data, PD_OEM_Data, cbSize);
  QX_SWAP(16, data, PD_OEM_Data, ID);
}

QX_API void SWAP_EXP_INFO(Exp_Info* expInfo) {
  QX_SWAP(16, expInfo, Exp_Info, ExpChangeCount);
  QX_SWAP(16, expInfo, Exp_Info, MaxRouteIndexes);
  QX_SWAP(16, expInfo, Exp_Info, ComponentID);
  SWAP_LINK_ENTITY(&expInfo->Link);
}

QX_API void SWAP_PM_INFO(PM_Info* pmInfo) {
  QX_SWAP(16, pmInfo, PM_Info, VendorId);
  QX_SWAP(16, pmInfo, PM_Info, DeviceId);
  SWAP_LINK_ENTITY(&pmInfo->Link);
}

QX_API void SWAP_ENCLOSURE_INFO(Enclosure_Info* pEnc_Info) {
  QX_SWAP(16, pEnc_Info, Enclosure_Info, ExpanderIDs);
  SWAP_LINK_ENTITY(&pEnc_Info->Link);
}

// Ordering events by SequenceNo or TimeStamp works only in native order: 1 and 256 become
// 0x01000000 and 0x00010000, which compare the other way round.
QX_API void SWAP_DRIVEREVENT(DriverEvent* pDriverEvent) {
  QX_SWAP(16, pDriverEvent, DriverEvent, DeviceID);
  QX_SWAP(32, pDriverEvent, DriverEvent, EventID);
  QX_SWAP(32, pDriverEvent, DriverEvent, SequenceNo);
  QX_SWAP(32, pDriverEvent, DriverEvent, TimeStamp);
  QX_SWAP(32, pDriverEvent, DriverEvent, Params);
}

QX_API void SWAP_RCT_RECORD(RCT_Record* pRCT_Record) {
  QX_SWAP(64, pRCT_Record, RCT_Record, lba);
  QX_SWAP(32, pRCT_Record, RCT_Record, sec);
}

QX_API void SWAP_DBG_DATA(DBG_DATA* pData) {
  QX_SWAP(64, pData, DBG_DATA, LBA);
  QX_SWAP(32, pData, DBG_DATA, NumSectors);
}

QX_API void SWAP_DBG_NVSRAM(DBG_NVSRAM* pNvsram) {
  QX_SWAP(32, pNvsram, DBG_NVSRAM, Offset);
  QX_SWAP(16, pNvsram, DBG_NVSRAM, NumBytes);
  QX_SWAP(16, pNvsram, DBG_NVSRAM, ReturnedCount);
}

QX_API void SWAP_QX_Flash_Byte(DBG_FLASH* pflash) {
  QX_SWAP(32, pflash, DBG_FLASH, OffSet);
  QX_SWAP(16, pflash, DBG_FLASH, NumBytes);
}

QX_API void SWAP_QX_FLASH_PER_DATA(QX_FLASH_PER_DATA* ppre_data) {
  QX_SWAP(32, ppre_data, QX_FLASH_PER_DATA, image_size);
}

QX_API void SWAP_FLASH_DRIVERDATA(Flash_DriverData* pDriverdata) {
  QX_SWAP(16, pDriverdata, Flash_DriverData, Size);
}

// Different values stay different after the reversal, so two generations converted the same way
// can still be tested for equality, but not for order.
QX_API void SWAP_QX_BUFFER_DETAIL(QX_BUFFER_DETAIL* pDetail) {
  QX_SWAP(64, pDetail, QX_BUFFER_DETAIL, Generation);
}

QX_API void SWAP_PASS_THROUGH_CMD(Pass_Through_Cmd* cmd) { QX_SWAP(16, cmd, Pass_Through_Cmd, data_length); }

// buffer_size is the one member converted; the rest of the record is left untouched.
QX_API void SWAP_PATA_REGS(ATA_REGS* pAtaRegs) { QX_SWAP(16, pAtaRegs, ATA_REGS, buffer_size); }

}  // extern "C"

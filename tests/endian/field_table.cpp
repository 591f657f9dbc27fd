/*
 * Describes, record by record, which numbers a byte-order conversion has to reverse, and turns
 * that description into flat lists and expected bytes. The QX_ macros pass the literals of a table
 * row as template arguments, so an offset, width, count or size that disagrees with the struct
 * stops the build. At run time findLayout searches the table by function name, flatten resolves
 * embedded records through that same lookup, and applyExpected reverses bytes at the offsets
 * flatten returns. The table is the only shared state: it is built on the first call of
 * recordLayouts and stays constant afterwards.
 */
#include "field_table.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include <qxapi/endian.h>

namespace qxtest::endian {

namespace {

// Strips references and array bounds, so that BlockIDs of LD_Info, an array of 128 entries, yields
// the type of one entry. A scalar member yields its own type.
template <typename Member>
using ElementOf = std::remove_all_extents_t<std::remove_cvref_t<Member>>;

// A field entry whose literal offset, width and count must match the struct.
template <size_t RealOffset, size_t RealSize, size_t ElementSize, size_t Offset, unsigned Bits, size_t Count>
constexpr Field checkedField(const char* name) {
  // The literals arrive as template arguments because a static_assert cannot test a function
  // parameter, even in a constexpr function.
  static_assert(RealOffset == Offset, "the table's offset differs from the header's");
  static_assert(ElementSize * 8 == Bits, "the table's width differs from the field's type");
  // For BlockIDs of LD_Info the member takes 256 bytes and an entry 2, so the count has to be 128.
  // Listing only part of an array fails here.
  static_assert(RealSize == ElementSize * Count, "the table's count differs from the field's length");
  return Field{name, Offset, Bits, Count};
}

template <size_t RealOffset, size_t RealSize, size_t InnerSize, bool SameType, size_t Offset>
constexpr Embedded checkedEmbedded(const char* member, const char* function) {
  static_assert(RealOffset == Offset, "the table's offset differs from the header's");
  // An array of records fails as well, because its type is not Inner. An Embedded entry has no
  // count and describes a single record.
  static_assert(SameType && RealSize == InnerSize, "the embedded member is not of the record named");
  return Embedded{member, Offset, function};
}

// Calls @Fn with the record; only compiles when @Fn takes exactly a pointer to @Type.
template <typename Type, void (*Fn)(Type*)>
void invoke(void* record) {
  // Each pair of type and function gets its own instantiation, which gives the table one pointer
  // type for functions of different signatures. The cast restores the type dropped that way, so
  // record has to point to a Type.
  Fn(static_cast<Type*>(record));
}

// Builds one row. The size check is the same for whole records and headers: Size is sizeof(Type)
// in both cases, such as 6 for DBG_FLASH, and HeaderOnly is merely passed on into the row.
template <typename Type, size_t Size, bool HeaderOnly>
RecordLayout checkedRecord(const char* record, const char* function, void (*swap)(void*),
                           std::vector<Field> fields, std::vector<Embedded> embedded) {
  static_assert(sizeof(Type) == Size, "the table's size differs from the header's");
  return RecordLayout{record, function, Size, HeaderOnly, swap, std::move(fields), std::move(embedded)};
}

}  // namespace

// The member is spelled once and serves both as code and as text, so the name stored in the row is
// that of the member whose offset and size were checked.
#define QX_F(Type, member, offset, bits, count)                                                         \
  checkedField<offsetof(Type, member), sizeof(Type::member), sizeof(ElementOf<decltype(Type::member)>), \
               offset, bits, count>(#member)
// The function is only turned into text here, so the compiler does not check that it exists or
// converts Inner. Its spelling has to match the row for Inner, because flattenInto looks the inner
// layout up by that text.
#define QX_E(Type, member, offset, Inner, function)                                                    \
  checkedEmbedded<offsetof(Type, member), sizeof(Type::member), sizeof(Inner),                         \
                  std::is_same_v<std::remove_cvref_t<decltype(Type::member)>, Inner>, offset>(#member, \
                                                                                              #function)
// The two braced lists go through the variadic part because the preprocessor does not treat braces
// as grouping: it splits them at their commas, and __VA_ARGS__ puts them back together unchanged.
#define QX_R(Type, size, function, ...) \
  checkedRecord<Type, size, false>(#Type, #function, &invoke<Type, function>, __VA_ARGS__)
#define QX_H(Type, size, function, ...) \
  checkedRecord<Type, size, true>(#Type, #function, &invoke<Type, function>, __VA_ARGS__)

// The table is a local static, so it is ready whenever it is first asked for, even during the
// initialization of another source file's globals. It is never modified, so references and
// pointers into it stay valid until the program's static objects are destroyed.
const std::vector<RecordLayout>& recordLayouts() {
  // In a row the first braces hold the record's own numbers and the second its embedded records.
  // Either may be empty, as in Link_Entity, whose converted numbers all sit in its two endpoints.
  // Members left out are expected to keep their bytes, so a row has to list every number its
  // function converts. Entries may come in any order, since flatten sorts them.
  static const std::vector<RecordLayout> table = {
      QX_R(Version_Info, 16, SWAP_VERSION_INFO,
           {QX_F(Version_Info, VerMajor, 0, 32, 1), QX_F(Version_Info, VerMinor, 4, 32, 1),
            QX_F(Version_Info, VerOEM, 8, 32, 1), QX_F(Version_Info, VerBuild, 12, 32, 1)},
           {}),
      QX_R(Version_Info_CIM, 8, SWAP_VERSION_INFO_CIM,
           {QX_F(Version_Info_CIM, MajorVersion, 0, 16, 1), QX_F(Version_Info_CIM, MinorVersion, 2, 16, 1),
            QX_F(Version_Info_CIM, RevisionNumber, 4, 16, 1), QX_F(Version_Info_CIM, BuildNumber, 6, 16, 1)},
           {}),
      QX_R(Adapter_Info, 304, SWAP_ADAPTER_INFO,
           {QX_F(Adapter_Info, SystemIOBusNumber, 48, 32, 1), QX_F(Adapter_Info, SlotNumber, 52, 32, 1),
            QX_F(Adapter_Info, InterruptLevel, 56, 32, 1), QX_F(Adapter_Info, InterruptVector, 60, 32, 1),
            QX_F(Adapter_Info, AdvancedFeatures, 80, 32, 1),
            QX_F(Adapter_Info, AdvancedFeatures2, 116, 32, 1), QX_F(Adapter_Info, VenID, 64, 16, 1),
            QX_F(Adapter_Info, SubVenID, 66, 16, 1), QX_F(Adapter_Info, DevID, 68, 16, 1),
            QX_F(Adapter_Info, SubDevID, 70, 16, 1), QX_F(Adapter_Info, StripeSizeSupported, 78, 16, 1),
            QX_F(Adapter_Info, LogicalDriverMode, 94, 16, 1), QX_F(Adapter_Info, MaxHD_Ext, 104, 16, 1),
            QX_F(Adapter_Info, MaxBufferSize, 106, 16, 1), QX_F(Adapter_Info, MaxTotalBlocks_V2, 108, 16, 1)},
           {QX_E(Adapter_Info, DriverVersion, 0, Version_Info, SWAP_VERSION_INFO),
            QX_E(Adapter_Info, BIOSVersion, 16, Version_Info_CIM, SWAP_VERSION_INFO_CIM),
            QX_E(Adapter_Info, FirmwareVersion, 24, Version_Info_CIM, SWAP_VERSION_INFO_CIM),
            QX_E(Adapter_Info, BootLoaderVersion, 32, Version_Info_CIM, SWAP_VERSION_INFO_CIM)}),
      QX_R(Adapter_OEM_Data, 72, SWAP_ADAPTER_OEM_DATA, {QX_F(Adapter_OEM_Data, cbSize, 0, 16, 1)}, {}),
      QX_R(Adapter_OEM_Info, 72, SWAP_ADAPTER_OEM_INFO,
           {QX_F(Adapter_OEM_Info, cbSize, 0, 16, 1), QX_F(Adapter_OEM_Info, support_bit, 8, 32, 1)}, {}),
      QX_R(Adapter_Sensor_Data, 128, SWAP_ADAPTER_SENSOR_DATA,
           {QX_F(Adapter_Sensor_Data, temperature1, 0, 16, 1)}, {}),
      QX_R(Adapter_Register_Value, 16, SWAP_ADAPTER_REGISTER_VALUE,
           {QX_F(Adapter_Register_Value, value, 8, 32, 1)}, {}),
      QX_R(BBU_Info, 64, SWAP_BBU_INFO,
           {QX_F(BBU_Info, status, 0, 32, 1), QX_F(BBU_Info, prev_status, 4, 32, 1),
            QX_F(BBU_Info, voltage, 8, 16, 1), QX_F(BBU_Info, supportMaxCapacity, 10, 16, 1),
            QX_F(BBU_Info, supportMinCapacity, 12, 16, 1), QX_F(BBU_Info, maxCapacity, 14, 16, 1),
            QX_F(BBU_Info, curCapacity, 16, 16, 1), QX_F(BBU_Info, time_to_empty, 18, 16, 1),
            QX_F(BBU_Info, time_to_full, 20, 16, 1), QX_F(BBU_Info, recharge_cycle, 22, 16, 1),
            QX_F(BBU_Info, featureSupport, 24, 16, 1), QX_F(BBU_Info, temperature, 26, 16, 1),
            QX_F(BBU_Info, volt_lowerbound, 28, 16, 1), QX_F(BBU_Info, volt_upperbound, 30, 16, 1)},
           {}),
      QX_R(RequestHeader, 16, SWAP_REQUESTHEADER,
           {QX_F(RequestHeader, startingIndexOrId, 2, 16, 1), QX_F(RequestHeader, numRequested, 4, 16, 1),
            QX_F(RequestHeader, numReturned, 6, 16, 1), QX_F(RequestHeader, nextStartingIndex, 8, 16, 1)},
           {}),
      QX_H(Info_Request, 16, SWAP_INFO_REQUEST, {},
           {QX_E(Info_Request, header, 0, RequestHeader, SWAP_REQUESTHEADER)}),
      QX_R(Link_Endpoint, 28, SWAP_LINKENDPOINT,
           {QX_F(Link_Endpoint, DevID, 0, 16, 1), QX_F(Link_Endpoint, EnclosureID, 20, 16, 1)}, {}),
      QX_R(Link_Entity, 64, SWAP_LINK_ENTITY, {},
           {QX_E(Link_Entity, Parent, 0, Link_Endpoint, SWAP_LINKENDPOINT),
            QX_E(Link_Entity, Self, 36, Link_Endpoint, SWAP_LINKENDPOINT)}),
      QX_R(HD_Info, 248, SWAP_HD_INFO,
           {QX_F(HD_Info, FeatureSupport, 72, 32, 1), QX_F(HD_Info, BlockSize, 164, 32, 1),
            QX_F(HD_Info, sata_signature, 172, 32, 1), QX_F(HD_Info, Size, 144, 64, 1),
            QX_F(HD_Info, Media_Rotation_Rate, 186, 16, 1)},
           {QX_E(HD_Info, Link, 0, Link_Entity, SWAP_LINK_ENTITY)}),
      QX_R(HD_RAID_STATUS, 8, SWAP_HD_RAID_STATUS,
           {QX_F(HD_RAID_STATUS, HDID, 0, 16, 1), QX_F(HD_RAID_STATUS, DGID, 2, 16, 1)}, {}),
      QX_R(HD_CONFIG, 8, SWAP_HD_CONFIG, {QX_F(HD_CONFIG, HDID, 6, 16, 1)}, {}),
      QX_R(HD_SMART_STATUS, 8, SWAP_HD_SMART_STATUS, {QX_F(HD_SMART_STATUS, HDID, 2, 16, 1)}, {}),
      QX_R(HD_BGA_STATUS, 64, SWAP_HD_BGA_STATUS,
           {QX_F(HD_BGA_STATUS, HDID, 0, 16, 1), QX_F(HD_BGA_STATUS, Percentage, 2, 16, 1)}, {}),
      QX_R(HD_FreeSpaceInfo, 16, SWAP_HD_FREESPACEINFO,
           {QX_F(HD_FreeSpaceInfo, ID, 0, 16, 1), QX_F(HD_FreeSpaceInfo, BlockSize, 4, 16, 1),
            QX_F(HD_FreeSpaceInfo, Size, 8, 64, 1)},
           {}),
      QX_R(HD_Block_Info, 40, SWAP_HD_BLOCK_INFO,
           {QX_F(HD_Block_Info, ID, 0, 16, 1), QX_F(HD_Block_Info, BlockIDs, 8, 16, 16)}, {}),
      QX_R(HD_MBR_Info, 392, SWAP_HD_MBR_INFO, {QX_F(HD_MBR_Info, HDIDs, 8, 16, 128)}, {}),
      QX_R(BLOCK_INFO, 32, SWAP_BLOCK_INFO,
           {QX_F(BLOCK_INFO, ID, 0, 16, 1), QX_F(BLOCK_INFO, HDID, 2, 16, 1),
            QX_F(BLOCK_INFO, Flags, 4, 16, 1), QX_F(BLOCK_INFO, LDID, 6, 16, 1),
            QX_F(BLOCK_INFO, BlockSize, 10, 16, 1), QX_F(BLOCK_INFO, ReservedSpaceForMigration, 12, 32, 1),
            QX_F(BLOCK_INFO, StartLBA, 16, 64, 1), QX_F(BLOCK_INFO, Size, 24, 64, 1)},
           {}),
      QX_R(LD_Info, 312, SWAP_LD_INFO,
           {QX_F(LD_Info, ID, 0, 16, 1), QX_F(LD_Info, StripeBlockSize, 4, 16, 1),
            QX_F(LD_Info, time_hi, 20, 16, 1), QX_F(LD_Info, DGID, 22, 16, 1),
            QX_F(LD_Info, BlockIDs, 48, 16, 128), QX_F(LD_Info, time_low, 306, 16, 1),
            QX_F(LD_Info, Size, 24, 64, 1), QX_F(LD_Info, BlockSize, 308, 32, 1)},
           {}),
      QX_R(LD_STATUS, 8, SWAP_LD_STATUS,
           {QX_F(LD_STATUS, BgaPercentage, 2, 16, 1), QX_F(LD_STATUS, LDID, 6, 16, 1)}, {}),
      QX_R(LD_Config, 24, SWAP_LD_CONFIG, {QX_F(LD_Config, LDID, 4, 16, 1)}, {}),
      QX_R(Create_LD_Param, 296, SWAP_CREATE_LD_PARAM,
           {QX_F(Create_LD_Param, StripeBlockSize, 4, 16, 1), QX_F(Create_LD_Param, LDID, 10, 16, 1),
            QX_F(Create_LD_Param, HDIDs, 16, 16, 128), QX_F(Create_LD_Param, Size, 288, 64, 1)},
           {}),
      QX_R(CreateOrModify_DG_Param, 432, SWAP_CREATEORMODIFY_DG_PARAM,
           {QX_F(CreateOrModify_DG_Param, DGID, 0, 16, 1),
            QX_F(CreateOrModify_DG_Param, StripeBlockSize, 30, 16, 1),
            QX_F(CreateOrModify_DG_Param, PDIDs, 48, 16, 128), QX_F(CreateOrModify_DG_Param, Size, 32, 64, 1),
            QX_F(CreateOrModify_DG_Param, BlockSize, 40, 32, 1)},
           {}),
      QX_R(CreateOrModify_VD_Param, 304, SWAP_CREATEORMODIFY_VD_PARAM,
           {QX_F(CreateOrModify_VD_Param, VDID, 0, 16, 1), QX_F(CreateOrModify_VD_Param, DGID, 2, 16, 1),
            QX_F(CreateOrModify_VD_Param, StripeBlockSize, 30, 16, 1),
            QX_F(CreateOrModify_VD_Param, Size, 32, 64, 1),
            QX_F(CreateOrModify_VD_Param, BlockSize, 44, 32, 1)},
           {}),
      QX_R(Create_PackageVD_Param, 736, SWAP_CREATE_PACKAGEVD_PARAM, {},
           {QX_E(Create_PackageVD_Param, vd, 0, CreateOrModify_VD_Param, SWAP_CREATEORMODIFY_VD_PARAM),
            QX_E(Create_PackageVD_Param, array, 304, CreateOrModify_DG_Param, SWAP_CREATEORMODIFY_DG_PARAM)}),
      QX_R(Rebuild_Param, 328, SWAP_REBUILD_PARAM,
           {QX_F(Rebuild_Param, ID, 0, 16, 1), QX_F(Rebuild_Param, PDIDs, 8, 16, 128)}, {}),
      QX_R(DG_Info, 688, SWAP_DG_INFO,
           {QX_F(DG_Info, DGID, 0, 16, 1), QX_F(DG_Info, StripeBlockSize, 26, 16, 1),
            QX_F(DG_Info, PDIDs, 60, 16, 128), QX_F(DG_Info, VDIDs, 576, 16, 32),
            QX_F(DG_Info, SparePDIDs, 644, 16, 8), QX_F(DG_Info, BgaType, 660, 16, 1),
            QX_F(DG_Info, BlockSize, 28, 32, 1), QX_F(DG_Info, TotalManagedSpace, 32, 64, 1),
            QX_F(DG_Info, RemainingManagedSpace, 40, 64, 1),
            QX_F(DG_Info, SmallestAvailablePDSize, 48, 64, 1), QX_F(DG_Info, VDSlotSize, 320, 64, 32)},
           {}),
      QX_R(DG_CONFIG, 32, SWAP_DG_CONFIG, {QX_F(DG_CONFIG, DGID, 0, 16, 1)}, {}),
      QX_R(Cross_VD_Info, 24, SWAP_CROSS_VD_INFO,
           {QX_F(Cross_VD_Info, ID, 0, 16, 1), QX_F(Cross_VD_Info, SSDStartLBA, 8, 64, 1),
            QX_F(Cross_VD_Info, SSDEndLBA, 16, 64, 1)},
           {}),
      QX_R(VD_HDD_Link, 8, SWAP_VD_HDD_LINK,
           {QX_F(VD_HDD_Link, HDD, 2, 16, 1), QX_F(VD_HDD_Link, VDID, 0, 16, 1)}, {}),
      QX_R(VD_OEM_Data, 48, sWAP_VD_OEMDATA,
           {QX_F(VD_OEM_Data, cbSize, 0, 16, 1), QX_F(VD_OEM_Data, ID, 6, 16, 1)}, {}),
      QX_R(PD_OEM_Data, 48, SWAP_PD_OEM_DATA,
           {QX_F(PD_OEM_Data, cbSize, 0, 16, 1), QX_F(PD_OEM_Data, ID, 6, 16, 1)}, {}),
      QX_R(Exp_Info, 132, SWAP_EXP_INFO,
           {QX_F(Exp_Info, ExpChangeCount, 68, 16, 1), QX_F(Exp_Info, MaxRouteIndexes, 70, 16, 1),
            QX_F(Exp_Info, ComponentID, 112, 16, 1)},
           {QX_E(Exp_Info, Link, 0, Link_Entity, SWAP_LINK_ENTITY)}),
      QX_R(PM_Info, 80, SWAP_PM_INFO,
           {QX_F(PM_Info, VendorId, 68, 16, 1), QX_F(PM_Info, DeviceId, 70, 16, 1)},
           {QX_E(PM_Info, Link, 0, Link_Entity, SWAP_LINK_ENTITY)}),
      QX_R(Enclosure_Info, 152, SWAP_ENCLOSURE_INFO, {QX_F(Enclosure_Info, ExpanderIDs, 112, 16, 8)},
           {QX_E(Enclosure_Info, Link, 0, Link_Entity, SWAP_LINK_ENTITY)}),
      QX_R(DriverEvent, 32, SWAP_DRIVEREVENT,
           {QX_F(DriverEvent, DeviceID, 14, 16, 1), QX_F(DriverEvent, EventID, 8, 32, 1),
            QX_F(DriverEvent, SequenceNo, 4, 32, 1), QX_F(DriverEvent, TimeStamp, 0, 32, 1),
            QX_F(DriverEvent, Params, 16, 32, 4)},
           {}),
      QX_R(RCT_Record, 16, SWAP_RCT_RECORD,
           {QX_F(RCT_Record, lba, 0, 64, 1), QX_F(RCT_Record, sec, 8, 32, 1)}, {}),
      QX_H(DBG_DATA, 12, SWAP_DBG_DATA, {QX_F(DBG_DATA, LBA, 0, 64, 1), QX_F(DBG_DATA, NumSectors, 8, 32, 1)},
           {}),
      QX_R(DBG_NVSRAM, 272, SWAP_DBG_NVSRAM,
           {QX_F(DBG_NVSRAM, Offset, 0, 32, 1), QX_F(DBG_NVSRAM, NumBytes, 4, 16, 1),
            QX_F(DBG_NVSRAM, ReturnedCount, 6, 16, 1)},
           {}),
      QX_H(DBG_FLASH, 6, SWAP_QX_Flash_Byte,
           {QX_F(DBG_FLASH, OffSet, 0, 32, 1), QX_F(DBG_FLASH, NumBytes, 4, 16, 1)}, {}),
      QX_R(QX_FLASH_PER_DATA, 8, SWAP_QX_FLASH_PER_DATA, {QX_F(QX_FLASH_PER_DATA, image_size, 4, 32, 1)}, {}),
      QX_R(Flash_DriverData, 16392, SWAP_FLASH_DRIVERDATA, {QX_F(Flash_DriverData, Size, 0, 16, 1)}, {}),
      QX_R(QX_BUFFER_DETAIL, 24, SWAP_QX_BUFFER_DETAIL, {QX_F(QX_BUFFER_DETAIL, Generation, 16, 64, 1)}, {}),
      QX_H(Pass_Through_Cmd, 20, SWAP_PASS_THROUGH_CMD, {QX_F(Pass_Through_Cmd, data_length, 16, 16, 1)}, {}),
      QX_H(ATA_REGS, 16, SWAP_PATA_REGS, {QX_F(ATA_REGS, buffer_size, 8, 16, 1)}, {}),
  };
  return table;
}

#undef QX_F
#undef QX_E
#undef QX_R
#undef QX_H

// The comparison is exact, including case, so the row of VD_OEM_Data is found only as
// sWAP_VD_OEMDATA. The pointer refers to the shared table and is not the caller's to free.
const RecordLayout* findLayout(std::string_view function) {
  for (const RecordLayout& r : recordLayouts())
    if (function == r.function) return &r;
  return nullptr;
}

namespace {
// Appends the layout's numbers to out, adding base to each offset and prefix to each name, then
// recurses into embedded records with both extended. For Enclosure_Info, Link adds 0 and Self adds
// 36, so the endpoint's EnclosureID at 20 becomes Link.Self.EnclosureID at 56.
void flattenInto(const RecordLayout& layout, size_t base, const std::string& prefix,
                 std::vector<FlatField>& out) {
  for (const Field& f : layout.fields) {
    const size_t width = f.bits / 8;
    for (size_t i = 0; i < f.count; ++i) {
      std::string name = prefix + f.name;
      // Only arrays get an index, so a name ending in a bracket marks an array element; valueLines
      // in the fixture writer depends on this.
      if (f.count > 1) name += "[" + std::to_string(i) + "]";
      out.push_back(FlatField{std::move(name), base + f.offset + i * width, f.bits});
    }
  }
  // The recursion ends because checkedEmbedded accepts only members held by value, and a struct
  // cannot contain itself.
  for (const Embedded& e : layout.embedded) {
    const RecordLayout* inner = findLayout(e.function);
    // Reached when an embedded entry names a function without a row. Throwing keeps the inner
    // numbers from silently dropping out of the expected result.
    if (inner == nullptr) throw std::logic_error(std::string("no layout for ") + e.function);
    flattenInto(*inner, base + e.offset, prefix + e.member + ".", out);
  }
}
}  // namespace

std::vector<FlatField> flatten(const RecordLayout& layout) {
  std::vector<FlatField> out;
  flattenInto(layout, 0, "", out);
  // Rows need not follow the struct's order, and embedded records are appended after the outer
  // record's own fields: DG_Info, for one, lists BgaType at 660 before BlockSize at 28. Sorting by
  // offset gives memory order and keeps the elements of an array in index order.
  std::sort(out.begin(), out.end(),
            [](const FlatField& a, const FlatField& b) { return a.offset < b.offset; });
  return out;
}

// Works in place and leaves bytes outside the listed fields as they are. An entry listed twice
// would be reversed and then reversed back, so a number may appear only once in a row.
void applyExpected(const RecordLayout& layout, uint8_t* bytes) {
  for (const FlatField& f : flatten(layout)) {
    // A 64-bit number is two 32-bit halves that keep their places. For Size of HD_Info at 144,
    // bytes 144 to 147 and 148 to 151 are reversed separately, so 01 02 03 04 05 06 07 08 becomes
    // 04 03 02 01 08 07 06 05.
    const size_t halves = f.bits == 64 ? 2 : 1;
    const size_t width = f.bits == 64 ? 4 : f.bits / 8;
    for (size_t h = 0; h < halves; ++h)
      std::reverse(bytes + f.offset + h * width, bytes + f.offset + (h + 1) * width);
  }
}

}  // namespace qxtest::endian

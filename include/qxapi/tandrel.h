/*
 * qxapi/tandrel.h - Tandrel SSD/HDD tiering: SSD segments of VDs, VD-disk
 * links, free SSD space, tables of pinned file-system entries, VD OEM data,
 * and the translation between adapter IDs and host device paths.
 *
 * Records are little-endian and packed; callers on a big-endian host convert
 * them with the SWAP_* functions of qxapi/endian.h.
 *
 * All operations return a status (qxapi/status.h). The adapter commands
 * answer 19 when the feature they need is missing from
 * Adapter_Info.AdvancedFeatures or the adapter has no RAID support
 * (LogicalDriverMode 0); those marked "checks the adapter number" answer 13
 * for a number not below the adapter count, the others reach the null
 * adapter for it (19 where a feature is needed, else 13).
 */
#ifndef QXAPI_TANDREL_H
#define QXAPI_TANDREL_H

#include <qxapi/request.h>
#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* A link between a VD and a disk. */
typedef struct QX_PACKED VD_HDD_Link {
  QX_U16 VDID;       /* 0 */
  QX_U16 HDD;        /* 2 disk ID */
  QX_U8 Reserved[4]; /* 4 */
} VD_HDD_Link, *PVD_HDD_Link;

/* OEM data exchanged with a VD: cbSize bytes of the record travel. */
typedef struct QX_PACKED VD_OEM_Data {
  QX_U16 cbSize;      /*  0 bytes to transfer */
  QX_U8 vendor_id[4]; /*  2 */
  QX_U16 ID;          /*  6 VD ID */
  QX_U8 flow;         /*  8 */
  QX_U8 command[7];   /*  9 */
  QX_U8 data[32];     /* 16 */
} VD_OEM_Data, *PVD_OEM_Data;

/* An SSD segment assigned to a Tandrel VD. */
typedef struct QX_PACKED Tandrel_Map_Info {
  QX_U16 VDID;            /*  0 */
  QX_U8 SegmentID;        /*  2 */
  QX_U8 Reserved[5];      /*  3 */
  QX_U64 SegmentStartLBA; /*  8 */
  QX_U64 SegmentSize;     /* 16 */
} Tandrel_Map_Info, *PTandrel_Map_Info;

/* The SSD space no segment holds. */
typedef struct QX_PACKED Tandrel_Free_Info {
  QX_U16 ID;              /* 0 */
  QX_U8 Reserved[6];      /* 2 */
  QX_U64 TandrelFreeSize; /* 8 */
} Tandrel_Free_Info, *PTandrel_Free_Info;

/* The counts of a Tandrel VD's table of pinned file-system entries. */
typedef struct QX_PACKED Tandrel_Entry_Table {
  QX_U16 TotalCount;  /* 0 */
  QX_U16 RemainCount; /* 2 */
  QX_U8 reserved[36]; /* 4 */
} Tandrel_Entry_Table, *PTandrel_Entry_Table;

/* One pinned file-system entry; its layout is between the caller and the firmware. */
typedef struct QX_PACKED Tandrel_FS_Entry {
  QX_U8 data[16]; /* 0 */
} Tandrel_FS_Entry, *PTandrel_FS_Entry;

/* A VD or disk ID with its host device path. */
typedef struct QX_PACKED Tandrel_HDD_Info {
  QX_U16 ID;          /* 0 VD or disk ID, 0xFFFF = none */
  QX_U8 Reserved1[6]; /* 2 */
  char magic[24];     /* 8 host device path, NUL-terminated when shorter than 24 */
} Tandrel_HDD_Info, *PTandrel_HDD_Info;

#define QX_TANDREL_NONE 0xFFFFu
#define QX_TANDREL_MAGIC_SIZE 24

QX_STATIC_ASSERT(sizeof(Tandrel_Map_Info) == 24, "Tandrel_Map_Info size");
QX_STATIC_ASSERT(offsetof(Tandrel_Map_Info, SegmentID) == 2, "Tandrel_Map_Info.SegmentID");
QX_STATIC_ASSERT(offsetof(Tandrel_Map_Info, SegmentStartLBA) == 8, "Tandrel_Map_Info.SegmentStartLBA");
QX_STATIC_ASSERT(offsetof(Tandrel_Map_Info, SegmentSize) == 16, "Tandrel_Map_Info.SegmentSize");
QX_STATIC_ASSERT(sizeof(Tandrel_Free_Info) == 16, "Tandrel_Free_Info size");
QX_STATIC_ASSERT(offsetof(Tandrel_Free_Info, TandrelFreeSize) == 8, "Tandrel_Free_Info.TandrelFreeSize");
QX_STATIC_ASSERT(sizeof(Tandrel_Entry_Table) == 40, "Tandrel_Entry_Table size");
QX_STATIC_ASSERT(offsetof(Tandrel_Entry_Table, RemainCount) == 2, "Tandrel_Entry_Table.RemainCount");
QX_STATIC_ASSERT(sizeof(Tandrel_FS_Entry) == 16, "Tandrel_FS_Entry size");
QX_STATIC_ASSERT(sizeof(Tandrel_HDD_Info) == 32, "Tandrel_HDD_Info size");
QX_STATIC_ASSERT(offsetof(Tandrel_HDD_Info, magic) == 8, "Tandrel_HDD_Info.magic");
QX_STATIC_ASSERT(sizeof(VD_HDD_Link) == 8, "VD_HDD_Link size");
QX_STATIC_ASSERT(offsetof(VD_HDD_Link, HDD) == 2, "VD_HDD_Link.HDD");
QX_STATIC_ASSERT(sizeof(VD_OEM_Data) == 48, "VD_OEM_Data size");
QX_STATIC_ASSERT(offsetof(VD_OEM_Data, ID) == 6, "VD_OEM_Data.ID");
QX_STATIC_ASSERT(offsetof(VD_OEM_Data, data) == 16, "VD_OEM_Data.data");

/*
 * QX_Tandrel_GetFreeSize - the free SSD space (F1 31). Checks the adapter number.
 */
QX_API QX_U8 QX_Tandrel_GetFreeSize(QX_U8 adapterId, PTandrel_Free_Info pTandrelFree);

/*
 * QX_Tandrel_AddFSEntries - pins the numRequested 16-byte entries behind
 * @pEntriesReq's header (Tandrel_FS_Entry) on VD @TandrelID (F1 32, byte 2 =
 * @type); the package fits numRequested to the adapter's transfer limit.
 * Needs the entry-table feature; checks the adapter number.
 */
QX_API QX_U8 QX_Tandrel_AddFSEntries(QX_U8 adapterID, QX_U16 TandrelID, PInfo_Request pEntriesReq,
                                     QX_U8 type);

/* QX_Tandrel_RemoveEntriesTable - empties VD @TandrelID's entry table (F1 33). As above. */
QX_API QX_U8 QX_Tandrel_RemoveEntriesTable(QX_U8 adapterID, QX_U16 TandrelID);

/* QX_Tandrel_GetEntriesTableInfo - the counts of VD @TandrelID's entry table (F1 34). As above. */
QX_API QX_U8 QX_Tandrel_GetEntriesTableInfo(QX_U8 adapterID, QX_U16 TandrelID, PTandrel_Entry_Table table);

/* QX_Tandrel_AddSegment - assigns the SSD segment @pMap (F1 35). Needs the segment feature. */
QX_API QX_U8 QX_Tandrel_AddSegment(QX_U8 adapterId, PTandrel_Map_Info pMap);

/*
 * QX_Tandrel_GetSegment - the segments (Tandrel_Map_Info) as a list request
 * (F1 36); numReturned is 0 unless the adapter answered. Needs the segment feature.
 */
QX_API QX_U8 QX_Tandrel_GetSegment(QX_U8 adapterId, PInfo_Request pLdSegmentReq);

/* QX_Tandrel_RemoveSegments - releases every segment of VD @LD_ID (F1 37). Needs the segment feature. */
QX_API QX_U8 QX_Tandrel_RemoveSegments(QX_U8 adapterId, QX_U16 LD_ID);

/* QX_VDHDD_GetLink - the VD-disk links (VD_HDD_Link) as a list request (F1 38). */
QX_API QX_U8 QX_VDHDD_GetLink(QX_U8 adapterId, PInfo_Request pLinkReq);

/* QX_VDHDD_AddLink - links a VD with a hard disk (F1 39). */
QX_API QX_U8 QX_VDHDD_AddLink(QX_U8 adapterId, PVD_HDD_Link pLink);

/*
 * QX_VD_OEMData - exchanges cbSize bytes of @data with VD data->ID's firmware
 * (F1 3B); the answer comes back in place. Needs the OEM data feature.
 * Return: 7 when cbSize is 0 or above 48, else the adapter's status.
 */
QX_API QX_U8 QX_VD_OEMData(QX_U8 AdapterID, PVD_OEM_Data data);

/*
 * The translations between IDs and host device paths, over the device maps
 * of the adapter (no command of their own besides the refreshes). Each checks
 * the adapter number.
 *
 * QX_Tandrel_GetVDMagic - each entry's magic = the host path of VD ID (empty
 * for 0xFFFF or an unmapped VD). The VD maps are refreshed first; a failed
 * query of entry 0's VD is returned with the entries untouched; failed maps
 * leave every magic empty and are returned.
 * QX_Tandrel_GetHDMagic - the same for disks, without the query of entry 0.
 * QX_Tandrel_GetVDLink / QX_Tandrel_GetHDLink - each entry's ID = the VD
 * (disk) whose host path equals magic (at most 24 characters compared),
 * 0xFFFF when none does; failed maps set every ID to 0xFFFF and are returned.
 */
QX_API QX_U8 QX_Tandrel_GetVDMagic(QX_U8 adapterId, QX_U16 count, PTandrel_HDD_Info pTandrelInfo);
QX_API QX_U8 QX_Tandrel_GetVDLink(QX_U8 adapterId, QX_U16 count, PTandrel_HDD_Info pTandrelInfo);
QX_API QX_U8 QX_Tandrel_GetHDMagic(QX_U8 adapterId, QX_U16 count, PTandrel_HDD_Info pTandrelInfo);
QX_API QX_U8 QX_Tandrel_GetHDLink(QX_U8 adapterId, QX_U16 count, PTandrel_HDD_Info pTandrelInfo);

/*
 * QX_Tandrel_GetLinkInfo - ID = the Tandrel VD that holds the running system
 * and shows as host path magic; 0xFFFF otherwise. Return: 59 when none does,
 * 1 without a scanner or memory, 13 for a bad adapter number, or the status of
 * a VD page that failed (the search stops there, as it does at a next index
 * that does not advance).
 */
QX_API QX_U8 QX_Tandrel_GetLinkInfo(QX_U8 adapterId, PTandrel_HDD_Info pTandrelInfo);

QX_EXTERN_C_END

#endif /* QXAPI_TANDREL_H */

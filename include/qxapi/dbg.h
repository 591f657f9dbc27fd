/*
 * qxapi/dbg.h - debug access for engineering tools (opcode group 0xF5): raw
 * sectors of a disk or VD, a disk's bad-block table, error injection and
 * address mapping.
 *
 * Every operation checks the adapter number (13, which every number gets
 * before initialisation, after finalisation and while a rescan runs) and
 * then its parameters (7) before it sends anything; otherwise it returns the
 * adapter's status.
 * Raw writes change disk contents: they are meant for test set-ups.
 */
#ifndef QXAPI_DBG_H
#define QXAPI_DBG_H

#include <qxapi/request.h>
#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

#define QX_DBG_SECTOR_SIZE 512

/* Raw sectors: the header, then NumSectors x 512 bytes of data. */
typedef struct QX_PACKED DBG_DATA {
  QX_U64 LBA;
  QX_U32 NumSectors;
  QX_U8 Data[];
} DBG_DATA, *PDBG_DATA;

/* One entry of a disk's bad-block table. */
typedef struct QX_PACKED RCT_Record {
  QX_LBA lba;
  QX_U32 sec;
  QX_U8 flag;
  QX_U8 rev[3];
} RCT_Record, *PRCT_Record;

typedef struct QX_PACKED DBG_Error_Injection {
  QX_U64 LBA;
  QX_U32 Count;
  QX_U16 HDID;
  QX_U8 Error_case;
  QX_U8 Error_Status;
  QX_U8 Request_Type;
  QX_U8 Sense_idx;
  QX_U8 Reserved[6];
} DBG_Error_Injection, *PDBG_Error_Injection;

typedef struct QX_PACKED DBG_MAP {
  QX_U64 VD_LBA;
  QX_U64 PD_LBA;
  QX_U16 VDID;
  QX_U16 PDID;
  QX_BOOLEAN parity;
  QX_U8 mapDirection;
  QX_U8 Reserved[34];
} DBG_MAP, *PDBG_MAP;

QX_STATIC_ASSERT(sizeof(DBG_DATA) == 12, "DBG_DATA header size");
QX_STATIC_ASSERT(sizeof(RCT_Record) == 16, "RCT_Record size");
QX_STATIC_ASSERT(offsetof(RCT_Record, flag) == 12, "RCT_Record.flag");
QX_STATIC_ASSERT(sizeof(DBG_Error_Injection) == 24, "DBG_Error_Injection size");
QX_STATIC_ASSERT(offsetof(DBG_Error_Injection, HDID) == 12, "DBG_Error_Injection.HDID");
QX_STATIC_ASSERT(sizeof(DBG_MAP) == 56, "DBG_MAP size");
QX_STATIC_ASSERT(offsetof(DBG_MAP, parity) == 20, "DBG_MAP.parity");

/* Entries of the error-injection table read by action 4. */
#define QX_DBG_INJECTION_TABLE 16

/*
 * QX_DBG_PDWR / QX_DBG_LDWR - reads (@Actions not 0) or writes (@Actions 0)
 * NumSectors raw sectors of disk @HD_ID / VD @LD_ID (F5 00 / F5 02).
 * Return: 7 when the transfer (12 + 512 x NumSectors) does not fit.
 */
QX_API QX_U8 QX_DBG_PDWR(QX_U8 adapterId, QX_U16 HD_ID, QX_U8 Actions, DBG_DATA* pData);
QX_API QX_U8 QX_DBG_LDWR(QX_U8 adapterId, QX_U16 LD_ID, QX_U8 Actions, DBG_DATA* pData);

/* QX_DBG_Map - maps an address between a VD and a disk (F5 01). */
QX_API QX_U8 QX_DBG_Map(QX_U8 adapterId, DBG_MAP* pMap);

/*
 * QX_DBG_RCT - the bad-block table of disk @HD_ID: @Action 1, 2 or 3 (F5 03,
 * 04, 05); only the request header of @pRct travels.
 * Return: 7 for any other action.
 */
QX_API QX_U8 QX_DBG_RCT(QX_U8 adapterId, QX_U16 HD_ID, QX_U8 Action, Info_Request* pRct);

/*
 * QX_DBG_ErrorInjection - error injection on disk @HD_ID: @Action 1 to 4
 * (F5 06 to 09); action 4 reads the whole table of 16 entries.
 * Return: 7 for any other action.
 */
QX_API QX_U8 QX_DBG_ErrorInjection(QX_U8 adapterId, QX_U16 HD_ID, QX_U8 Action, DBG_Error_Injection* pEi);

QX_EXTERN_C_END

#endif /* QXAPI_DBG_H */

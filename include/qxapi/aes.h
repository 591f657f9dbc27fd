/*
 * qxapi/aes.h - AES encryption of the adapter ports (opcode group 0xF7):
 * key entries, port configuration and links between ports and entries.
 *
 * Every operation but the two "Only" ones answers 13 for an adapter number
 * not below QX_Adapter_GetCount() (as every number does before
 * initialisation, after finalisation and while a rescan runs). Then every
 * operation answers 19, without a command, when the adapter lacks the AES
 * feature, AdvancedFeatures bit QX_ADV_AES; otherwise it returns the
 * adapter's status. The "Only" operations answer 19 for a number that names
 * no adapter. Keys and authentication values go to the adapter unchanged:
 * the library keeps no copy of them.
 *
 * A port's number is the Link.Parent.PhyID[0] of the disk on it.
 * Records are little-endian and packed; callers on a big-endian host convert
 * them with the SWAP_* functions of qxapi/endian.h.
 */
#ifndef QXAPI_AES_H
#define QXAPI_AES_H

#include <qxapi/request.h>
#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

#define QX_AES_PORTS_IN_INFO 4
#define QX_AES_ENTRIES_IN_INFO 10
#define QX_AES_KEY_SIZE 32
#define QX_AES_AUTH_SIZE 32

/* The adapter's AES overview: a state pair per port, a state byte per entry. */
typedef struct QX_PACKED aes_entry_info {
  QX_U8 aes_port[QX_AES_PORTS_IN_INFO][2]; /*  0 */
  QX_U8 entry[QX_AES_ENTRIES_IN_INFO];     /*  8 */
  QX_U8 reserved[2];                       /* 18 */
} aes_entry_info, *Paes_entry_info;

/* A link of port @port_id to key entry @entry, with the entry's user authentication. */
typedef struct QX_PACKED entry_link {
  QX_U8 port_id;                     /* 0 */
  QX_U8 entry;                       /* 1 */
  QX_U8 reserved[6];                 /* 2 */
  QX_U8 user_auth[QX_AES_AUTH_SIZE]; /* 8 */
} entry_link, *Pentry_link;

typedef struct QX_PACKED AES_Port_Config {
  QX_U8 port_id;     /* 0 */
  QX_U8 aes_enable;  /* 1 boolean */
  QX_U8 reserved[6]; /* 2 */
} AES_Port_Config, *PAES_Port_Config;

typedef struct QX_PACKED AES_Entry_Config {
  QX_U8 entry_id;                     /*  0 */
  QX_U8 key_length;                   /*  1 */
  QX_U8 reserved[6];                  /*  2 */
  QX_U8 key_content[QX_AES_KEY_SIZE]; /*  8 */
  QX_U8 user_auth[QX_AES_AUTH_SIZE];  /* 40 */
} AES_Entry_Config, *PAES_Entry_Config;

/* The key and authentication to verify against an entry; the same layout as AES_Entry_Config. */
typedef struct QX_PACKED AES_Entry_Verify {
  QX_U8 entry_id;                     /*  0 */
  QX_U8 key_length;                   /*  1 */
  QX_U8 reserved[6];                  /*  2 */
  QX_U8 key_content[QX_AES_KEY_SIZE]; /*  8 */
  QX_U8 user_auth[QX_AES_AUTH_SIZE];  /* 40 */
} AES_Entry_Verify, *PAES_Entry_Verify;

typedef struct QX_PACKED AES_Change_Passwd {
  QX_U8 entry_id;                        /*  0 */
  QX_U8 reserved[7];                     /*  1 */
  QX_U8 old_user_auth[QX_AES_AUTH_SIZE]; /*  8 */
  QX_U8 new_user_auth[QX_AES_AUTH_SIZE]; /* 40 */
} AES_Change_Passwd, *PAES_Change_Passwd;

QX_STATIC_ASSERT(sizeof(aes_entry_info) == 20, "aes_entry_info size");
QX_STATIC_ASSERT(offsetof(aes_entry_info, entry) == 8, "aes_entry_info.entry");
QX_STATIC_ASSERT(offsetof(aes_entry_info, reserved) == 18, "aes_entry_info.reserved");
QX_STATIC_ASSERT(sizeof(entry_link) == 40, "entry_link size");
QX_STATIC_ASSERT(offsetof(entry_link, entry) == 1, "entry_link.entry");
QX_STATIC_ASSERT(offsetof(entry_link, user_auth) == 8, "entry_link.user_auth");
QX_STATIC_ASSERT(sizeof(AES_Port_Config) == 8, "AES_Port_Config size");
QX_STATIC_ASSERT(offsetof(AES_Port_Config, aes_enable) == 1, "AES_Port_Config.aes_enable");
QX_STATIC_ASSERT(sizeof(AES_Entry_Config) == 72, "AES_Entry_Config size");
QX_STATIC_ASSERT(offsetof(AES_Entry_Config, key_length) == 1, "AES_Entry_Config.key_length");
QX_STATIC_ASSERT(offsetof(AES_Entry_Config, key_content) == 8, "AES_Entry_Config.key_content");
QX_STATIC_ASSERT(offsetof(AES_Entry_Config, user_auth) == 40, "AES_Entry_Config.user_auth");
QX_STATIC_ASSERT(sizeof(AES_Entry_Verify) == 72, "AES_Entry_Verify size");
QX_STATIC_ASSERT(offsetof(AES_Entry_Verify, key_content) == 8, "AES_Entry_Verify.key_content");
QX_STATIC_ASSERT(offsetof(AES_Entry_Verify, user_auth) == 40, "AES_Entry_Verify.user_auth");
QX_STATIC_ASSERT(sizeof(AES_Change_Passwd) == 72, "AES_Change_Passwd size");
QX_STATIC_ASSERT(offsetof(AES_Change_Passwd, old_user_auth) == 8, "AES_Change_Passwd.old_user_auth");
QX_STATIC_ASSERT(offsetof(AES_Change_Passwd, new_user_auth) == 40, "AES_Change_Passwd.new_user_auth");

/* QX_AES_GetEntryInfo - the port and entry overview (F7 00, 20 bytes). Return: see above. */
QX_API QX_U8 QX_AES_GetEntryInfo(QX_U8 adapterId, Paes_entry_info pInfo);

/*
 * QX_AES_SetLink - links a port to an entry (F7 01). Return: see above; also
 * 13, with nothing sent, when the disk on the port holds a block of a VD, and
 * the failed status (4 when out of memory) when that cannot be told.
 */
QX_API QX_U8 QX_AES_SetLink(QX_U8 adapterId, Pentry_link pLink);

/* QX_AES_ClearLink - removes the link of @PortID (F7 02). Return: see above. */
QX_API QX_U8 QX_AES_ClearLink(QX_U8 adapterId, QX_U8 PortID);

/* QX_AES_GetPortConfig - list of AES_Port_Config records (F7 03). Return: see above. */
QX_API QX_U8 QX_AES_GetPortConfig(QX_U8 adapterId, PInfo_Request pPortConfigReq);

/*
 * QX_AES_SetPortConfig - switches a port's encryption (F7 04). Before anything
 * is sent: unless the adapter has AdvancedFeatures bit QX_ADV_AES_PORT, a port
 * whose disk carries the running system gets QX_DiskHasOS's refusal; a port
 * whose disk holds a block of a VD gets 73; 51 when the disk list cannot be
 * allocated, the failed status (4 when out of memory) when the disks or their
 * blocks cannot be read. Otherwise: see above.
 */
QX_API QX_U8 QX_AES_SetPortConfig(QX_U8 adapterId, PAES_Port_Config pAESPortCfg);

/* QX_AES_GetEntryConfig - list of AES_Entry_Config records (F7 05). Return: see above. */
QX_API QX_U8 QX_AES_GetEntryConfig(QX_U8 adapterId, PInfo_Request pEntryConfigReq);

/* QX_AES_SetEntryConfig - stores a key entry (F7 06). Return: see above. */
QX_API QX_U8 QX_AES_SetEntryConfig(QX_U8 adapterId, PAES_Entry_Config pAESEntryCfg);

/* QX_AES_VerifyKey - checks a key and authentication against an entry (F7 07). Return: see above. */
QX_API QX_U8 QX_AES_VerifyKey(QX_U8 adapterId, PAES_Entry_Verify pAESEntryVerify);

/* QX_AES_ChangePwd - replaces an entry's user authentication (F7 08). Return: see above. */
QX_API QX_U8 QX_AES_ChangePwd(QX_U8 adapterId, PAES_Change_Passwd pAESChangePwd);

/*
 * QX_AES_ForcePDOnline - brings disk @PDID online under entry @AESEntry with
 * @percentage (F3 0D). Return: see above.
 */
QX_API QX_U8 QX_AES_ForcePDOnline(QX_U8 adapterId, PAES_Entry_Config AESEntry, QX_U8 PDID, QX_U8 percentage);

/* QX_AES_OnlyGetPortInfo - list of 8-byte port records (F7 09). Return: see above. */
QX_API QX_U8 QX_AES_OnlyGetPortInfo(QX_U8 adapterId, PInfo_Request pPortInfo);

/* QX_AES_OnlyGetEntryInfo - list of 8-byte entry records (F7 0A). Return: see above. */
QX_API QX_U8 QX_AES_OnlyGetEntryInfo(QX_U8 adapterId, PInfo_Request pEntryInfo);

QX_EXTERN_C_END

#endif /* QXAPI_AES_H */

/*
 * qxapi/event.h - adapter events.
 *
 * Records are little-endian and packed; callers on a big-endian host convert
 * them with the SWAP_* functions of qxapi/endian.h.
 */
#ifndef QXAPI_EVENT_H
#define QXAPI_EVENT_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* One event as the adapter reports it; EventID is class x 65536 + code. */
typedef struct QX_PACKED DriverEvent {
  QX_U32 TimeStamp;  /*  0 Unix time in seconds */
  QX_U32 SequenceNo; /*  4 */
  QX_U32 EventID;    /*  8 */
  QX_U8 Severity;    /* 12 1 to 7 for a valid event */
  QX_U8 AdapterID;   /* 13 as the driver numbers it */
  QX_U16 DeviceID;   /* 14 the device the event is about */
  QX_U32 Params[4];  /* 16 */
} DriverEvent, *PDriverEvent;

QX_STATIC_ASSERT(sizeof(DriverEvent) == 32, "DriverEvent size");
QX_STATIC_ASSERT(offsetof(DriverEvent, Severity) == 12, "DriverEvent.Severity");
QX_STATIC_ASSERT(offsetof(DriverEvent, DeviceID) == 14, "DriverEvent.DeviceID");
QX_STATIC_ASSERT(offsetof(DriverEvent, Params) == 16, "DriverEvent.Params");

/* A driver event with the sense bytes of adapters that report them (AdvancedFeatures bit 0x1). */
typedef struct QX_PACKED DriverEvent_V2 {
  DriverEvent Event;     /*  0 */
  QX_U8 SenseDataLength; /* 32 at most 30 bytes are kept */
  QX_U8 accurated;       /* 33 not used */
  QX_U8 SenseData[30];   /* 34 */
} DriverEvent_V2, *PDriverEvent_V2;

QX_STATIC_ASSERT(sizeof(DriverEvent_V2) == 64, "DriverEvent_V2 size");
QX_STATIC_ASSERT(offsetof(DriverEvent_V2, SenseDataLength) == 32, "DriverEvent_V2.SenseDataLength");
QX_STATIC_ASSERT(offsetof(DriverEvent_V2, SenseData) == 34, "DriverEvent_V2.SenseData");

/*
 * The answer of one event fetch (F4): up to 6 records from offset 4, 64 bytes
 * apart (DriverEvent_V2) on adapters with sense data, else 32 (DriverEvent).
 */
typedef struct QX_PACKED EventRequest_V2 {
  QX_U8 Count;       /* 0 records returned, at most 6 */
  QX_U8 Reserved[3]; /* 1 */
  QX_U8 Events[384]; /* 4 */
} EventRequest_V2, *PEventRequest_V2;

QX_STATIC_ASSERT(sizeof(EventRequest_V2) == 388, "EventRequest_V2 size");
QX_STATIC_ASSERT(offsetof(EventRequest_V2, Events) == 4, "EventRequest_V2.Events");

/* One event as the library returns it. */
typedef struct QX_PACKED Event {
  QX_U16 Class;          /*  0 EventID / 65536 */
  QX_U16 Code;           /*  2 EventID mod 65536 */
  QX_U32 TimeStamp;      /*  4 Unix time in seconds, unsigned */
  QX_U16 DeviceID;       /*  8 */
  QX_U8 Severity;        /* 10 1 to 7 */
  QX_U8 AdapterID;       /* 11 adapter number of the event cache */
  QX_U32 SequenceNo;     /* 12 */
  QX_U32 Params[4];      /* 16 */
  QX_U8 SenseDataLength; /* 32 0 to 30 */
  QX_U8 Reserved2;       /* 33 not written */
  QX_U8 SenseData[30];   /* 34 written only when SenseDataLength is above 0 */
} Event, *PEvent;

QX_STATIC_ASSERT(sizeof(Event) == 64, "Event size");
QX_STATIC_ASSERT(offsetof(Event, TimeStamp) == 4, "Event.TimeStamp");
QX_STATIC_ASSERT(offsetof(Event, Severity) == 10, "Event.Severity");
QX_STATIC_ASSERT(offsetof(Event, SequenceNo) == 12, "Event.SequenceNo");
QX_STATIC_ASSERT(offsetof(Event, Params) == 16, "Event.Params");
QX_STATIC_ASSERT(offsetof(Event, SenseDataLength) == 32, "Event.SenseDataLength");
QX_STATIC_ASSERT(offsetof(Event, SenseData) == 34, "Event.SenseData");

/* One event as text: its identity, its time and its message. */
typedef struct QX_PACKED Event_Message {
  QX_U16 Class;      /*   0 */
  QX_U16 Code;       /*   2 */
  QX_U32 SequenceNo; /*   4 */
  QX_U8 Severity;    /*   8 */
  QX_U8 AdapterID;   /*   9 */
  QX_U8 reserved[6]; /*  10 not written */
  char time[64];     /*  16 "%a %b %e %H:%M:%S %Y", NUL-terminated */
  char msg[128];     /*  80 at most 127 characters, NUL-terminated */
} Event_Message, *PEvent_Message;

QX_STATIC_ASSERT(sizeof(Event_Message) == 208, "Event_Message size");
QX_STATIC_ASSERT(offsetof(Event_Message, time) == 16, "Event_Message.time");
QX_STATIC_ASSERT(offsetof(Event_Message, msg) == 80, "Event_Message.msg");

/* One VD of the VD status summary. */
typedef struct QX_PACKED VD_Staff_Entry {
  QX_U8 isDegrade; /* 0 */
  QX_U8 isTandrel; /* 1 */
  QX_U16 ID;       /* 2 the VD's ID */
} VD_Staff_Entry, *PVD_Staff_Entry;

QX_STATIC_ASSERT(sizeof(VD_Staff_Entry) == 4, "VD_Staff_Entry size");

/*
 * A summary of an adapter's VD health kept in shared memory by a monitor
 * outside this library; count is not trusted beyond the 128 entries.
 */
typedef struct QX_PACKED Adapter_Staff {
  QX_U8 alarmSupport;           /*   0 */
  QX_U8 tandrelSupport;         /*   1 */
  QX_U16 count;                 /*   2 valid entries, at most 128 */
  VD_Staff_Entry vdStatus[128]; /*   4 */
} Adapter_Staff, *PAdapter_Staff;

QX_STATIC_ASSERT(sizeof(Adapter_Staff) == 516, "Adapter_Staff size");
QX_STATIC_ASSERT(offsetof(Adapter_Staff, vdStatus) == 4, "Adapter_Staff.vdStatus");

/* One free spare of a spare usage list. */
typedef struct QX_PACKED Current_Spare_Info {
  QX_U16 free_spare_id;   /* 0 disk ID */
  QX_U16 reserved[3];     /* 2 */
  QX_U64 free_spare_size; /* 8 the disk's Size (KiB) shifted right by 20: GiB */
} Current_Spare_Info, *PCurrent_Spare_Info;

QX_STATIC_ASSERT(sizeof(Current_Spare_Info) == 16, "Current_Spare_Info size");
QX_STATIC_ASSERT(offsetof(Current_Spare_Info, free_spare_size) == 8, "Current_Spare_Info.free_spare_size");

/*
 * An adapter's spare usage: the size of the spares in use and the free
 * spares. The caller sets size to the bytes of the whole record it provides,
 * 16 + 16 x the entries it has room for.
 */
typedef struct QX_PACKED Current_Spare_List {
  QX_U32 size;                     /*  0 set by the caller */
  QX_U16 spare_count;              /*  4 entries of spare_list */
  QX_U16 reserved;                 /*  6 */
  QX_U64 total_spare_size;         /*  8 spares in use, GiB (Size >> 20) summed */
  Current_Spare_Info spare_list[]; /* 16 spare_count entries */
} Current_Spare_List, *PCurrent_Spare_List;

QX_STATIC_ASSERT(offsetof(Current_Spare_List, spare_count) == 4, "Current_Spare_List.spare_count");
QX_STATIC_ASSERT(offsetof(Current_Spare_List, total_spare_size) == 8, "Current_Spare_List.total_spare_size");
QX_STATIC_ASSERT(offsetof(Current_Spare_List, spare_list) == 16, "Current_Spare_List.spare_list");
QX_STATIC_ASSERT(sizeof(Current_Spare_List) == 16, "Current_Spare_List header size");

/*
 * QX_EVT_GetEvent - up to @reqCount events of adapter number @adapterId that
 * this process has not read yet, oldest first, from the machine's shared ring
 * of the last 64 events per adapter. The byte at @returnCount gets the number
 * written. Every class is kept in the ring (class 2 code 59 excepted); a reader
 * more than 64 events behind loses the overwritten ones (QX_EVT_GetLostCount
 * counts them) and goes on from the oldest entry left.
 * Return: 0 (also with no new event), 1 for an adapter number of 9 or above or
 * without an event module, 7 a NULL @returnCount or @pEvent (nothing read),
 * 13 before initialisation, after finalisation and while a rescan runs.
 */
QX_API QX_U8 QX_EVT_GetEvent(QX_U8 adapterId, QX_U8 reqCount, QX_PU8 returnCount, PEvent pEvent);

/*
 * QX_EVT_GetLostCount - how many events of adapter number @adapterId this
 * process lost since its reading began: events the shared ring overwrote
 * before this process read them (a reader that falls more than 64 events
 * behind resumes at the oldest entry the ring still holds). Into @lost; 0
 * when this process reads no events of the adapter.
 * Return: 0; 1 for an adapter number of 9 or above; 7 when @lost is null;
 * 13 before initialisation, after finalisation and while a rescan runs.
 */
QX_API QX_U8 QX_EVT_GetLostCount(QX_U8 adapterId, QX_PU32 lost);

/*
 * QX_EVT_FlushEvent - fetches the adapter's pending events into the ring now.
 * Return: 0 once the fetch ran, also when the adapter command failed;
 * 187 without an event module for the number, before initialisation, after
 * finalisation and while a rescan runs.
 */
QX_API QX_U8 QX_EVT_FlushEvent(QX_U8 adapterId);

/*
 * QX_EVT_GetEventMessage - like QX_EVT_GetEvent, each event made into a
 * message (see QX_EVT_FormatMessage). At most @reqCount - 1 records are filled
 * (a @reqCount of 0 or 1 yields none); their number goes to @returnCount.
 * The events read are consumed for QX_EVT_GetEvent too, and the reverse.
 * Return: always 0; failures show as fewer messages (a NULL @returnCount or
 * @pMessage: nothing read or written).
 */
QX_API QX_U8 QX_EVT_GetEventMessage(QX_U8 adapterId, QX_U8 reqCount, QX_PU8 returnCount,
                                    PEvent_Message pMessage);

/*
 * QX_EVT_FormatMessage - the message of an event the caller holds, made as
 * QX_EVT_GetEventMessage makes it: Class, Code, SequenceNo, Severity and
 * AdapterID copied, the time text (UTC only when the host's hardware clock
 * keeps local time, as found at initialisation; class 0 code 9 always local)
 * and the message text with the sense bytes as "%02X " groups, cut at 127
 * characters. Classes and codes without a text (class 13 from code 2, class 15
 * above 13) leave msg as the caller had it: without sense bytes it is not
 * written at all, with them the groups follow the caller's text there (read up
 * to its NUL, at most 127 characters). Reads no adapter and no event cache.
 * Return: 0, or 7 when a pointer is null.
 */
QX_API QX_U8 QX_EVT_FormatMessage(const Event* pEvent, PEvent_Message pMessage);

/*
 * QX_Spare_GetCurrentInfo - the adapter's spare usage into @pList: every
 * global or DG spare (HD_RAID_STATUS.Status bit 0x04 or 0x40) is looked up
 * in the disk list; a spare in use (bit 0x02 as well) adds its size to
 * total_spare_size, a free one takes an entry. Every spare, in use or not,
 * needs 16 bytes of pList->size beyond the first 16.
 * Return: 0; 4 when pList->size is below 16 (nothing written), when a spare
 * does not fit (the entries before it are written) or when the working
 * request cannot be allocated; 7 for a null @pList; 19 when the adapter
 * takes no paged requests (MaxBufferSize 0), also for a missing adapter;
 * otherwise the status of the failing RAID status read.
 */
QX_API QX_U8 QX_Spare_GetCurrentInfo(QX_U8 adapterId, PCurrent_Spare_List pList);

/*
 * Additional_EventManagement_add - keeps this process's snapshot of the
 * adapter's spare usage (QX_Spare_GetCurrentInfo) for the event @driver_eve,
 * to be made into a text later by its SequenceNo. The snapshot grows to what
 * the adapter's spares need. A failed read keeps an empty snapshot, which
 * gives no text. At most 64 snapshots are kept per adapter: the oldest goes.
 * The library's own event fetch never calls it.
 */
QX_API void Additional_EventManagement_add(QX_U8 adapter_id, const DriverEvent* driver_eve);

/*
 * Additional_EventManagement_pickupMsg - writes the text of the snapshot of
 * event @seq into @msg and drops the snapshot: "total %lldG spare size is
 * used, free spare list:" and one "id %d, size %lldG. " per free spare.
 * @msg must hold 64 characters for the first part, 38 per free spare and the
 * NUL (the numbers at their widest). Without a
 * snapshot @msg is left alone; a NULL @msg changes nothing (the snapshot
 * stays). Prefer Additional_EventManagement_pickupMsgN.
 */
QX_API void Additional_EventManagement_pickupMsg(QX_U8 adapter_id, QX_U32 seq, char* msg);

/*
 * Additional_EventManagement_pickupMsgN - the same text into @msg, never
 * more than @cap bytes with the NUL; the snapshot is dropped either way.
 * Return: the length of the whole text (a value of @cap or more means it was
 * cut); 0 when there is no snapshot with a text, @msg then left alone.
 */
QX_API QX_U32 Additional_EventManagement_pickupMsgN(QX_U8 adapter_id, QX_U32 seq, char* msg, QX_U32 cap);

/* Additional_EventManagement_destructor - drops every snapshot of this process. */
QX_API void Additional_EventManagement_destructor(void);

QX_EXTERN_C_END

#endif /* QXAPI_EVENT_H */

/*
 * qxapi/bbu.h - the battery backup unit (opcode group 0xF0).
 *
 * Every operation checks the adapter number (13, which every number gets
 * before initialisation, after finalisation and while a rescan runs) and the
 * adapter's battery support, AdvancedFeatures bit QX_ADV_BBU (19), before it
 * sends anything; otherwise it returns the adapter's status.
 */
#ifndef QXAPI_BBU_H
#define QXAPI_BBU_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

typedef struct QX_PACKED BBU_Info {
  QX_U32 status;             /*  0 */
  QX_U32 prev_status;        /*  4 */
  QX_U16 voltage;            /*  8 */
  QX_U16 supportMaxCapacity; /* 10 */
  QX_U16 supportMinCapacity; /* 12 */
  QX_U16 maxCapacity;        /* 14 */
  QX_U16 curCapacity;        /* 16 */
  QX_U16 time_to_empty;      /* 18 */
  QX_U16 time_to_full;       /* 20 */
  QX_U16 recharge_cycle;     /* 22 */
  QX_U16 featureSupport;     /* 24 */
  QX_I16 temperature;        /* 26 */
  QX_U16 volt_lowerbound;    /* 28 */
  QX_U16 volt_upperbound;    /* 30 */
  QX_U8 temp_lowerbound;     /* 32 */
  QX_U8 temp_upperbound;     /* 33 */
  QX_U8 percentage;          /* 34 */
  QX_U8 percent_to_charge;   /* 35 */
  QX_U8 flags;               /* 36 */
  QX_U8 stop_charge_count;   /* 37 */
  QX_U8 last_notify_state;   /* 38 */
  QX_U8 reserved2[25];       /* 39 */
} BBU_Info, *PBBU_Info;

QX_STATIC_ASSERT(sizeof(BBU_Info) == 64, "BBU_Info size");
QX_STATIC_ASSERT(offsetof(BBU_Info, temperature) == 26, "BBU_Info.temperature");
QX_STATIC_ASSERT(offsetof(BBU_Info, temp_lowerbound) == 32, "BBU_Info.temp_lowerbound");
QX_STATIC_ASSERT(offsetof(BBU_Info, reserved2) == 39, "BBU_Info.reserved2");

/* QX_BBU_GetInfo - the battery's state (F0 05). Return: see above. */
QX_API QX_U8 QX_BBU_GetInfo(QX_U8 AdapterID, BBU_Info* pBbuInfo);

/*
 * QX_BBU_SetThreshold - a pair of bounds of @type (F0 06; the bounds travel
 * high byte first). Return: see above.
 */
QX_API QX_U8 QX_BBU_SetThreshold(QX_U8 AdapterID, QX_U8 type, QX_U16 lowerBound, QX_U16 upperBound);

/* QX_BBU_ChangePower - power @action (F0 07). Return: see above. */
QX_API QX_U8 QX_BBU_ChangePower(QX_U8 AdapterID, QX_U8 action);

/* QX_BBU_SetStatus - sets the battery @status (F0 0A). Return: see above. */
QX_API QX_U8 QX_BBU_SetStatus(QX_U8 AdapterID, QX_U8 status);

QX_EXTERN_C_END

#endif /* QXAPI_BBU_H */

/*
 * qxapi/phy.h - the SAS/SATA PHYs of the adapter's ports (opcode group 0xD2).
 *
 * These operations do not check the adapter number: a number that does not
 * exist answers 13, and so does every number before initialisation, after
 * finalisation and while a rescan runs. Otherwise they return the adapter's
 * status.
 */
#ifndef QXAPI_PHY_H
#define QXAPI_PHY_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

typedef struct QX_PACKED Qx_Phy_Status {
  QX_U32 phy_id;
  QX_U32 subtractive;
  QX_U8 sas_address[8];
  QX_U32 device_type;
  QX_U32 link_rate;
} Qx_Phy_Status, *PQx_Phy_Status;

/* Transmitter tuning of one PHY; bit fields from bit 0 of each byte. */
typedef struct QX_PACKED NEW_PHY_TUNING {
  QX_U8 Trans_Emphasis_En : 1;
  QX_U8 Reserved_bit_1 : 3;
  QX_U8 Trans_Emphasis_Amp : 4;
  QX_U8 Trans_Amp : 5;
  QX_U8 Reserved_bit_2 : 3;
  QX_U8 Trans_Amp_Adjust : 2;
  QX_U8 Reserved_bit_3 : 6;
  QX_U8 Reserved;
} NEW_PHY_TUNING, *PNEW_PHY_TUNING;

typedef struct QX_PACKED QX_PHY_TUNING_CONFIG {
  NEW_PHY_TUNING Value;
  QX_U8 Gen_Speed;
  QX_U8 reserved[3];
} QX_PHY_TUNING_CONFIG, *PQX_PHY_TUNING_CONFIG;

typedef struct QX_PACKED QX_SAS_ADDR {
  QX_U8 addr[8];
} QX_SAS_ADDR, *PQX_SAS_ADDR;

/* The configuration record of QX_PHY_SetConfig / QX_PHY_GetConfig: its
 * layout follows the command's type. */
typedef union PHY_CONFIG {
  QX_PHY_TUNING_CONFIG tuning; /* type QX_PHY_CONFIG_TUNING */
  QX_SAS_ADDR sas;             /* type QX_PHY_CONFIG_SAS_ADDR */
  QX_U8 raw[8];
} PHY_CONFIG, *PPHY_CONFIG;

#define QX_PHY_CONFIG_TUNING 0
#define QX_PHY_CONFIG_SAS_ADDR 1

QX_STATIC_ASSERT(sizeof(Qx_Phy_Status) == 24, "Qx_Phy_Status size");
QX_STATIC_ASSERT(offsetof(Qx_Phy_Status, device_type) == 16, "Qx_Phy_Status.device_type");
QX_STATIC_ASSERT(sizeof(NEW_PHY_TUNING) == 4, "NEW_PHY_TUNING size");
QX_STATIC_ASSERT(sizeof(QX_PHY_TUNING_CONFIG) == 8, "QX_PHY_TUNING_CONFIG size");
QX_STATIC_ASSERT(sizeof(PHY_CONFIG) == 8, "PHY_CONFIG size");

/* QX_PHY_Test - tests a PHY at a rate (D2 01). Return: see above. */
QX_API QX_U8 QX_PHY_Test(QX_U8 AdapterID, QX_U8 PhyID, QX_U8 PhyRate);

/* QX_PHY_Status - a PHY's state (D2 02). Return: see above. */
QX_API QX_U8 QX_PHY_Status(QX_U8 AdapterID, QX_U8 PhyID, QX_U8 PhyRate, Qx_Phy_Status* pPhy_Status);

/* QX_PHY_Config - applies a PHY's configuration (D2 03). Return: see above. */
QX_API QX_U8 QX_PHY_Config(QX_U8 AdapterID, QX_U8 PhyID);

/* QX_PHY_SetConfig / QX_PHY_GetConfig - a PHY's configuration of @type (D2 04 / D2 05). */
QX_API QX_U8 QX_PHY_SetConfig(QX_U8 AdapterID, QX_U8 PhyID, QX_U8 type, PPHY_CONFIG pPhy);
QX_API QX_U8 QX_PHY_GetConfig(QX_U8 AdapterID, QX_U8 PhyID, QX_U8 type, PPHY_CONFIG pPhy);

QX_EXTERN_C_END

#endif /* QXAPI_PHY_H */

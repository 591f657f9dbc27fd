// The PHYs of the adapter's ports (opcode group 0xD2). No adapter-number
// check: a number that does not exist reaches the null adapter (13).
#include <qxapi/driver.h>
#include <qxapi/phy.h>
#include <qxapi/status.h>

#include "interface/familyFrame.h"

using namespace qx;
using qx::family::Cdb;

namespace {
// Five exported calls reduce to one helper that differs only in subcommand, byte 3, data block and
// direction. The helper takes the call guard, puts the PHY number in byte 2 and returns the
// adapter's status unchanged. Nothing is kept between calls.
constexpr QX_U8 kTest = 0x01;
constexpr QX_U8 kStatus = 0x02;
constexpr QX_U8 kConfig = 0x03;
constexpr QX_U8 kSetConfig = 0x04;
constexpr QX_U8 kGetConfig = 0x05;

QX_U8 phyCommand(QX_U8 AdapterID, QX_U8 sub, QX_U8 byte2, QX_U8 byte3, void* data, QX_U32 length,
                 QX_U8 dataFlow) {
  // Taken before the adapter lookup and held until the command has returned.
  CallGuard guard;
  Cdb cdb(QX_CDB_PHY, sub);
  cdb.bytes[2] = byte2;
  cdb.bytes[3] = byte3;
  return family::adapterOf(guard, AdapterID)->process(cdb.bytes, data, length, dataFlow);
}
}  // namespace

extern "C" QX_API QX_U8 QX_PHY_Test(QX_U8 AdapterID, QX_U8 PhyID, QX_U8 PhyRate) {
  return phyCommand(AdapterID, kTest, PhyID, PhyRate, nullptr, 0, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_PHY_Status(QX_U8 AdapterID, QX_U8 PhyID, QX_U8 PhyRate,
                                      Qx_Phy_Status* pPhy_Status) {
  if (family::missing(pPhy_Status)) return QX_STATUS_FAILURE;
  return phyCommand(AdapterID, kStatus, PhyID, PhyRate, pPhy_Status, sizeof(Qx_Phy_Status), QX_DATA_BOTH);
}

extern "C" QX_API QX_U8 QX_PHY_Config(QX_U8 AdapterID, QX_U8 PhyID) {
  // Has no rate or type to pass, so byte 3 is zero.
  return phyCommand(AdapterID, kConfig, PhyID, 0, nullptr, 0, QX_DATA_BOTH);
}

extern "C" QX_API QX_U8 QX_PHY_SetConfig(QX_U8 AdapterID, QX_U8 PhyID, QX_U8 type, PPHY_CONFIG pPhy) {
  if (family::missing(pPhy)) return QX_STATUS_FAILURE;
  return phyCommand(AdapterID, kSetConfig, PhyID, type, pPhy, sizeof(PHY_CONFIG), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_PHY_GetConfig(QX_U8 AdapterID, QX_U8 PhyID, QX_U8 type, PPHY_CONFIG pPhy) {
  if (family::missing(pPhy)) return QX_STATUS_FAILURE;
  return phyCommand(AdapterID, kGetConfig, PhyID, type, pPhy, sizeof(PHY_CONFIG), QX_DATA_IN);
}

// The enclosure family: the enclosure list (F3 06), element states and
// sensor thresholds from the enclosures' SES pages, and slot locate LEDs.
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/enc.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "function/enclosure/enclosure.h"
#include "interface/familyFrame.h"
#include "interface/pdInternal.h"
#include "transfer/share/adapterData.h"
#include "transfer/share/dataPackage.h"

using namespace qx;
using qx::family::Cdb;

namespace {
constexpr QX_U8 kGetEnclosures = 0x06;
// A bit of AdvancedFeatures; when it is set, getEnclosureInfo refuses before any command is sent.
constexpr QX_U32 kNoEnclosureSupport = 0x100000;
// Enclosure records per request when the walk covers all enclosures; a single enclosure is asked
// for with room for one.
constexpr QX_U16 kPerRequest = 32;
constexpr QX_U8 kLocateCommand = 0x1D;

// The element types that give a record in the status walk. Each has a case in
// inner_MapElementStatus; a type added only here would give records without details.
bool reported(QX_U8 type) {
  switch (type) {
    case QX_ENC_TYPE_DEVICE:
    case QX_ENC_TYPE_POWER:
    case QX_ENC_TYPE_COOLING:
    case QX_ENC_TYPE_TEMPERATURE:
    case QX_ENC_TYPE_DOOR_LOCK:
    case QX_ENC_TYPE_ALARM:
    case QX_ENC_TYPE_DISPLAY:
    case QX_ENC_TYPE_VOLTAGE:
    case QX_ENC_TYPE_ARRAY_DEVICE:
      return true;
    default:
      return false;
  }
}

bool bit(QX_U8 byte, int n) { return (byte >> n) & 1; }

// @e points at the four bytes of one status element. Byte 0 holds the common status code, which
// the caller has already read; bytes 1 to 3 mean something different for each type. r.type must be
// set before the call, because it selects the case.
void inner_MapElementStatus(EncElementType_Info& r, const QX_U8* e) {
  const QX_U8 e1 = e[1], e2 = e[2], e3 = e[3];
  switch (r.type) {
    case QX_ENC_TYPE_DEVICE:
      r.u.device.SlotAddress = e1;
      r.u.device.Ident = bit(e2, 1);
      break;
    case QX_ENC_TYPE_POWER:
      r.u.power.DCOverVoltage = bit(e2, 3);
      r.u.power.DCUnderVoltage = bit(e2, 2);
      r.u.power.DCOverCurrent = bit(e2, 1);
      r.u.power.hotSwap = bit(e3, 7);
      r.u.power.tempWarn = bit(e3, 2);
      break;
    case QX_ENC_TYPE_COOLING: {
      // The speed is an 11 bit number in steps of 10 rpm, with its top three bits in byte 1. A 1
      // there and 44 in byte 2 give (256 + 44) * 10 = 3000; the largest value, 20470, still fits
      // in 16 bits.
      const QX_U16 speed = static_cast<QX_U16>(((e1 & 7) * 256 + e2) * 10);
      std::memcpy(r.u.unCode, &speed, sizeof speed);
      r.u.fan.curSpeedcode = e3 & 7;
      break;
    }
    case QX_ENC_TYPE_TEMPERATURE:
      // The raw byte of the page. SES codes temperatures with an offset of 20, so 45 stands for 25
      // degrees Celsius; the offset is not removed here.
      r.u.temperatureSensor.temperature = e2;
      r.u.temperatureSensor.OTFailure = bit(e3, 3);
      r.u.temperatureSensor.OTWarning = bit(e3, 2);
      r.u.temperatureSensor.UTFailure = bit(e3, 1);
      r.u.temperatureSensor.UTWarning = bit(e3, 0);
      break;
    case QX_ENC_TYPE_DOOR_LOCK:
      r.u.doorLock.unlocked = bit(e3, 0);
      break;
    case QX_ENC_TYPE_ALARM:
      r.u.alarm.mute = bit(e3, 6);
      r.u.alarm.remind = bit(e3, 4);
      break;
    case QX_ENC_TYPE_DISPLAY:
      r.u.display.character1 = e2;
      r.u.display.character2 = e3;
      r.u.display.mode = e1 & 3;
      break;
    case QX_ENC_TYPE_VOLTAGE: {
      // High byte first, in the SES unit of 10 mV: bytes 0x04 and 0xB0 give 1200, which is 12 V.
      const QX_U16 volts = static_cast<QX_U16>(e2 * 256 + e3);
      std::memcpy(r.u.unCode, &volts, sizeof volts);
      r.u.voltageSensor.warnOver = bit(e1, 3);
      r.u.voltageSensor.warnUnder = bit(e1, 2);
      r.u.voltageSensor.critOver = bit(e1, 1);
      r.u.voltageSensor.critUnder = bit(e1, 0);
      break;
    }
    case QX_ENC_TYPE_ARRAY_DEVICE:
      r.u.arrayDevice.Ok = bit(e1, 7);
      r.u.arrayDevice.HotSpare = bit(e1, 5);
      r.u.arrayDevice.Ident = bit(e2, 1);
      break;
  }
}

// The page holds the four thresholds from high critical down to low critical. They are passed on
// as raw bytes, without conversion to degrees or volts.
void inner_MapElementThresholdOut(EncElement_Config& r, const QX_U8* t) {
  r.highCriticalThreshold = t[0];
  r.highWarningThreshold = t[1];
  r.lowWarningThreshold = t[2];
  r.lowCriticalThreshold = t[3];
}

// Room left in the caller's array.
struct Output {
  // The caller's array as bytes. The record size is kept beside it, so that one walk can fill
  // either of the two record types.
  QX_U8* base;
  size_t recordSize;
  size_t written = 0;
  // No capacity is passed in, so this constant is the only bound: the caller's array must have
  // room for QX_ENC_MAX_ELEMENTS records.
  bool full() const { return written >= QX_ENC_MAX_ELEMENTS; }
  QX_U8* slot(size_t i) { return base + i * recordSize; }
};

// The records of one enclosure, appended to @out only when its pages hold together.
QX_U8 inner_Single_GetElements(QX_U8 adapterId, QX_U16 logicID, QX_U16 EncID, Output& out, bool thresholds) {
  // Must run under the adapter's enclosure lock, which getElements holds around the whole walk.
  QXEnclosureAgent* agent = encFunctionManagement_getEnc(adapterId, logicID);
  if (!agent) return QX_STATUS_NO_MEMORY;
  agent->prepareCache();
  QXEnclosurePage* config = nullptr;
  QXEnclosurePage* status = nullptr;
  QXEnclosurePage* threshold = nullptr;
  if (QX_U8 s = agent->getConfigPage(config)) return s;
  if (QX_U8 s = agent->getStatusPage(status)) return s;
  if (thresholds)
    if (QX_U8 s = agent->getThreasholdPage(threshold)) return s;
  const auto types =
      inner_ParseSesPages(*config, *status, kSesStatusPage, threshold, thresholds ? kSesThresholdPage : 0);
  // Pages that do not parse give QX_STATUS_FAILURE, the one status for which getElements takes
  // back the records of this enclosure.
  if (!types) return QX_STATUS_FAILURE;
  const QX_U8* st = status->getPage();
  for (const SesTypeView& t : *types) {
    // The threshold walk keeps only temperature and voltage sensors; the status walk keeps the
    // types reported() names.
    if (thresholds ? (t.elementType != QX_ENC_TYPE_TEMPERATURE && t.elementType != QX_ENC_TYPE_VOLTAGE)
                   : !reported(t.elementType))
      continue;
    for (size_t i = 0; i < t.possible && !out.full(); ++i) {
      const QX_U8* e = st + t.element(i);
      const QX_U8 code = e[0] & 0x0F;
      // The low four bits are the element's status code, and elements with code 0 or above 7 get
      // no record. The slot is taken after this check, so the records stay dense while elementID
      // keeps the position: if element 0 is skipped, the first record carries elementID 1.
      if (code < 1 || code > 7) continue;
      QX_U8* slot = out.slot(out.written++);
      if (thresholds) {
        EncElement_Config r;
        // The slot is read first, so fields that are not set below keep what the caller had there.
        // Copying through a local also avoids access to a record that may not be aligned.
        std::memcpy(&r, slot, sizeof r);
        r.enclosureID = EncID;
        r.magicID = t.subEncID;
        r.type = t.elementType;
        r.status = code;
        r.elementID = static_cast<QX_U8>(i);
        // The same offset is used in the threshold page as in the status page, which is why both
        // pages were given to the parser.
        inner_MapElementThresholdOut(r, threshold->getPage() + t.element(i));
        std::memcpy(slot, &r, sizeof r);
      } else {
        EncElementType_Info r;
        std::memcpy(&r, slot, sizeof r);
        r.enclosureID = EncID;
        r.magicID = t.subEncID;
        r.type = t.elementType;
        r.status = code;
        r.elementID = static_cast<QX_U8>(i);
        // Runs after r.type is set, since the mapping switches on it.
        inner_MapElementStatus(r, e);
        std::memcpy(slot, &r, sizeof r);
      }
    }
  }
  return QX_STATUS_SUCCESS;
}

QX_U8 getEnclosureInfo(AdapterData* adapter, QX_U8 AdapterID, Info_Request* req) {
  if (family::infoOf(adapter).AdvancedFeatures & kNoEnclosureSupport) return QX_STATUS_NOT_SUPPORTED;
  Cdb cdb(QX_CDB_PD, kGetEnclosures);
  QX_U8 status = inter_SendFittedRequest(adapter, req, sizeof(Enclosure_Info), cdb.bytes,
                                         [](const RequestHeader&) { return QX_U8{0}; });
  if (status != QX_STATUS_SUCCESS) {
    // The count goes to 0 on failure, so that a caller who looks only at the header finds no
    // records.
    inter_SetNumReturned(req, 0);
    return status;
  }
  const QX_U16 n = inter_AnsweredCount(req);
  for (QX_U16 i = 0; i < n; ++i) {
    // inner_MapEnclosureInfo
    Enclosure_Info e = inter_ReadRecord<Enclosure_Info>(req, i);
    e.AdapterID = AdapterID;
    // The text fields are closed with a zero after their full width, because the adapter's answer
    // need not end them. An 8 character vendor ID keeps its 8 characters and gets the zero at
    // index 8.
    e.LogicalID[8] = 0;
    e.VendorID[8] = 0;
    e.ProductID[16] = 0;
    e.RevisionLevel[4] = 0;
    inter_WriteRecord(req, i, e);
  }
  return QX_STATUS_SUCCESS;
}

// The walk shared by the element calls.
QX_U8 getElements(QX_U8 adapterId, QX_U16 ENC_ID, void* records, size_t recordSize, QX_U8* Count,
                  bool thresholds) {
  if (family::missing(Count)) return QX_STATUS_INVALID_PARAMETER;
  *Count = 0;
  if (family::missing(records)) return QX_STATUS_INVALID_PARAMETER;
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NOT_SUPPORTED;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const bool all = ENC_ID == QX_ENC_ALL;
  const QX_U16 room = all ? kPerRequest : 1;
  const size_t length = sizeof(RequestHeader) + sizeof(Enclosure_Info) * room;
  std::unique_ptr<QX_U8[]> req(new (std::nothrow) QX_U8[length]);
  if (!req) return QX_STATUS_NO_MEMORY;
  std::memset(req.get(), 0, length);
  RequestHeader h{};
  h.requestType = all ? QX_REQUEST_LIST : QX_REQUEST_BY_ID;
  h.startingIndexOrId = all ? 0 : ENC_ID;
  h.numRequested = room;
  inter_WriteHeader(req.get(), h);
  Output out{static_cast<QX_U8*>(records), recordSize};
  QX_U8 status = QX_STATUS_SUCCESS;
  {
    std::unique_lock lock = encFunctionManagement_lockAdapter(adapterId);
    for (int pages = 0; pages < 0x10000 && status == QX_STATUS_SUCCESS; ++pages) {
      inter_SetNumRequested(req.get(), room);
      status = getEnclosureInfo(adapter, adapterId, reinterpret_cast<Info_Request*>(req.get()));
      if (status != QX_STATUS_SUCCESS) break;
      const RequestHeader got = inter_ReadHeader(req.get());
      const QX_U16 n = std::min(got.numReturned, room);
      for (QX_U16 i = 0; i < n && status == QX_STATUS_SUCCESS && !out.full(); ++i) {
        const Enclosure_Info e = inter_ReadRecord<Enclosure_Info>(req.get(), i);
        // The logic ID is the enclosure ID, whatever the adapter's direct-enclosure bit says.
        const QX_U16 id = e.Link.Self.DevID;
        const size_t before = out.written;
        status = inner_Single_GetElements(adapterId, id, id, out, thresholds);
        if (status == QX_STATUS_FAILURE) out.written = before;  // a page that fails gives no records
      }
      if (!all || got.nextStartingIndex == 0xFFFF || out.full()) break;
      if (got.nextStartingIndex <= h.startingIndexOrId && pages > 0) break;  // a list that does not advance
      h.startingIndexOrId = got.nextStartingIndex;
      h.requestType = QX_REQUEST_LIST;
      h.numRequested = room;
      h.numReturned = 0;
      inter_WriteHeader(req.get(), h);
    }
    encFunctionManagement_freeEncCache(adapterId);
  }
  *Count = static_cast<QX_U8>(out.written);
  return status;
}
}  // namespace

namespace qx {

// Fills LocateLEDStatus from the enclosure's status page. SesDeviceType and ElementIdx must
// already be set in @info, since they pick the element. When a page or the element is not
// available, the field stays as it was.
void inner_setLocateLEDStatus(QX_U8 AdapterID, QX_U16 logicID, HD_Info& info) {
  // Called under the adapter's enclosure lock (map_PD_GetHDInfo).
  QXEnclosureAgent* agent = encFunctionManagement_getEnc(AdapterID, logicID);
  if (!agent) return;
  agent->prepareCache();
  QXEnclosurePage* config = nullptr;
  QXEnclosurePage* status = nullptr;
  if (agent->getConfigPage(config) || agent->getStatusPage(status)) return;
  const auto types = inner_ParseSesPages(*config, *status, kSesStatusPage);
  if (!types) return;
  for (const SesTypeView& t : *types) {
    if (t.elementType != info.SesDeviceType) continue;
    // Only the first group of the disk's element type is considered; an index beyond it ends the
    // search.
    if (info.ElementIdx >= t.possible) return;
    // Bit 1 of byte 2 is the identify bit, the same one inner_MapElementStatus reports as Ident
    // for array devices.
    info.LocateLEDStatus = (status->getPage()[t.element(info.ElementIdx) + 2] >> 1) & 1;
    return;
  }
}

}  // namespace qx

extern "C" QX_API QX_U8 QX_ENC_GetEnclosureInfo(QX_U8 AdapterID, PInfo_Request pEncInfoReq) {
  if (family::missing(pEncInfoReq)) return QX_STATUS_INVALID_PARAMETER;
  inter_SetNumReturned(pEncInfoReq, 0);
  CallGuard guard;
  if (AdapterID >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  return getEnclosureInfo(family::adapterOf(guard, AdapterID), AdapterID, pEncInfoReq);
}

extern "C" QX_API QX_U8 QX_ENC_GetElementInfo(QX_U8 adapterId, QX_U16 ENC_ID,
                                              PEncElementType_Info pElementInfo, QX_U8* Count) {
  return getElements(adapterId, ENC_ID, pElementInfo, sizeof(EncElementType_Info), Count, false);
}

// Gives records for temperature and voltage elements only. As with the status call, the array must
// hold QX_ENC_MAX_ELEMENTS records.
extern "C" QX_API QX_U8 QX_ENC_GetElementConfig(QX_U8 adapterId, QX_U16 ENC_ID,
                                                PEncElement_Config pElementCfg, QX_U8* Count) {
  return getElements(adapterId, ENC_ID, pElementCfg, sizeof(EncElement_Config), Count, true);
}

extern "C" QX_API QX_U8 QX_LocateArrayDevice(QX_U8 adapterId, QX_U8, QX_U16 deviceId, QX_U8 ledStatus) {
  {
    CallGuard guard;
    if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NOT_SUPPORTED;
  }
  // The disk lookup runs before Locate takes the enclosure lock; it needs no LED (Locate reads the pages).
  std::unique_ptr<HD_Info_Request> lookup(new (std::nothrow) HD_Info_Request);
  if (!lookup) return QX_STATUS_NO_MEMORY;
  std::memset(lookup.get(), 0, sizeof *lookup);
  RequestHeader h{};
  h.requestType = QX_REQUEST_BY_ID;
  h.startingIndexOrId = deviceId;
  h.numRequested = 1;
  inter_WriteHeader(lookup.get(), h);
  {
    WithoutLocateLed noLed;
    if (QX_U8 s = QX_PD_GetHDInfo_Ext(adapterId, reinterpret_cast<Info_Request*>(lookup.get()))) return s;
  }
  HD_Info d;
  std::memcpy(&d, &lookup->info, sizeof d);
  const bool direct = d.ConnectionType & QX_CONN_NO_ENCLOSURE;
  const QX_U8 parent = d.Link.Parent.DevType;
  if (!direct && parent != 3 && parent != 11 && parent != 12) return QX_STATUS_NOT_SUPPORTED;
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  if (direct) {
    // The command carries one byte of disk ID; a larger one would switch another disk's LED.
    if (deviceId > 0xFF) return QX_STATUS_INVALID_PARAMETER;
    Cdb cdb(kLocateCommand, 0);
    cdb.bytes[5] = static_cast<QX_U8>(deviceId);
    cdb.bytes[6] = 1;
    cdb.bytes[7] = ledStatus ? 1 : 0;
    return adapter->process(cdb.bytes, nullptr, 0, QX_DATA_OUT);
  }
  const QX_U16 enclosure = d.Link.Self.EnclosureID;
  if (enclosure == 0xFF || enclosure == 0xFFFF) return QX_STATUS_SUCCESS;
  std::unique_lock lock = encFunctionManagement_lockAdapter(adapterId);
  QXEnclosureAgent* agent = encFunctionManagement_getEnc(adapterId, enclosure);
  if (!agent) return QX_STATUS_NO_MEMORY;
  QXEnclosurePage* config = nullptr;
  QXEnclosurePage* status = nullptr;
  if (QX_U8 s = agent->getConfigPage(config)) return s;
  if (QX_U8 s = agent->getStatusPage(status)) return s;
  const auto types = inner_ParseSesPages(*config, *status, kSesStatusPage);
  if (!types) return QX_STATUS_FAILURE;
  QX_U8* page = status->getPage();
  for (const SesTypeView& t : *types) {
    if (t.elementType != d.SesDeviceType) continue;
    if (d.ElementIdx >= t.possible) return QX_STATUS_FAILURE;
    QX_U8* e = page + t.element(d.ElementIdx);
    e[0] |= 0x80;  // SELECT
    if (ledStatus)
      e[2] |= 0x02;  // RQST IDENT
    else
      e[2] &= static_cast<QX_U8>(~0x02);
    break;
  }
  const QX_U8 s = agent->setStatusPage();
  agent->releaseCache();
  return s;
}

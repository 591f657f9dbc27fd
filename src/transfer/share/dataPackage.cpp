#include "transfer/share/dataPackage.h"

#include <cstring>

#include <qxapi/adapter.h>
#include <qxapi/status.h>

#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

namespace qx {

namespace {
constexpr QX_U32 kHeader = sizeof(RequestHeader);
// Part of the adapter's transfer limit that a request may not use.
constexpr QX_U32 kTransferReserve = 65;
constexpr QX_U8 kFixedRecordList = 0xFF;
constexpr QX_U16 kMaxFixedRecordId = 254;

AdapterData* lookUp(QX_U8 adapterId) {
  AdapterManagement* am = currentAdapterManagement();
  return am ? am->getAdapter(adapterId) : AdapterDefaultDataClass();
}
}  // namespace

// Copies the header out, so the buffer may have any alignment; changes to the copy reach the
// buffer only through the setters.
RequestHeader DataRequest::header() const {
  RequestHeader h;
  std::memcpy(&h, m_data, sizeof h);
  return h;
}

void DataRequest::setNumRequested(QX_U16 n) {
  std::memcpy(m_data + offsetof(RequestHeader, numRequested), &n, sizeof n);
}

void DataRequest::setAnswer(QX_U16 numReturned, QX_U16 nextStartingIndex) {
  std::memcpy(m_data + offsetof(RequestHeader, numReturned), &numReturned, sizeof numReturned);
  std::memcpy(m_data + offsetof(RequestHeader, nextStartingIndex), &nextStartingIndex,
              sizeof nextStartingIndex);
}

void AdapterDataPackage::addData(DataRequest& request, void* data, QX_U32 dataLength, const QX_U8* cdb) {
  request.m_data = static_cast<QX_U8*>(data);
  request.m_dataLength = dataLength;
  // Reads exactly 16 bytes, so even a shorter command must come in a 16-byte array.
  std::memcpy(request.m_cdb, cdb, sizeof request.m_cdb);
}

void PageDataPackage::addData(DataRequest& request, void* data, QX_U32 dataLength, const QX_U8* cdb) {
  AdapterDataPackage::addData(request, data, dataLength, cdb);
  request.m_cdb[15] = 1;
}

QX_U8 PageDataPackage::checkMemorySize(DataRequest& request, QX_U32 recordSize) {
  AdapterData* adapter = lookUp(m_AdapterID);
  // MaxBufferSize counts units of 1024 bytes: a value of 1 gives 1024 - 65 = 959 usable bytes.
  QX_U32 limit = static_cast<QX_U32>(adapter->m_selfInfo->MaxBufferSize) * 1024u - kTransferReserve;
  RequestHeader h = request.header();
  if (request.m_dataLength > limit) {
    if (limit <= 15) return QX_STATUS_REQUEST_TOO_LARGE;
    // Rounds down to whole records. A fit of 0 lowers the count to 0 and ends in the refusal
    // below. The cast loses nothing, because fit is then smaller than a 16-bit count.
    QX_U32 fit = (limit - kHeader) / recordSize;
    if (h.numRequested > fit) {
      h.numRequested = static_cast<QX_U16>(fit);
      request.setNumRequested(h.numRequested);
    }
    // Also trims a buffer that is merely longer than its records need.
    request.m_dataLength = recordSize * h.numRequested + kHeader;
  }
  if (h.numRequested == 0) return QX_STATUS_BAD_REQUEST_COUNT;
  if (h.requestType == QX_REQUEST_BY_ID && h.numRequested != 1) return QX_STATUS_BAD_REQUEST_COUNT;
  return QX_STATUS_SUCCESS;
}

QX_U8 PageDataPackage::process(DataRequest& request, QX_U8 dataFlow) {
  CallGuard guard;
  // Refused during a rescan: the caller must not read an untouched header as "no entries".
  if (!guard) return QX_STATUS_NOT_PERFORMED;
  AdapterData* adapter = lookUp(m_AdapterID);
  const QX_U16 room = request.header().numRequested;
  const QX_U8 status =
      adapter->process(getCDB(request), getRequest(request), getRequestLength(request), dataFlow);
  // The room is the host's: an adapter that rewrote it, or claims more entries than it held, must not
  // send the caller past its buffer.
  const RequestHeader h = request.header();
  request.setNumRequested(room);
  if (h.numReturned > room) request.setAnswer(room, h.nextStartingIndex);
  return status;
}

void PredefineDataPackage::addData(DataRequest& request, void* data, QX_U32 dataLength, const QX_U8* cdb) {
  AdapterDataPackage::addData(request, data, dataLength, cdb);
  RequestHeader h = request.header();
  // The ID is narrowed before it is checked: 300 (0x12C) becomes 0x2C here, and checkMemorySize
  // then refuses it, so inter_SendRequest never asks for the wrong record.
  request.m_cdb[2] =
      h.requestType == QX_REQUEST_LIST ? kFixedRecordList : static_cast<QX_U8>(h.startingIndexOrId & 0xFF);
}

QX_U8 PredefineDataPackage::checkMemorySize(DataRequest& request, QX_U32 /*recordSize*/) {
  RequestHeader h = request.header();
  if (h.numRequested == 0) return QX_STATUS_BAD_REQUEST_COUNT;
  if (h.requestType == QX_REQUEST_BY_ID && h.numRequested != 1) return QX_STATUS_BAD_REQUEST_COUNT;
  // The ID travels in one byte, and 0xFF means "the whole list".
  if (h.requestType == QX_REQUEST_BY_ID && h.startingIndexOrId > kMaxFixedRecordId)
    return QX_STATUS_INVALID_PARAMETER;
  if (h.requestType == QX_REQUEST_LIST && h.startingIndexOrId != 0) return QX_STATUS_START_NOT_SUPPORTED;
  return QX_STATUS_SUCCESS;
}

QX_U8 PredefineDataPackage::process(DataRequest& request, QX_U8 dataFlow) {
  AdapterData* adapter = lookUp(m_AdapterID);
  QX_U8 status = adapter->process(getCDB(request), getRequest(request), getRequestLength(request), dataFlow);
  // The adapter was given only the entry area, so the header is completed here: a request for 4
  // records reports 4 returned and no further page.
  request.setAnswer(request.header().numRequested, QX_NO_MORE_ENTRIES);
  return status;
}

QX_U8 DefaultDataPackage::checkMemorySize(DataRequest&, QX_U32) { return QX_STATUS_NO_ADAPTER; }
QX_U8 DefaultDataPackage::process(DataRequest&, QX_U8) { return QX_STATUS_NO_ADAPTER; }

namespace {
DefaultDataPackage _this_default_data_package;
}

AdapterDataPackage* getDefaultDataPackage() { return &_this_default_data_package; }
void initDefaultDataPackage() { _this_default_data_package = DefaultDataPackage(); }

QX_U8 inter_SendRequest(AdapterData* adapter, void* buffer, QX_U32 length, const QX_U8* cdb,
                        QX_U32 recordSize, QX_U8 dataFlow) {
  // A length below the header would let header() read past the buffer and make the fixed-record
  // length wrap around; a zero record size would divide by zero in the paged check.
  if (length < kHeader || recordSize == 0) return QX_STATUS_INVALID_PARAMETER;
  AdapterDataPackage* package = adapter->m_dataPackage;
  DataRequest request;
  package->addData(request, buffer, length, cdb);
  if (QX_U8 status = package->checkMemorySize(request, recordSize); status != QX_STATUS_SUCCESS)
    return status;
  return package->process(request, dataFlow);
}

}  // namespace qx

// Request packages: how a list or by-ID request (RequestHeader + entries)
// reaches an adapter. Adapters with a transfer limit (MaxBufferSize) take
// the whole buffer and page through long lists themselves (paged package);
// older adapters take only the entry area and answer everything at once
// (fixed-record package).
//
// A package keeps no per-request state: each request is a DataRequest value
// that travels through addData, checkMemorySize and process, so threads that
// address the same adapter never mix their buffers.
#pragma once

#include <qxapi/request.h>
#include <qxapi/types.h>

#include <memory>

namespace qx {

struct DataRequest {
  QX_U8* m_data = nullptr;  // the caller's buffer, header included; not owned
  QX_U32 m_dataLength = 0;  // its length in bytes
  QX_U8 m_cdb[16] = {};     // this request's own copy of the CDB

  RequestHeader header() const;
  void setNumRequested(QX_U16 n);
  void setAnswer(QX_U16 numReturned, QX_U16 nextStartingIndex);
};

class AdapterDataPackage {
 public:
  explicit AdapterDataPackage(QX_U8 adpID) : m_AdapterID(adpID) {}
  virtual ~AdapterDataPackage() = default;

  virtual QX_U8 checkMemorySize(DataRequest& request, QX_U32 recordSize) = 0;
  virtual void addData(DataRequest& request, void* data, QX_U32 dataLength, const QX_U8* cdb);
  virtual QX_U8* getRequest(const DataRequest& request) { return request.m_data; }
  virtual QX_U8* getCDB(DataRequest& request) { return request.m_cdb; }
  virtual QX_U8 process(DataRequest& request, QX_U8 dataFlow) = 0;
  virtual QX_U32 getRequestLength(const DataRequest& request) { return request.m_dataLength; }

  QX_U8 m_AdapterID;
};

class PageDataPackage final : public AdapterDataPackage {
 public:
  using AdapterDataPackage::AdapterDataPackage;
  QX_U8 checkMemorySize(DataRequest& request, QX_U32 recordSize) override;
  void addData(DataRequest& request, void* data, QX_U32 dataLength, const QX_U8* cdb) override;
  QX_U8 process(DataRequest& request, QX_U8 dataFlow) override;
};

class PredefineDataPackage final : public AdapterDataPackage {
 public:
  using AdapterDataPackage::AdapterDataPackage;
  QX_U8 checkMemorySize(DataRequest& request, QX_U32 recordSize) override;
  void addData(DataRequest& request, void* data, QX_U32 dataLength, const QX_U8* cdb) override;
  QX_U8* getRequest(const DataRequest& request) override { return request.m_data + sizeof(RequestHeader); }
  QX_U8 process(DataRequest& request, QX_U8 dataFlow) override;
  QX_U32 getRequestLength(const DataRequest& request) override {
    return request.m_dataLength - static_cast<QX_U32>(sizeof(RequestHeader));
  }
};

// The null package: answers 13 and sends nothing.
class DefaultDataPackage final : public AdapterDataPackage {
 public:
  DefaultDataPackage() : AdapterDataPackage(255) {}
  QX_U8 checkMemorySize(DataRequest&, QX_U32) override;
  QX_U8 process(DataRequest&, QX_U8) override;
};

AdapterDataPackage* getDefaultDataPackage();
void initDefaultDataPackage();

class AdapterData;

// One whole request in the order every family uses: addData,
// checkMemorySize, process. @buffer holds a filled RequestHeader followed by
// room for numRequested records of @recordSize bytes.
QX_U8 inter_SendRequest(AdapterData* adapter, void* buffer, QX_U32 length, const QX_U8* cdb,
                        QX_U32 recordSize, QX_U8 dataFlow = 2);

}  // namespace qx

// One adapter: its information record, its request package and the single
// path by which any command reaches it.
#pragma once

#include <qxapi/adapter.h>
#include <qxapi/types.h>

#include <memory>

#include "transfer/share/dataPackage.h"

namespace qx {

class DeviceHandleManagement;
class QX_LOCK;

class AdapterData {
 public:
  AdapterData(QX_U8 handleIndex, DeviceHandleManagement* management);
  virtual ~AdapterData();
  AdapterData(const AdapterData&) = delete;
  AdapterData& operator=(const AdapterData&) = delete;

  // Reads and normalises Adapter_Info and chooses the request package.
  virtual bool init();
  // Sends one command under the adapter lock "adalock".
  virtual QX_U8 process(const QX_U8* vorlinxCDB, void* data, QX_U32 dataLength, QX_U8 dataFlow);
  virtual QX_U16 getMaxBlock();
  virtual QX_U16 getMaxHD();
  virtual QX_U16 getMaxPDPerVD();
  virtual QX_U16 getMaxVD();
  virtual QX_U16 getMaxDG();
  virtual QX_U16 getMaxPM();
  virtual QX_U16 getMaxExp();
  virtual QX_U8 getDeviceID() { return m_devIndex; }
  virtual void setDeviceID(QX_U8 ID);
  virtual bool isDefault() const { return false; }

  DeviceHandleManagement* m_management;  // not owned
  std::unique_ptr<Adapter_Info> m_selfInfo;
  AdapterDataPackage* m_dataPackage;  // owned through m_ownPackage, or the null package
  QX_U8 m_devIndex = 0;
  QX_U8 m_handleIndex;
  std::unique_ptr<QX_LOCK> m_lock;

 protected:
  struct NullTag {};
  explicit AdapterData(NullTag);

 private:
  std::unique_ptr<AdapterDataPackage> m_ownPackage;
};

// The null adapter: an all-zero Adapter_Info, no handle, every command 13.
class AdapterDefaultData final : public AdapterData {
 public:
  AdapterDefaultData();
  bool init() override { return false; }
  QX_U8 process(const QX_U8*, void*, QX_U32, QX_U8) override;
  QX_U8 getDeviceID() override { return 255; }
  void setDeviceID(QX_U8) override {}
  bool isDefault() const override { return true; }
};

AdapterData* AdapterDefaultDataClass();
void initAdapterDefaultData();

std::unique_ptr<AdapterData> AdapterDataClass(QX_U8 handleIndex, DeviceHandleManagement* management);

// Normalisation of an adapter's information record, in place.
void inner_MapAdapterInfo(Adapter_Info& info);

}  // namespace qx

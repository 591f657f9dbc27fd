// The adapter table: adapters found by discovery, numbered 0, 1, ... in
// discovery order (virtual IDs) after the settings file's filter.
//
// Calls and rescans meet at one process-wide call gate. Every
// adapter-addressed operation enters it (CallGuard) before it looks up an
// adapter and leaves it after its last command. A rescan closes the gate and
// waits a few polls for the calls in flight; initialisation and finalisation
// close it and wait for all of them. The thread that closed the gate passes
// it, so the initialisation hooks it runs can send commands.
#pragma once

#include <qxapi/types.h>

#include <array>
#include <atomic>
#include <memory>

namespace qx {

class AdapterData;
class DeviceHandleManagement;
class QX_LOCK;
class QX_NOTIFY;

inline constexpr QX_U8 kMaxAdapters = 8;

class AdapterManagement {
 public:
  virtual ~AdapterManagement() = default;
  virtual void scan() = 0;
  virtual void removeAllAdapter() = 0;
  virtual QX_U8 getCount() = 0;
  virtual AdapterData* getAdapter(QX_U8 ID) = 0;
  virtual bool addSelfRef() = 0;
  virtual void reduceSelfRef() = 0;
  virtual bool waitRef() = 0;
  virtual void removeWaitForRescanFlag() = 0;
  virtual void addRescanCount() = 0;
  virtual QX_U16 getRescanCount() = 0;
  virtual QX_NOTIFY* getScanner() = 0;
  virtual bool isDefault() = 0;

  DeviceHandleManagement* m_management = nullptr;
  QX_NOTIFY* m_scan = nullptr;
  QX_LOCK* m_lock = nullptr;
};

// The live adapter management (one per process).
class LiveAdapterManagement final : public AdapterManagement {
 public:
  LiveAdapterManagement();
  ~LiveAdapterManagement() override;
  void scan() override;
  void removeAllAdapter() override;
  QX_U8 getCount() override;
  AdapterData* getAdapter(QX_U8 ID) override;
  bool addSelfRef() override;
  void reduceSelfRef() override;
  bool waitRef() override;
  void removeWaitForRescanFlag() override;
  void addRescanCount() override;
  QX_U16 getRescanCount() override;
  QX_NOTIFY* getScanner() override;
  bool isDefault() override { return false; }

  // Creates the rescan notifier when there is none yet.
  void init_rescan();
  // Finalisation: closes the gate and waits for every call in flight.
  void waitAllRef();

 private:
  std::unique_ptr<QX_LOCK> ownLock_;
  std::unique_ptr<QX_NOTIFY> ownScan_;
};

// The null adapter management: no adapters, everything refused with the null objects.
class DefaultAdapterManagement final : public AdapterManagement {
 public:
  DefaultAdapterManagement();
  void scan() override {}
  void removeAllAdapter() override {}
  QX_U8 getCount() override { return 0; }
  AdapterData* getAdapter(QX_U8 ID) override;
  bool addSelfRef() override { return true; }
  void reduceSelfRef() override {}
  bool waitRef() override { return true; }
  void removeWaitForRescanFlag() override {}
  void addRescanCount() override {}
  QX_U16 getRescanCount() override { return 0; }
  QX_NOTIFY* getScanner() override { return m_scan; }
  bool isDefault() override { return true; }
};

// Creates the live adapter management on the first call; the same one after that.
LiveAdapterManagement* AdapterManagementClass();
// Destroys the live adapter management (its destructor operation).
void AdapterManagement_destroy();
// The null adapter management, rebuilt on every call.
AdapterManagement* DefaultAdapterManagementClass();

// The process's current adapter management: null before the first
// initialisation, the live one while initialised, the null one after
// finalisation.
AdapterManagement* currentAdapterManagement();
void setCurrentAdapterManagement(AdapterManagement* management);
// Whether the current one is the live one, and its rescan count, without
// touching it (finalisation may be destroying it).
bool liveManagementCurrent();
QX_U16 liveRescanCount();

// Enters the call gate for the life of the object. Nested guards on one
// thread, and the thread that closed the gate, always pass.
class CallGuard {
 public:
  CallGuard();
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  bool admitted() const { return admitted_; }
  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_;
};

// The gate itself. The closing thread is the owner until it reopens it.
namespace gate {
bool enter();
void leave();
void close();         // closes and makes the calling thread the owner
void closeAndWait();  // closes, then waits without a time limit until no call is in flight
void open();          // reopens; the owner gives up its pass
bool isOpen();
bool callerPasses();    // the gate is open, or the caller owns it
bool closedByRescan();  // a rescan or finalisation holds the gate now
QX_U32 inFlight();
}  // namespace gate

}  // namespace qx

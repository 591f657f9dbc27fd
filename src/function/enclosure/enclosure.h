// SES page access: page buffers, the enclosure command object, one agent per
// enclosure (its supported pages and page cache) and the process-wide
// registry of agents per adapter.
//
// Pages travel by the adapter's own command path: each adapter gets a
// forwarding handle in the enclosure registry of device handles, at its
// adapter number, whose process() is the adapter's process() (lock
// "adalock", the adapter's node). Threads share the registry and the caches:
// the registry has a process mutex, each adapter entry a mutex that a reader
// holds from prepareCache to freeEncCache (EncAdapterLock). Lock order: any
// shared-block lock, then the adapter entry's mutex, then "adalock".
#pragma once

#include <qxapi/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qx {

class AdapterData;

// Page codes the agents read and write.
inline constexpr QX_U8 kSesSupportedPages = 0x00;
inline constexpr QX_U8 kSesConfigPage = 0x01;
inline constexpr QX_U8 kSesStatusPage = 0x02;
inline constexpr QX_U8 kSesThresholdPage = 0x05;
inline constexpr QX_U32 kSesPageSize = 1024;
inline constexpr QX_U32 kSesPageGrowth = 2048;
inline constexpr int kSesMaxRegrowths = 3;

class QXEnclosurePage {
 public:
  QXEnclosurePage(QX_U8 pageCode, QX_U32 size);
  QX_U8* getPage() { return m_page.get(); }
  // Grows the buffer by @increaseSize bytes; on failure keeps the old one and returns 4.
  QX_U8 increase(QX_U32 increaseSize);
  QX_U32 getDataLength() const { return m_size; }
  bool valid() const { return m_page != nullptr; }

 private:
  bool createPage(QX_U32 size);
  std::unique_ptr<QX_U8[]> m_page;
  QX_U8 m_pageCode;
  QX_U32 m_size;
};

// Null when memory runs out.
std::unique_ptr<QXEnclosurePage> QXEnclosurePageClass(QX_U8 pageCode, QX_U32 size);

class QXEnclosureSPECCMD {
 public:
  explicit QXEnclosureSPECCMD(QX_U8 index) : m_index(index) {}
  // RECEIVE DIAGNOSTIC RESULTS of @page's code into @page, regrown on 164.
  QX_U8 get(QX_U8 ID, QXEnclosurePage& page);
  // SEND DIAGNOSTIC of the whole of @page.
  QX_U8 set(QX_U8 ID, QXEnclosurePage& page);

 private:
  QX_U8 send(const QX_U8* cdb, QXEnclosurePage& page, QX_U8 direction);
  QX_U16 m_index;
};

std::unique_ptr<QXEnclosureSPECCMD> QXEncDriverCMD(QX_U8 index);

class QXEnclosureAgent {
 public:
  QXEnclosureAgent(std::unique_ptr<QXEnclosureSPECCMD> cmd, QX_U16 logicID);
  // The get operations hand out the page inside the agent, valid until that page is read again
  // or the cache is released.
  QX_U8 getConfigPage(QXEnclosurePage*& page);
  QX_U8 getStatusPage(QXEnclosurePage*& page);
  QX_U8 setStatusPage();
  QX_U8 getThreasholdPage(QXEnclosurePage*& page);
  QX_U8 setThreasholdPage();
  void prepareCache() { m_hasCache = true; }
  void releaseCache();
  bool isSupport(QX_U8 pageCode) const;
  QX_U16 logicID() const { return m_LogicID; }

 private:
  QX_U8 getPage(QX_U8 code, QXEnclosurePage*& page);
  std::unique_ptr<QXEnclosurePage> m_page[5];
  std::unique_ptr<QXEnclosureSPECCMD> m_CMD;
  QX_U16 m_LogicID;
  bool m_supportPage[5] = {};
  bool m_hasCache = false;
};

// Null when memory runs out.
std::unique_ptr<QXEnclosureAgent> QXEnclosureAgentClass(std::unique_ptr<QXEnclosureSPECCMD> cmd,
                                                        QX_U16 logicID);

// Registry. addAdapter and destructor run inside the lifecycle, with no call in flight.
void encFunctionManagement_addAdapter(AdapterData* adapter, QX_U8 id);
void encFunctionManagement_destructor();

// The adapter entry's mutex, held while an adapter's agents and caches are used; empty when the
// adapter has no entry.
std::unique_lock<std::mutex> encFunctionManagement_lockAdapter(QX_U8 adapterIndex);
// Under the adapter entry's lock: the enclosure's agent, created on first use; null when the
// adapter has no entry or memory runs out.
QXEnclosureAgent* encFunctionManagement_getEnc(QX_U8 adapterIndex, QX_U16 logicID);
// Under the adapter entry's lock: releaseCache on every agent of the adapter.
void encFunctionManagement_freeEncCache(QX_U8 adapterIndex);

// A configuration page and the status (or threshold) page of the same enclosure, checked once:
// every descriptor and header lies inside its page, and the elements of all headers inside the
// element page. Views are offsets into the pages.
struct SesTypeView {
  QX_U8 elementType = 0;
  QX_U8 possible = 0;  // individual elements
  QX_U8 subEncID = 0;
  size_t overall = 0;  // offset of the overall element in the element pages
  // Offset of individual element @index; only for index < possible.
  size_t element(size_t index) const { return overall + 4 * (1 + index); }
};
std::optional<std::vector<SesTypeView>> inner_ParseSesPages(QXEnclosurePage& config,
                                                            QXEnclosurePage& elements, QX_U8 elementPageCode,
                                                            QXEnclosurePage* second = nullptr,
                                                            QX_U8 secondPageCode = 0);

}  // namespace qx

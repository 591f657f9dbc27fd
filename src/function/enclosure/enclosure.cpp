/*
 * Reads and writes SES diagnostic pages of enclosures behind an adapter and parses the answers
 * into element offsets. A caller locks the adapter's entry, fetches an agent by logic ID and asks
 * it for pages; the agent's command object builds the CDB and sends it through the device handle
 * registered for that adapter. Agents are created on first use and live in the adapter's entry
 * until teardown. Page pointers handed out belong to the agent, so the caller keeps the entry's
 * lock while using them.
 */
#include "function/enclosure/enclosure.h"

#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/status.h>

#include <cstring>
#include <list>
#include <new>

#include "link/fileHandle/fileHandle.h"
#include "link/fileHandle/share/deviceHandleManagement.h"
#include "transfer/share/adapterData.h"

namespace qx {

namespace {
constexpr QX_U8 kTransportTooSmall = 164;
constexpr QX_U8 kTransportNoPage = 240;
// The largest length that fits the two CDB bytes which carry it.
constexpr QX_U32 kMaxPageSize = 65535;
// Masks for AdvancedFeatures: the first keeps an adapter out of the registry, the second only sets
// isDirect.
constexpr QX_U32 kNoEnclosureSupport = 0x100000;
constexpr QX_U32 kDirectEnclosures = 0x100;

// Carries the enclosure commands to the adapter by its own command path.
class EncForwardingHandle final : public DeviceFileHandle {
 public:
  explicit EncForwardingHandle(AdapterData* adapter) : adapter_(adapter) {}
  QX_BOOLEAN identify() override { return QX_TRUE; }
  QX_U8 process(const QX_U8* cdb, void* data, QX_U32 length, QX_U8 flow) override {
    return adapter_->process(cdb, data, length, flow);
  }

 private:
  // Borrowed, not owned: the adapter must outlive this handle.
  AdapterData* adapter_;
};

struct AgentEntry {
  std::unique_ptr<QXEnclosureAgent> agent;
  QX_U16 logicID;
};

struct AdapterEntry {
  std::mutex lock;  // held by the reader of this adapter's agents and caches
  std::list<AgentEntry> inter_efm;
  bool isDirect = false;
  QX_U8 adapterID = 0;
};

// Entries are held by pointer, so the address findAdapter returns stays the same while further
// adapters are added.
struct Registry {
  std::mutex lock;
  std::list<std::unique_ptr<AdapterEntry>> inter_efam;
};
Registry& registry() {
  static Registry* r = new Registry;  // never freed: a late thread may still look it up at exit
  return *r;
}

// The registry lock covers only the search, and the result is used after it is released. That
// holds because entries are removed solely by encFunctionManagement_destructor, which must run
// with no call in flight.
AdapterEntry* findAdapter(QX_U8 adapterIndex) {
  Registry& r = registry();
  std::lock_guard lock(r.lock);
  for (auto& e : r.inter_efam)
    if (e->adapterID == adapterIndex) return e.get();
  return nullptr;
}

// High byte first: the bytes 0x01 0x2C give 300.
QX_U16 readBig16(const QX_U8* p) { return static_cast<QX_U16>(p[0] << 8 | p[1]); }

// The page's length field, when page code and length fit the buffer.
std::optional<size_t> pageEnd(QXEnclosurePage& page, QX_U8 code) {
  const QX_U8* p = page.getPage();
  if (!p || page.getDataLength() < 8 || p[0] != code) return std::nullopt;
  // The length field does not count the first four bytes, so a field of 60 means the page ends at
  // offset 64. An end equal to the buffer size is still accepted.
  const size_t end = size_t{readBig16(p + 2)} + 4;
  if (end > page.getDataLength()) return std::nullopt;
  return end;
}
}  // namespace

// A failed allocation leaves the page without a buffer. QXEnclosurePageClass checks valid() for
// this and returns null instead of such a page.
QXEnclosurePage::QXEnclosurePage(QX_U8 pageCode, QX_U32 size) : m_pageCode(pageCode), m_size(size) {
  createPage(size);
}

bool QXEnclosurePage::createPage(QX_U32 size) {
  std::unique_ptr<QX_U8[]> buffer(new (std::nothrow) QX_U8[size]);
  if (!buffer) return false;
  std::memset(buffer.get(), 0, size);
  // Every header byte only where the buffer has it.
  if (size > 0) buffer[0] = m_pageCode;
  if (size > 1) buffer[1] = 0;
  if (size > 2) buffer[2] = static_cast<QX_U8>(size);
  if (size > 3) buffer[3] = static_cast<QX_U8>(size >> 8);
  // The members change only once the allocation has succeeded; increase relies on this to restore
  // the old state.
  m_page = std::move(buffer);
  m_size = size;
  return true;
}

// The old content is not carried over: a grown page starts zeroed with its header bytes set again.
// QXEnclosureSPECCMD::get can use it so because it reads the whole page anew after growing.
QX_U8 QXEnclosurePage::increase(QX_U32 increaseSize) {
  // The new buffer first: a failed allocation leaves the page as it was.
  std::unique_ptr<QX_U8[]> old = std::move(m_page);
  const QX_U32 oldSize = m_size;
  if (!createPage(oldSize + increaseSize)) {
    m_page = std::move(old);
    m_size = oldSize;
    return QX_STATUS_NO_MEMORY;
  }
  return QX_STATUS_SUCCESS;
}

std::unique_ptr<QXEnclosurePage> QXEnclosurePageClass(QX_U8 pageCode, QX_U32 size) {
  std::unique_ptr<QXEnclosurePage> page(new (std::nothrow) QXEnclosurePage(pageCode, size));
  if (!page || !page->valid()) return nullptr;
  return page;
}

QX_U8 QXEnclosureSPECCMD::send(const QX_U8* cdb, QXEnclosurePage& page, QX_U8 direction) {
  // The handle is looked up for each command and not kept, so the command object holds no pointer
  // into the handle registry.
  DeviceHandleManagement* handles = EDeviceHandleManagementClass();
  DeviceFileHandle* h =
      handles ? handles->getFileHandle(static_cast<QX_U8>(m_index)) : DefaultFileHandleClass();
  return h->process(cdb, page.getPage(), page.getDataLength(), direction);
}

QX_U8 QXEnclosureSPECCMD::get(QX_U8 ID, QXEnclosurePage& page) {
  // Sizes run 1024, 3072, 5120, 7168 for a page that starts at kSesPageSize. If the fourth try is
  // still too small, grown equals kSesMaxRegrowths and the read gives up.
  for (int grown = 0;; ++grown) {
    // Each try carries the size of the buffer it sends.
    QX_U8 cdb[16] = {0x1C, 0x01, page.getPage()[0]};
    const QX_U32 size = page.getDataLength();
    // The allocation length goes high byte first: 1024 is sent as 0x04 0x00.
    cdb[3] = static_cast<QX_U8>(size >> 8);
    cdb[4] = static_cast<QX_U8>(size);
    cdb[5] = ID;
    const QX_U8 status = send(cdb, page, QX_DATA_IN);
    if (status == kTransportNoPage) return QX_STATUS_START_NOT_SUPPORTED;
    if (status != kTransportTooSmall) return status;
    if (grown == kSesMaxRegrowths || size + kSesPageGrowth > kMaxPageSize) return QX_STATUS_REQUEST_TOO_LARGE;
    if (QX_U8 s = page.increase(kSesPageGrowth)) return s;
  }
}

QX_U8 QXEnclosureSPECCMD::set(QX_U8 ID, QXEnclosurePage& page) {
  const QX_U32 size = page.getDataLength();
  // A larger size would lose its upper bits in the two CDB length bytes. The length sent is that
  // of the buffer, not the one in the page's own header.
  if (size > kMaxPageSize) return QX_STATUS_REQUEST_TOO_LARGE;
  QX_U8 cdb[16] = {0x1D, 0x10, 0x00, static_cast<QX_U8>(size >> 8), static_cast<QX_U8>(size), ID};
  return send(cdb, page, QX_DATA_OUT);
}

std::unique_ptr<QXEnclosureSPECCMD> QXEncDriverCMD(QX_U8 index) {
  return std::unique_ptr<QXEnclosureSPECCMD>(new (std::nothrow) QXEnclosureSPECCMD(index));
}

QXEnclosureAgent::QXEnclosureAgent(std::unique_ptr<QXEnclosureSPECCMD> cmd, QX_U16 logicID)
    : m_CMD(std::move(cmd)), m_LogicID(logicID) {
  // Assumed until the enclosure answers: if the query below fails or returns another page, these
  // three marks stay and the pages are still tried.
  m_supportPage[kSesConfigPage - 1] = m_supportPage[kSesStatusPage - 1] =
      m_supportPage[kSesThresholdPage - 1] = true;
  std::unique_ptr<QXEnclosurePage> supported = QXEnclosurePageClass(kSesSupportedPages, kSesPageSize);
  if (!supported || !m_CMD) return;
  if (m_CMD->get(static_cast<QX_U8>(m_LogicID), *supported) != QX_STATUS_SUCCESS) return;
  const QX_U8* p = supported->getPage();
  if (p[0] != kSesSupportedPages) return;
  // Only the codes inside both the page length and the buffer count.
  const size_t end = std::min<size_t>(size_t{readBig16(p + 2)} + 4, supported->getDataLength());
  // Only a usable answer replaces the assumed marks, so a page it does not list becomes
  // unsupported.
  for (bool& mark : m_supportPage) mark = false;
  // Codes follow the 4-byte header, and code N is kept at index N - 1. With length 3 and the codes
  // 0, 1, 2, the loop covers bytes 4 to 6 and marks the configuration and status pages, but not
  // the threshold page.
  for (size_t i = 4; i < end; ++i)
    if (p[i] == kSesConfigPage || p[i] == kSesStatusPage || p[i] == kSesThresholdPage)
      m_supportPage[p[i] - 1] = true;
}

std::unique_ptr<QXEnclosureAgent> QXEnclosureAgentClass(std::unique_ptr<QXEnclosureSPECCMD> cmd,
                                                        QX_U16 logicID) {
  if (!cmd) return nullptr;
  return std::unique_ptr<QXEnclosureAgent>(new (std::nothrow) QXEnclosureAgent(std::move(cmd), logicID));
}

// The range check comes first because code 0 would index before the array. Codes 3 and 4 pass it
// but are never marked, so they come out as unsupported.
bool QXEnclosureAgent::isSupport(QX_U8 pageCode) const {
  return pageCode >= 1 && pageCode <= 5 && m_supportPage[pageCode - 1];
}

QX_U8 QXEnclosureAgent::getPage(QX_U8 code, QXEnclosurePage*& page) {
  page = nullptr;
  if (!isSupport(code)) return QX_STATUS_NOT_SUPPORTED;
  std::unique_ptr<QXEnclosurePage>& held = m_page[code - 1];
  // A held page is reused only between prepareCache and releaseCache. Otherwise each call reads
  // afresh and frees the previous buffer, so an earlier pointer to the same page becomes invalid.
  if (!(m_hasCache && held)) {
    held.reset();
    held = QXEnclosurePageClass(code, kSesPageSize);
    if (!held) return QX_STATUS_NO_MEMORY;
    if (QX_U8 status = m_CMD->get(static_cast<QX_U8>(m_LogicID), *held)) {
      held.reset();  // a failed read leaves nothing a later cached get could hand out
      return status;
    }
  }
  page = held.get();
  return QX_STATUS_SUCCESS;
}

QX_U8 QXEnclosureAgent::getConfigPage(QXEnclosurePage*& page) { return getPage(kSesConfigPage, page); }
QX_U8 QXEnclosureAgent::getStatusPage(QXEnclosurePage*& page) { return getPage(kSesStatusPage, page); }
QX_U8 QXEnclosureAgent::getThreasholdPage(QXEnclosurePage*& page) { return getPage(kSesThresholdPage, page); }

// Sends back the page held from an earlier getStatusPage, including what the caller changed in it
// through the pointer. Without a held page there is nothing to send, and the result is
// QX_STATUS_NOT_SUPPORTED.
QX_U8 QXEnclosureAgent::setStatusPage() {
  QXEnclosurePage* held = m_page[kSesStatusPage - 1].get();
  if (!isSupport(kSesStatusPage) || !held) return QX_STATUS_NOT_SUPPORTED;
  held->getPage()[0] = kSesStatusPage;
  // Byte 1 holds the summary bits of the status page; as a control page it would request them.
  held->getPage()[1] = 0;
  return m_CMD->set(static_cast<QX_U8>(m_LogicID), *held);
}

// Needs a page held from getThreasholdPage, as setStatusPage does for its own. The other bits of
// byte 1 are kept as they were read.
QX_U8 QXEnclosureAgent::setThreasholdPage() {
  QXEnclosurePage* held = m_page[kSesThresholdPage - 1].get();
  if (!isSupport(kSesThresholdPage) || !held) return QX_STATUS_NOT_SUPPORTED;
  held->getPage()[1] |= 0x10;
  return m_CMD->set(static_cast<QX_U8>(m_LogicID), *held);
}

// Pointers handed out earlier become invalid here, and the set operations are refused until their
// page has been read again.
void QXEnclosureAgent::releaseCache() {
  m_hasCache = false;
  for (auto& p : m_page) p.reset();
}

void encFunctionManagement_addAdapter(AdapterData* adapter, QX_U8 id) {
  // The handle goes in for every adapter, so slot index = adapter number.
  if (DeviceHandleManagement* handles = EDeviceHandleManagementClass())
    handles->registerFileHandle(
        std::unique_ptr<DeviceFileHandle>(new (std::nothrow) EncForwardingHandle(adapter)));
  Adapter_Info info;
  std::memcpy(&info, adapter->m_selfInfo.get(), sizeof info);
  // Without an entry, encFunctionManagement_lockAdapter returns an empty lock and
  // encFunctionManagement_getEnc null for this adapter.
  if (info.AdvancedFeatures & kNoEnclosureSupport) return;
  std::unique_ptr<AdapterEntry> entry(new (std::nothrow) AdapterEntry);
  if (!entry) return;
  entry->isDirect = info.AdvancedFeatures & kDirectEnclosures;
  entry->adapterID = id;
  Registry& r = registry();
  std::lock_guard lock(r.lock);
  r.inter_efam.push_back(std::move(entry));
}

void encFunctionManagement_destructor() {
  Registry& r = registry();
  {
    // The scope ends the registry lock before the device handles are destroyed, so the two are
    // never held together. The agents are gone by then.
    std::lock_guard lock(r.lock);
    r.inter_efam.clear();
  }
  EDeviceHandleManagement_destroy();
}

// The registry lock is already released when this waits for the entry's mutex, so a long read on
// one adapter does not hold up lookups for others.
std::unique_lock<std::mutex> encFunctionManagement_lockAdapter(QX_U8 adapterIndex) {
  AdapterEntry* e = findAdapter(adapterIndex);
  return e ? std::unique_lock<std::mutex>(e->lock) : std::unique_lock<std::mutex>();
}

QXEnclosureAgent* encFunctionManagement_getEnc(QX_U8 adapterIndex, QX_U16 logicID) {
  AdapterEntry* e = findAdapter(adapterIndex);
  if (!e) return nullptr;
  for (AgentEntry& a : e->inter_efm)
    if (a.logicID == logicID) return a.agent.get();
  // Creating an agent sends a command to the enclosure to learn its supported pages, so the first
  // call for a logic ID can take longer. A failed creation is not stored, and the next call tries
  // again.
  std::unique_ptr<QXEnclosureAgent> agent = QXEnclosureAgentClass(QXEncDriverCMD(adapterIndex), logicID);
  if (!agent) return nullptr;
  e->inter_efm.push_back(AgentEntry{std::move(agent), logicID});
  return e->inter_efm.back().agent.get();
}

// The agents themselves stay, with their supported-page marks; only cached pages go and caching
// ends.
void encFunctionManagement_freeEncCache(QX_U8 adapterIndex) {
  AdapterEntry* e = findAdapter(adapterIndex);
  if (!e) return;
  for (AgentEntry& a : e->inter_efm) a.agent->releaseCache();
}

// Walks the configuration page and computes where each type's elements lie in the element page.
// Any inconsistency gives nullopt, while a page with no type headers gives an empty vector.
std::optional<std::vector<SesTypeView>> inner_ParseSesPages(QXEnclosurePage& config,
                                                            QXEnclosurePage& elements, QX_U8 elementPageCode,
                                                            QXEnclosurePage* second, QX_U8 secondPageCode) {
  const auto configEnd = pageEnd(config, kSesConfigPage);
  const auto elementsEnd = pageEnd(elements, elementPageCode);
  if (!configEnd || !elementsEnd) return std::nullopt;
  std::optional<size_t> secondEnd;
  // A second page is optional, but one that is passed and malformed fails the whole parse.
  if (second && !(secondEnd = pageEnd(*second, secondPageCode))) return std::nullopt;
  const QX_U8* c = config.getPage();
  // The enclosure descriptors: the primary one and one per secondary subenclosure.
  size_t at = 8;
  for (size_t d = 0; d < size_t{c[1]} + 1; ++d) {
    // Checked before the descriptor's length byte at offset 3 is read. With c[1] = 1 and two
    // length bytes of 36, at moves from 8 to 48 and then to 88, where the type headers begin.
    if (at + 4 > *configEnd) return std::nullopt;
    at += 4 + size_t{c[at + 3]};
  }
  // The header count is in byte 10, so the page must reach at least 11 bytes.
  if (at > *configEnd || *configEnd < 11) return std::nullopt;
  const size_t headers = c[10];
  if (at + 4 * headers > *configEnd) return std::nullopt;
  std::vector<SesTypeView> types;
  types.reserve(headers);
  size_t element = 8;
  for (size_t h = 0; h < headers; ++h, at += 4) {
    SesTypeView t;
    t.elementType = c[at];
    t.possible = c[at + 1];
    t.subEncID = c[at + 2];
    t.overall = element;
    // Each type takes one overall element plus its individual ones, 4 bytes each. With 2 possible
    // elements the first type has its overall element at 8 and the others at 12 and 16, and the
    // next type starts at 20.
    element += 4 * (1 + size_t{t.possible});
    types.push_back(t);
  }
  // Offsets only grow, so testing the final end covers the elements of all types. The second page
  // is held to the same layout.
  if (element > *elementsEnd || (secondEnd && element > *secondEnd)) return std::nullopt;
  return types;
}

}  // namespace qx

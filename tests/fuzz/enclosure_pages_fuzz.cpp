// The enclosure pages through the enclosure family, as an adapter's
// enclosures answer them: the supported-pages page, the configuration,
// status and threshold pages read by each enclosure's agent (regrown on 164,
// absent on 240), their parser, the element and threshold decoders, the
// locate LED change and the disk list's LED read.
//
// Input: op (u8: 0 element states of the enclosures, 1 their thresholds,
// 2 locate LED of disk 5, 3 the disk list with disk 5), a read byte for each
// of the configuration, status and threshold pages (bits 0-2: how often the
// read answers 164 before the buffer is large enough, 4 and more: always;
// bit 3: the page is absent, 240; bit 4: the read fails with status 0x44),
// a byte for the supported-pages page (bit 0: its read fails) and one of
// enclosures (bits 0-1: 1-4 enclosures; bit 2: all of them, else the first
// by ID; bit 3: the locate LED on), their IDs (u8 each), SesDeviceType and
// ElementIdx of disk 5, then the configuration, status and threshold pages
// and the supported-pages page, each a text (u16 length + bytes) laid over
// the agent's buffer; an empty supported-pages page lists 0, 1, 2 and 5.
// Checks: the parse the agents use is sound (every view inside the page
// length and the buffers of both element pages), and against the pages:
// the status and every element record of the element calls (types, status
// codes 1-7, the union fields of each type, the caller's other bits kept,
// at most 255), the page the locate call sends back (SELECT and RQST IDENT
// at the slot, nothing else changed), and the LED the disk list reports.
#include <qxapi/enc.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "function/enclosure/enclosure.h"
#include "support/scripted_machine.h"
#include "transfer/share/adapterManagement.h"

namespace {

using qx::QXEnclosurePage;
using qx::SesTypeView;
using qxtest::fuzz::ScriptedMachine;

constexpr QX_U16 kDisk = 5;
constexpr QX_U8 kLedBefore = 0x0A;  // the adapter's LED byte: bits 1 and 2 go, bit 3 stays
constexpr QX_U8 kReadFailure = 0x44;
constexpr QX_U8 kPattern = 0x5A;  // the caller's array before the call
constexpr size_t kRecord = 16;

struct PageRead {
  unsigned grow = 0;  // 164 answers before the buffer is large enough; 4 and more: always
  bool absent = false, fails = false;
  std::string bytes;
};

PageRead readByte(uint8_t b) { return PageRead{b & 7u, (b & 8) != 0, (b & 0x10) != 0, {}}; }

// The status the agent's read of @r ends with, and the page it leaves.
QX_U8 outcome(const PageRead& r, QX_U8 code, std::unique_ptr<QXEnclosurePage>& page) {
  if (r.absent) return QX_STATUS_START_NOT_SUPPORTED;
  if (r.fails) return kReadFailure;
  if (r.grow > qx::kSesMaxRegrowths) return QX_STATUS_REQUEST_TOO_LARGE;
  page = qx::QXEnclosurePageClass(code, qx::kSesPageSize + r.grow * qx::kSesPageGrowth);
  QX_FUZZ_CHECK(page != nullptr);
  std::memset(page->getPage(), 0, page->getDataLength());
  std::memcpy(page->getPage(), r.bytes.data(), std::min<size_t>(r.bytes.size(), page->getDataLength()));
  return QX_STATUS_SUCCESS;
}

// Where a page's data ends for a walker: inside its length field and its buffer.
size_t end(QXEnclosurePage& p) {
  const uint8_t* b = p.getPage();
  if (p.getDataLength() < 4) return 0;
  return std::min<size_t>(size_t{b[2]} << 8 | b[3], p.getDataLength() - 4) + 4;
}

void checkViews(const std::vector<SesTypeView>& types, QXEnclosurePage& page) {
  const size_t limit = end(page);
  size_t summed = 8;
  for (const SesTypeView& t : types) {
    QX_FUZZ_CHECK(t.overall == summed);
    summed += 4 * (1 + size_t{t.possible});
    QX_FUZZ_CHECK(t.overall + 4 <= limit);
    if (t.possible > 0) QX_FUZZ_CHECK(t.element(t.possible - 1) + 4 <= limit);
  }
  QX_FUZZ_CHECK(summed <= limit);
}

bool bit(uint8_t b, int n) { return (b >> n) & 1; }
void setBit(uint8_t& b, int n, bool v) { b = static_cast<uint8_t>(v ? b | (1u << n) : b & ~(1u << n)); }

bool reported(uint8_t type) {
  static const std::set<uint8_t> kTypes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0C, 0x12, 0x17};
  return kTypes.count(type) != 0;
}

// The union bytes of an element's state as the enclosure family documents them.
void decodeStatus(uint8_t type, const uint8_t* e, uint8_t* u) {
  const uint8_t e1 = e[1], e2 = e[2], e3 = e[3];
  switch (type) {
    case 0x01:
      u[0] = e1;
      setBit(u[1], 1, bit(e2, 1));
      break;
    case 0x02:
      setBit(u[0], 0, bit(e2, 3));
      setBit(u[0], 1, bit(e2, 2));
      setBit(u[0], 2, bit(e2, 1));
      setBit(u[0], 3, bit(e3, 7));
      setBit(u[0], 4, bit(e3, 2));
      break;
    case 0x03: {
      const unsigned speed = ((e1 & 7u) * 256 + e2) * 10;
      u[0] = static_cast<uint8_t>(speed);
      u[1] = static_cast<uint8_t>(speed >> 8);
      u[2] = e3 & 7;
      break;
    }
    case 0x04:
      u[0] = e2;
      setBit(u[1], 0, bit(e3, 3));
      setBit(u[1], 1, bit(e3, 2));
      setBit(u[1], 2, bit(e3, 1));
      setBit(u[1], 3, bit(e3, 0));
      break;
    case 0x05:
      u[0] = bit(e3, 0);
      break;
    case 0x06:
      setBit(u[0], 0, bit(e3, 6));
      setBit(u[0], 1, bit(e3, 4));
      break;
    case 0x0C:
      u[0] = e2;
      u[1] = e3;
      u[2] = e1 & 3;
      break;
    case 0x12:
      u[0] = e3;
      u[1] = e2;
      setBit(u[2], 0, bit(e1, 3));
      setBit(u[2], 1, bit(e1, 2));
      setBit(u[2], 2, bit(e1, 1));
      setBit(u[2], 3, bit(e1, 0));
      break;
    case 0x17:
      setBit(u[0], 7, bit(e1, 7));
      setBit(u[0], 5, bit(e1, 5));
      setBit(u[1], 1, bit(e2, 1));
      break;
  }
}

struct Enclosure {
  PageRead supported, config, status, threshold;
  std::vector<uint8_t> ids;
};

// What one enclosure gives the element calls: the step's status and its records.
QX_U8 elements(const Enclosure& enc, QX_U16 id, bool thresholds, std::vector<std::vector<uint8_t>>& records) {
  std::set<QX_U8> supported = {1, 2, 5};
  if (!enc.supported.fails) {
    std::string p = enc.supported.bytes.empty() ? std::string("\x00\x00\x00\x04\x00\x01\x02\x05", 8)
                                                : enc.supported.bytes.substr(0, qx::kSesPageSize);
    p.resize(qx::kSesPageSize, '\0');
    if (p[0] == 0) {
      supported.clear();
      const size_t last = std::min<size_t>((size_t{uint8_t(p[2])} << 8 | uint8_t(p[3])) + 4, p.size());
      for (size_t i = 4; i < last; ++i)
        if (p[i] == 1 || p[i] == 2 || p[i] == 5) supported.insert(static_cast<QX_U8>(p[i]));
    }
  }
  std::unique_ptr<QXEnclosurePage> config, status, threshold;
  if (!supported.count(1)) return QX_STATUS_NOT_SUPPORTED;
  if (QX_U8 s = outcome(enc.config, 1, config)) return s;
  if (!supported.count(2)) return QX_STATUS_NOT_SUPPORTED;
  if (QX_U8 s = outcome(enc.status, 2, status)) return s;
  if (thresholds) {
    if (!supported.count(5)) return QX_STATUS_NOT_SUPPORTED;
    if (QX_U8 s = outcome(enc.threshold, 5, threshold)) return s;
  }
  const auto types = qx::inner_ParseSesPages(*config, *status, 2, threshold.get(), thresholds ? 5 : 0);
  if (!types) return QX_STATUS_FAILURE;
  checkViews(*types, *status);
  if (threshold) checkViews(*types, *threshold);
  for (const SesTypeView& t : *types) {
    if (thresholds ? t.elementType != 0x04 && t.elementType != 0x12 : !reported(t.elementType)) continue;
    for (size_t i = 0; i < t.possible; ++i) {
      const uint8_t* e = status->getPage() + t.element(i);
      const uint8_t code = e[0] & 0x0F;
      if (code < 1 || code > 7) continue;
      std::vector<uint8_t> r(kRecord, kPattern);
      r[0] = static_cast<uint8_t>(id);
      r[1] = static_cast<uint8_t>(id >> 8);
      r[2] = t.subEncID;
      r[3] = 0;
      r[4] = t.elementType;
      r[5] = code;
      r[6] = static_cast<uint8_t>(i);
      if (thresholds) {
        const uint8_t* l = threshold->getPage() + t.element(i);
        r[7] = l[0];
        r[8] = l[1];
        r[9] = l[3];
        r[10] = l[2];
      } else {
        decodeStatus(t.elementType, e, r.data() + 8);
      }
      records.push_back(r);
    }
  }
  return QX_STATUS_SUCCESS;
}

HD_Info diskRecord(QX_U16 enclosure, uint8_t sesType, uint8_t index) {
  HD_Info d;
  std::memset(&d, 0, sizeof d);
  d.Link.Parent.DevType = 3;
  d.Link.Self.DevID = kDisk;
  d.Link.Self.DevType = 1;
  d.Link.Self.EnclosureID = enclosure;
  d.ConnectionType = QX_CONN_EXPANDER;
  d.BlockSize = 512;
  d.SesDeviceType = sesType;
  d.ElementIdx = index;
  d.LocateLEDStatus = kLedBefore;
  return d;
}

// Answers a paged list command with @records of @size bytes, as many as the request has room for.
QX_U8 answerList(qxsim::Command& c, const std::vector<std::vector<uint8_t>>& records, size_t size) {
  RequestHeader h;
  QX_FUZZ_CHECK(c.length >= sizeof h);
  std::memcpy(&h, c.data, sizeof h);
  const size_t room = std::min<size_t>(h.numRequested, (c.length - sizeof h) / size);
  const size_t n = std::min(room, records.size());
  for (size_t i = 0; i < n; ++i) std::memcpy(c.data + sizeof h + i * size, records[i].data(), size);
  h.numReturned = static_cast<QX_U16>(n);
  h.nextStartingIndex = QX_NO_MORE_ENTRIES;
  std::memcpy(c.data, &h, sizeof h);
  return 0;
}

std::vector<uint8_t> bytesOf(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedMachine& m = ScriptedMachine::instance();
  qxtest::fuzz::Reader in(data, size);
  const unsigned op = in.u8() % 4;
  Enclosure enc;
  enc.config = readByte(in.u8());
  enc.status = readByte(in.u8());
  enc.threshold = readByte(in.u8());
  enc.supported.fails = in.u8() & 1;
  const uint8_t shape = in.u8();
  const size_t count = 1 + (shape & 3);
  const bool all = shape & 4;
  const bool ledOn = shape & 8;
  for (size_t i = 0; i < count; ++i) enc.ids.push_back(in.u8());
  const uint8_t sesType = in.u8();
  const uint8_t index = in.u8();
  enc.config.bytes = in.text();
  enc.status.bytes = in.text();
  enc.threshold.bytes = in.text();
  enc.supported.bytes = in.text();

  // Every input starts with agents that know nothing: the registry as initialisation leaves it.
  const QX_U8 adapterId = m.pagedAdapter();
  qx::encFunctionManagement_destructor();
  for (QX_U8 id = 0; id < qx::currentAdapterManagement()->getCount(); ++id)
    qx::encFunctionManagement_addAdapter(qx::currentAdapterManagement()->getAdapter(id), id);

  auto script = m.script(in);
  std::vector<std::vector<uint8_t>> controlPages;
  script.answer(0x1C, 0x01, [&](size_t, qxsim::Command& c) -> uint8_t {
    const PageRead* r = c.cdb[2] == 0   ? &enc.supported
                        : c.cdb[2] == 1 ? &enc.config
                        : c.cdb[2] == 2 ? &enc.status
                        : c.cdb[2] == 5 ? &enc.threshold
                                        : nullptr;
    QX_FUZZ_CHECK(r != nullptr);
    QX_FUZZ_CHECK((uint32_t{c.cdb[3]} << 8 | c.cdb[4]) == c.length);
    if (c.cdb[2] == 0) {
      if (r->fails) return kReadFailure;
      const std::string p = r->bytes.empty() ? std::string("\x00\x00\x00\x04\x00\x01\x02\x05", 8) : r->bytes;
      std::memcpy(c.data, p.data(), std::min<size_t>(p.size(), c.length));
      return 0;
    }
    if (r->absent) return 240;
    if (r->fails) return kReadFailure;
    if (r->grow > qx::kSesMaxRegrowths || c.length < qx::kSesPageSize + r->grow * qx::kSesPageGrowth)
      return 164;
    std::memcpy(c.data, r->bytes.data(), std::min<size_t>(r->bytes.size(), c.length));
    return 0;
  });
  script.answer(0x1D, 0x10, [&](size_t, qxsim::Command& c) -> uint8_t {
    QX_FUZZ_CHECK((uint32_t{c.cdb[3]} << 8 | c.cdb[4]) == c.length);
    controlPages.emplace_back(c.data, c.data + c.length);
    return 0;
  });
  script.answer(QX_CDB_PD, 0x06, [&](size_t, qxsim::Command& c) -> uint8_t {
    RequestHeader h;
    std::memcpy(&h, c.data, sizeof h);
    std::vector<std::vector<uint8_t>> list;
    for (size_t i = 0; i < (h.requestType == QX_REQUEST_BY_ID ? 1 : enc.ids.size()); ++i) {
      Enclosure_Info e;
      std::memset(&e, 0, sizeof e);
      e.Link.Self.DevID = h.requestType == QX_REQUEST_BY_ID ? h.startingIndexOrId : enc.ids[i];
      list.push_back(bytesOf(&e, sizeof e));
    }
    return answerList(c, list, sizeof(Enclosure_Info));
  });
  const HD_Info disk = diskRecord(enc.ids[0], sesType, index);
  const auto diskList = [&](size_t, qxsim::Command& c) -> uint8_t {
    return answerList(c, {bytesOf(&disk, sizeof disk)}, sizeof disk);
  };
  script.answer(QX_CDB_PD, 0x00, diskList);
  script.answer(QX_CDB_PD, 0x09, diskList);

  // What the pages give: the status page's slot of the disk, when there is one.
  std::unique_ptr<QXEnclosurePage> config, status;
  std::vector<std::vector<uint8_t>> unused;
  const QX_U8 pagesStatus = elements(enc, enc.ids[0], false, unused);
  std::optional<std::vector<SesTypeView>> led;
  if (pagesStatus == QX_STATUS_SUCCESS || pagesStatus == QX_STATUS_FAILURE) {
    QX_FUZZ_CHECK(outcome(enc.config, 1, config) == 0 && outcome(enc.status, 2, status) == 0);
    led = qx::inner_ParseSesPages(*config, *status, 2);
  }
  const SesTypeView* slotType = nullptr;
  if (led)
    for (const SesTypeView& t : *led)
      if (t.elementType == sesType) {
        slotType = &t;
        break;
      }
  const bool hasSlot = slotType && index < slotType->possible;

  if (op <= 1) {
    const bool thresholds = op == 1;
    std::vector<uint8_t> out(QX_ENC_MAX_ELEMENTS * kRecord, kPattern);
    QX_U8 got = 0;
    // An enclosure ID of 0xFF names them all.
    const bool every = all || enc.ids[0] == QX_ENC_ALL;
    const QX_U16 encId = every ? QX_ENC_ALL : enc.ids[0];
    const QX_U8 s = thresholds
                        ? QX_ENC_GetElementConfig(adapterId, encId,
                                                  reinterpret_cast<PEncElement_Config>(out.data()), &got)
                        : QX_ENC_GetElementInfo(adapterId, encId,
                                                reinterpret_cast<PEncElementType_Info>(out.data()), &got);
    std::vector<std::vector<uint8_t>> want;
    QX_U8 wantStatus = QX_STATUS_SUCCESS;
    const std::vector<uint8_t> ids = every ? enc.ids : std::vector<uint8_t>{enc.ids[0]};
    for (uint8_t id : ids) {
      std::vector<std::vector<uint8_t>> records;
      const QX_U8 st = elements(enc, id, thresholds, records);
      if (st == QX_STATUS_FAILURE) {
        wantStatus = st;
        break;
      }
      for (auto& r : records)
        if (want.size() < QX_ENC_MAX_ELEMENTS) want.push_back(r);
      if (st != QX_STATUS_SUCCESS) {
        wantStatus = st;
        break;
      }
      if (want.size() >= QX_ENC_MAX_ELEMENTS) break;
    }
    QX_FUZZ_CHECK(s == wantStatus);
    QX_FUZZ_CHECK(got == want.size());
    for (size_t i = 0; i < want.size(); ++i)
      QX_FUZZ_CHECK(std::memcmp(out.data() + i * kRecord, want[i].data(), kRecord) == 0);
    for (size_t i = want.size() * kRecord; i < out.size(); ++i) QX_FUZZ_CHECK(out[i] == kPattern);
  } else if (op == 2) {
    const QX_U8 s = QX_LocateArrayDevice(adapterId, 0, kDisk, ledOn ? 1 : 0);
    if (enc.ids[0] == 0xFF) {
      QX_FUZZ_CHECK(s == QX_STATUS_SUCCESS && controlPages.empty());
    } else if (pagesStatus != QX_STATUS_SUCCESS && pagesStatus != QX_STATUS_FAILURE) {
      QX_FUZZ_CHECK(s == pagesStatus && controlPages.empty());
    } else if (!led || (slotType && !hasSlot)) {
      QX_FUZZ_CHECK(s == QX_STATUS_FAILURE && controlPages.empty());
    } else {
      QX_FUZZ_CHECK(s == QX_STATUS_SUCCESS && controlPages.size() == 1);
      std::vector<uint8_t> want(status->getPage(), status->getPage() + status->getDataLength());
      want[0] = 2;
      want[1] = 0;
      if (hasSlot) {
        uint8_t* e = want.data() + slotType->element(index);
        e[0] |= 0x80;
        setBit(e[2], 1, ledOn);
      }
      QX_FUZZ_CHECK(controlPages[0] == want);
    }
  } else {
    std::vector<uint8_t> request(sizeof(RequestHeader) + 2 * sizeof(HD_Info), 0);
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.numRequested = 2;
    std::memcpy(request.data(), &h, sizeof h);
    QX_FUZZ_CHECK(QX_PD_GetHDInfo(adapterId, reinterpret_cast<PInfo_Request>(request.data())) == 0);
    std::memcpy(&h, request.data(), sizeof h);
    QX_FUZZ_CHECK(h.numReturned == 1);
    HD_Info d;
    std::memcpy(&d, request.data() + sizeof h, sizeof d);
    const uint8_t want = enc.ids[0] != 0xFF && hasSlot
                             ? (status->getPage()[slotType->element(index) + 2] >> 1) & 1
                             : kLedBefore & 0xF9;
    QX_FUZZ_CHECK(d.LocateLEDStatus == want);
  }
  return 0;
}

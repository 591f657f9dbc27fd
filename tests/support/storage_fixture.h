// Tests of the disk, block and VD families: an emulated adapter whose
// storage model a test fills before the library starts, and list requests
// read back as records.
#pragma once

#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <qxsim/storage.h>

#include "support/library_fixture.h"

namespace qxtest {

// The answer of one list request: status, header and the numReturned records.
template <typename Record>
struct Listed {
  QX_U8 status = 0xEE;
  RequestHeader header{};
  std::vector<Record> records;
};

using ListFn = QX_U8 (*)(QX_U8, Info_Request*);

// Sends @fn a request with room for @room records; the buffer's slots start as @fill bytes.
template <typename Record>
Listed<Record> listOnce(ListFn fn, QX_U8 adapter, QX_U16 room, QX_U8 type = QX_REQUEST_LIST, QX_U16 start = 0,
                        QX_U8 fill = 0) {
  std::vector<QX_U8> buf(sizeof(RequestHeader) + sizeof(Record) * size_t{room}, fill);
  RequestHeader h{};
  h.requestType = type;
  h.startingIndexOrId = start;
  h.numRequested = room;
  std::memcpy(buf.data(), &h, sizeof h);
  Listed<Record> out;
  out.status = fn(adapter, reinterpret_cast<Info_Request*>(buf.data()));
  std::memcpy(&out.header, buf.data(), sizeof out.header);
  const QX_U16 n = out.header.numReturned;
  for (QX_U16 i = 0; i < n && i < room; ++i) {
    Record r;
    std::memcpy(&r, buf.data() + sizeof(RequestHeader) + i * sizeof(Record), sizeof r);
    out.records.push_back(r);
  }
  return out;
}

// Walks a whole list page by page with room for @page records each time.
template <typename Record>
Listed<Record> listAll(ListFn fn, QX_U8 adapter, QX_U16 page, size_t* requests = nullptr) {
  Listed<Record> all;
  QX_U16 start = 0;
  size_t sent = 0;
  for (;;) {
    Listed<Record> one = listOnce<Record>(fn, adapter, page, QX_REQUEST_LIST, start);
    ++sent;
    all.status = one.status;
    all.header = one.header;
    if (one.status != 0) break;
    all.records.insert(all.records.end(), one.records.begin(), one.records.end());
    if (one.header.nextStartingIndex == QX_NO_MORE_ENTRIES || sent > 10000) break;
    start = one.header.nextStartingIndex;
  }
  if (requests) *requests = sent;
  return all;
}

inline unsigned long long u64(const QX_U64& v) {
  return static_cast<unsigned long long>(v.high) << 32 | v.low;
}

inline std::string text(const QX_U8* field, size_t size) {
  return std::string(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), size));
}

class StorageTest : public LibraryTest {
 protected:
  // The adapter under test; fill a.storage() before start().
  qxsim::Adapter& add(qxsim::AdapterDescription d = {}) {
    adapter_ = &m.addAdapter(qxsim::NodeKind::Character, d);
    return *adapter_;
  }
  qxsim::Adapter& a() { return *adapter_; }
  qxsim::Storage& storage() { return adapter_->storage(); }
  void start() {
    ASSERT_EQ(QX_API_Initialize(), 0);
    adapter_->clearCommandLog();
  }
  // A plain disk of @sectors sectors of @sectorSize bytes.
  static qxsim::Disk disk(QX_U16 id, unsigned long long sectors, QX_U32 sectorSize = 512) {
    qxsim::Disk d;
    d.id = id;
    d.sectors = sectors;
    d.sectorSize = sectorSize;
    return d;
  }
  // The commands (group, sub) of the log, in order.
  std::vector<std::pair<QX_U8, QX_U8>> commands() const {
    std::vector<std::pair<QX_U8, QX_U8>> out;
    for (const auto& c : adapter_->commandLog()) out.emplace_back(c.cdb[0], c.cdb[1]);
    return out;
  }

 private:
  qxsim::Adapter* adapter_ = nullptr;
};

// A firmware answer that claims @claimed records and sets nothing else.
inline qxsim::Handler claimingHandler(QX_U16 claimed,
                                      std::function<void(QX_U8* entries, QX_U16 room)> fill = {},
                                      size_t recordSize = 1) {
  return [=](qxsim::Adapter&, qxsim::Command& c) -> uint8_t {
    RequestHeader h;
    std::memcpy(&h, c.data, sizeof h);
    const auto room = static_cast<QX_U16>((c.length - sizeof h) / recordSize);
    if (fill) fill(c.data + sizeof h, room);
    h.numReturned = claimed;
    h.nextStartingIndex = QX_NO_MORE_ENTRIES;
    std::memcpy(c.data, &h, sizeof h);
    return 0;
  };
}

}  // namespace qxtest

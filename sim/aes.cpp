// F7 and F3 0D: the AES ports, key entries and links. A disk's encryption
// state (HD_CONFIG.crypto: bit 0 encrypted, bit 1 its key at hand) must agree
// with its port; a port change that leaves it wrong takes the disk offline
// and, for a VD member, fails it out of its VDs.
#include <qxapi/adapter.h>
#include <qxapi/aes.h>
#include <qxapi/driver.h>

#include <algorithm>
#include <cstring>

#include <string.h>

#include "qxsim/aes_state.h"
#include "qxsim/directions.h"
#include "qxsim/families.h"
#include "qxsim/raid_engine.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
constexpr uint8_t kNoEntry = 0xFF;
constexpr uint8_t kAnyFreeEntry = 0xFF;
constexpr uint8_t kEncrypted = 0x01;
constexpr uint8_t kKeyAtHand = 0x02;
constexpr uint8_t kMaxKeyLength = QX_AES_KEY_SIZE;

template <typename Record>
Record recordOf(const Command& c) {
  Record r{};
  std::memcpy(&r, c.data, sizeof r);
  return r;
}

// Secrets never stay in the working copy longer than the command.
struct Wipe {
  Command& c;
  ~Wipe() { explicit_bzero(c.data, c.length); }
};

template <size_t N>
bool same(const std::array<uint8_t, 32>& stored, const QX_U8 (&given)[N]) {
  static_assert(N == 32);
  return std::memcmp(stored.data(), given, N) == 0;
}

std::vector<uint16_t> positions(size_t n) {
  std::vector<uint16_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint16_t>(i);
  return ids;
}

// The entry a command names, if it holds a key.
AesEntry* usedEntry(AesState& s, uint8_t id) {
  if (id >= s.entries.size() || !s.entries[id].used) return nullptr;
  return &s.entries[id];
}

// Why a disk with @crypto cannot stay online on @port; 0 when it can.
uint8_t conflict(const AesPort& port, uint8_t crypto) {
  const bool encrypted = crypto & kEncrypted;
  if (port.enabled && !encrypted) return kOfflinePlainOnAesPort;
  if (!port.enabled && encrypted) return kOfflineCryptoOnPlainPort;
  if (port.enabled && !port.entry) return kOfflineCipherMismatch;
  return 0;
}

// After a change of port @p: every online disk on it that no longer agrees goes offline, a VD member
// failing out of its VDs, in one change of the model.
void reconcile(Adapter& a, uint8_t p) {
  const AesPort port = a.firmware().aes.ports[p];
  Storage& storage = a.storage();
  const Storage::View view = storage.view();
  std::vector<std::pair<uint16_t, uint8_t>> down;
  for (uint16_t id : view.diskIds()) {
    const Disk* d = view.disk(id);
    if (!d->present || !d->online || d->link.parentPhys.empty() || d->link.parentPhys[0] != p) continue;
    if (view.roleOf(id) == DiskRole::Failed) continue;
    if (uint8_t cause = conflict(port, d->crypto)) down.emplace_back(id, cause);
  }
  if (down.empty()) return;
  storage.batch([&] {
    for (const auto& entry : down) {
      // Named, not bound: the lambda below captures them.
      const uint16_t id = entry.first;
      const uint8_t cause = entry.second;
      const bool member = !view.blocksOf(id).empty();
      storage.updateDisk(id, [&](Disk& d) {
        d.online = false;
        d.offlineCause = cause;
      });
      if (member) failDisk(storage, id);
    }
  });
}

// F7 00: per port its switch and linked entry (0xFF: none), per entry 1 when it holds a key.
uint8_t entryInfo(Adapter& a, Command& c) {
  if (c.length < sizeof(aes_entry_info)) return kStatusInvalidRequest;
  const AesState& s = a.firmware().aes;
  aes_entry_info info{};
  std::memset(info.aes_port, kNoEntry, sizeof info.aes_port);
  for (size_t i = 0; i < QX_AES_PORTS_IN_INFO && i < s.ports.size(); ++i) {
    info.aes_port[i][0] = s.ports[i].enabled ? 1 : 0;
    info.aes_port[i][1] = s.ports[i].entry.value_or(kNoEntry);
  }
  for (size_t i = 0; i < QX_AES_ENTRIES_IN_INFO && i < s.entries.size(); ++i)
    info.entry[i] = s.entries[i].used ? 1 : 0;
  std::memcpy(c.data, &info, sizeof info);
  return kStatusSuccess;
}

// F7 01: the entry's authentication must match.
uint8_t setLink(Adapter& a, Command& c) {
  Wipe wipe{c};
  if (c.length < sizeof(entry_link)) return kStatusInvalidRequest;
  const entry_link link = recordOf<entry_link>(c);
  AesState& s = a.firmware().aes;
  AesEntry* entry = usedEntry(s, link.entry);
  if (link.port_id >= s.ports.size() || !entry) return kStatusAesUnknown;
  if (!same(entry->auth, link.user_auth)) return kStatusAesWrongKey;
  s.ports[link.port_id].entry = link.entry;
  reconcile(a, link.port_id);
  return kStatusSuccess;
}

// F7 02: CDB byte 2 names the port.
uint8_t clearLink(Adapter& a, Command& c) {
  AesState& s = a.firmware().aes;
  const uint8_t port = c.cdb[2];
  if (port >= s.ports.size()) return kStatusAesUnknown;
  s.ports[port].entry.reset();
  reconcile(a, port);
  return kStatusSuccess;
}

// F7 03 and F7 09: one record per port, by port number. F7 09 carries the linked entry in byte 2.
uint8_t portList(Adapter& a, Command& c, bool withEntry) {
  const std::vector<AesPort> ports = a.firmware().aes.ports;
  return answerRecords<AES_Port_Config>(a, c, positions(ports.size()), [&](uint16_t id) {
    AES_Port_Config r{};
    r.port_id = static_cast<QX_U8>(id);
    r.aes_enable = ports[id].enabled ? 1 : 0;
    if (withEntry) r.reserved[0] = ports[id].entry.value_or(kNoEntry);
    return r;
  });
}

// F7 04.
uint8_t setPort(Adapter& a, Command& c) {
  if (c.length < sizeof(AES_Port_Config)) return kStatusInvalidRequest;
  const AES_Port_Config r = recordOf<AES_Port_Config>(c);
  AesState& s = a.firmware().aes;
  if (r.port_id >= s.ports.size()) return kStatusAesUnknown;
  if (r.aes_enable > 1) return kStatusInvalidField;
  s.ports[r.port_id].enabled = r.aes_enable == 1;
  reconcile(a, r.port_id);
  return kStatusSuccess;
}

// F7 05: the entries with their key lengths; key and authentication never leave the adapter.
uint8_t entryList(Adapter& a, Command& c) {
  const std::vector<AesEntry>& entries = a.firmware().aes.entries;
  return answerRecords<AES_Entry_Config>(a, c, positions(entries.size()), [&](uint16_t id) {
    AES_Entry_Config r{};
    r.entry_id = static_cast<QX_U8>(id);
    r.key_length = entries[id].used ? entries[id].keyLength : 0;
    return r;
  });
}

// F7 0A: 8 bytes per entry: its ID, key length, 1 when it holds a key, the number of ports linked to it.
uint8_t entrySummary(Adapter& a, Command& c) {
  const AesState& s = a.firmware().aes;
  return answerRecords<AES_Port_Config>(a, c, positions(s.entries.size()), [&](uint16_t id) {
    AES_Port_Config r{};
    r.port_id = static_cast<QX_U8>(id);
    r.aes_enable = static_cast<QX_U8>(s.entries[id].used ? s.entries[id].keyLength : 0);
    r.reserved[0] = s.entries[id].used ? 1 : 0;
    r.reserved[1] = static_cast<QX_U8>(
        std::count_if(s.ports.begin(), s.ports.end(), [&](const AesPort& p) { return p.entry == id; }));
    return r;
  });
}

// F7 06: entry_id 0xFF takes the first free entry; an entry holding a key is replaced only with its
// authentication.
uint8_t setEntry(Adapter& a, Command& c) {
  Wipe wipe{c};
  if (c.length < sizeof(AES_Entry_Config)) return kStatusInvalidRequest;
  AES_Entry_Config r = recordOf<AES_Entry_Config>(c);
  AesState& s = a.firmware().aes;
  size_t id = r.entry_id;
  if (r.entry_id == kAnyFreeEntry) {
    auto free = std::find_if(s.entries.begin(), s.entries.end(), [](const AesEntry& e) { return !e.used; });
    if (free == s.entries.end()) {
      explicit_bzero(&r, sizeof r);
      return kStatusAesFull;
    }
    id = static_cast<size_t>(free - s.entries.begin());
  }
  uint8_t status = kStatusSuccess;
  if (id >= s.entries.size())
    status = kStatusAesUnknown;
  else if (r.key_length == 0 || r.key_length > kMaxKeyLength)
    status = kStatusInvalidField;
  else if (s.entries[id].used && !same(s.entries[id].auth, r.user_auth))
    status = kStatusAesWrongKey;
  if (status == kStatusSuccess) {
    AesEntry& e = s.entries[id];
    e.used = true;
    e.keyLength = r.key_length;
    std::memcpy(e.key.data(), r.key_content, e.key.size());
    std::memcpy(e.auth.data(), r.user_auth, e.auth.size());
  }
  explicit_bzero(&r, sizeof r);
  return status;
}

// F7 07: key length, key and authentication checked; the answer in place, key and authentication zeroed.
uint8_t verifyKey(Adapter& a, Command& c) {
  if (c.length < sizeof(AES_Entry_Verify)) {
    explicit_bzero(c.data, c.length);
    return kStatusInvalidRequest;
  }
  AES_Entry_Verify r = recordOf<AES_Entry_Verify>(c);
  const AesEntry* e = usedEntry(a.firmware().aes, r.entry_id);
  uint8_t status = kStatusSuccess;
  if (!e)
    status = kStatusAesUnknown;
  else if (e->keyLength != r.key_length || !same(e->key, r.key_content) || !same(e->auth, r.user_auth))
    status = kStatusAesWrongKey;
  explicit_bzero(&r, sizeof r);
  explicit_bzero(c.data + offsetof(AES_Entry_Verify, key_content), sizeof r.key_content + sizeof r.user_auth);
  return status;
}

// F7 08: the old authentication must match.
uint8_t changePassword(Adapter& a, Command& c) {
  Wipe wipe{c};
  if (c.length < sizeof(AES_Change_Passwd)) return kStatusInvalidRequest;
  AES_Change_Passwd r = recordOf<AES_Change_Passwd>(c);
  AesEntry* e = usedEntry(a.firmware().aes, r.entry_id);
  uint8_t status = kStatusSuccess;
  if (!e)
    status = kStatusAesUnknown;
  else if (!same(e->auth, r.old_user_auth))
    status = kStatusAesWrongKey;
  else
    std::memcpy(e->auth.data(), r.new_user_auth, e->auth.size());
  explicit_bzero(&r, sizeof r);
  return status;
}

// F3 0D: disk in byte 2, 1 in byte 3, the percentage in byte 4; the entry's authentication must match.
// The disk comes online encrypted under the entry's key.
uint8_t forceOnline(Adapter& a, Command& c) {
  Wipe wipe{c};
  if (c.length < sizeof(AES_Entry_Config)) return kStatusInvalidRequest;
  const auto disk = a.storage().disk(c.cdb[2]);
  if (!disk || !disk->present) return kStatusNoSuchEntry;
  if (c.cdb[3] != 1 || c.cdb[4] > 100) return kStatusInvalidField;
  AES_Entry_Config r = recordOf<AES_Entry_Config>(c);
  const AesEntry* e = usedEntry(a.firmware().aes, r.entry_id);
  const bool authentic = e && same(e->auth, r.user_auth);
  explicit_bzero(&r, sizeof r);
  if (!e) return kStatusAesUnknown;
  if (!authentic) return kStatusAesWrongKey;
  // A disk failed out of its VDs stays failed; only a free disk comes back.
  if (a.storage().roleOf(disk->id) == DiskRole::Failed) return kStatusWrongState;
  const uint8_t percentage = c.cdb[4];
  a.storage().updateDisk(disk->id, [&](Disk& d) {
    d.online = true;
    d.offlineCause = 0;
    d.crypto = kEncrypted | kKeyAtHand;
    d.aesPercentage = percentage;
  });
  return kStatusSuccess;
}

}  // namespace

bool keepsDataOutOfLog(const uint8_t* cdb) {
  if (cdb[0] == QX_CDB_PD) return cdb[1] == 0x0D;
  return cdb[0] == QX_CDB_AES && (cdb[1] == 0x01 || (cdb[1] >= 0x05 && cdb[1] <= 0x08));
}

void registerAesFamily(Adapter& adapter) {
  // An adapter without the AES feature does not know the commands.
  auto aes = [&adapter](uint8_t group, uint8_t sub, uint8_t (*handler)(Adapter&, Command&)) {
    adapter.registerCommand(group, sub, [handler](Adapter& a, Command& c) {
      if (!(a.description().advancedFeatures & QX_ADV_AES)) {
        explicit_bzero(c.data, c.length);
        return kStatusUnknownCommand;
      }
      return handler(a, c);
    });
  };
  aes(QX_CDB_AES, 0x00, entryInfo);
  aes(QX_CDB_AES, 0x01, setLink);
  aes(QX_CDB_AES, 0x02, clearLink);
  aes(QX_CDB_AES, 0x03, [](Adapter& a, Command& c) { return portList(a, c, false); });
  aes(QX_CDB_AES, 0x04, setPort);
  aes(QX_CDB_AES, 0x05, entryList);
  aes(QX_CDB_AES, 0x06, setEntry);
  aes(QX_CDB_AES, 0x07, verifyKey);
  aes(QX_CDB_AES, 0x08, changePassword);
  aes(QX_CDB_AES, 0x09, [](Adapter& a, Command& c) { return portList(a, c, true); });
  aes(QX_CDB_AES, 0x0A, entrySummary);
  aes(QX_CDB_PD, 0x0D, forceOnline);
}

}  // namespace qxsim

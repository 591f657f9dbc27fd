// AES encryption of the adapter ports: aes show, entry set|verify|passwd,
// link, unlink, port, force-online. Keys and authentication values come from
// files or standard input, never from the command line, and are never shown.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <fmt/format.h>
#include <qxapi/aes.h>
#include <qxapi/osDisk.h>

#include "objects.h"
#include "storage_output.h"
#include "vd_watch.h"

namespace qxcli {
namespace aes_commands {
namespace {

// Upper limit for keys and authentication values alike. copyTo() can write this many bytes, so
// each record field it fills needs room for 32.
constexpr size_t kSecretSize = 32;
// Has two uses: as --entry of "entry set" it asks for a free entry, and in the link table it marks
// a port without a link.
constexpr QX_U8 kNoEntry = 0xFF;

// A key or authentication value: at most 32 bytes, wiped when it goes.
class Secret {
 public:
  Secret() = default;
  // Not copyable, so a value stays in the one buffer that the destructor wipes; functions take a
  // Secret by reference.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // explicit_bzero is used because the compiler may drop a plain memset on memory that is about to
  // go away.
  ~Secret() { explicit_bzero(bytes_, sizeof bytes_); }
  const QX_U8* data() const { return bytes_; }
  size_t size() const { return size_; }

  // From @path: its bytes, one trailing newline dropped.
  void readFile(const std::string& path, const char* what) {
    // O_CLOEXEC keeps the descriptor from passing to a program started by exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fileError(fmt::format("open the {} file", what), path, errno);
    // Room for the longest value, its newline and one byte more. 32 bytes and a newline fill 33
    // and are accepted; when all 34 are filled, even dropping a newline leaves 33, which is too
    // long. A longer file therefore never passes as a shortened key.
    QX_U8 room[kSecretSize + 2];
    size_t got = 0;
    // read may return fewer bytes than asked, for instance from a pipe, so the loop goes on until
    // end of file or a full buffer.
    for (;;) {
      const ssize_t n = ::read(fd, room + got, sizeof room - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may change errno before the message is made.
        const int error = errno;
        ::close(fd);
        explicit_bzero(room, sizeof room);
        fileError(fmt::format("read the {} file", what), path, error);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof room) break;
    }
    ::close(fd);
    if (got > 0 && room[got - 1] == '\n') --got;
    const bool tooLong = got > kSecretSize;
    if (!tooLong) std::memcpy(bytes_, room, got);
    // Wiped before the length errors below, so the local copy is cleared on those paths too.
    explicit_bzero(room, sizeof room);
    if (tooLong) inputError(fmt::format("the {} file {} holds more than {} bytes", what, path, kSecretSize));
    // Set only once the length has passed; until then the object counts as empty.
    size_ = got;
    if (size_ == 0) inputError(fmt::format("the {} file {} is empty", what, path));
  }

  // One line of standard input.
  void readLine(const char* what) {
    size_t got = 0;
    bool tooLong = false;
    // c is an int so that end of input stays distinct from a 0xFF byte. The newline is consumed
    // but not stored, which lets the next call start on the next line.
    for (int c = std::cin.get(); c != EOF && c != '\n'; c = std::cin.get()) {
      if (got < kSecretSize)
        bytes_[got++] = static_cast<QX_U8>(c);
      else
        tooLong = true;
    }
    if (tooLong)
      usageError(fmt::format("the {} on standard input is longer than {} bytes", what, kSecretSize));
    // Catches both an empty line and input that has already ended.
    if (got == 0) usageError(fmt::format("no {} on standard input (or give its file)", what));
    size_ = got;
  }

  // Copies just the bytes held and adds no terminator. A shorter value leaves the rest of the
  // field alone, which is zero in the records that Wiped sets up.
  void copyTo(QX_U8* field) const { std::memcpy(field, bytes_, size_); }

 private:
  QX_U8 bytes_[kSecretSize] = {};
  size_t size_ = 0;
};

// The secret of @option's file, else the next line of standard input.
void readSecret(Secret& s, const Args& args, const std::string& option, const char* what) {
  // Values without a file take one line each, in the order of the calls. With neither file given,
  // "entry set" reads the key from the first line and the authentication from the second; with
  // --key-file, the authentication is the first line.
  if (args.has(option))
    s.readFile(args.text(option), what);
  else
    s.readLine(what);
}

// A record that held keys: wiped before it goes.
template <typename Record>
struct Wiped {
  // Value-initialised, so members a command does not set go to the adapter as zero. Record has to
  // be a plain struct, since the destructor overwrites its bytes.
  Record r{};
  // Runs on the error path as well, when check throws after the record was filled.
  ~Wiped() { explicit_bzero(&r, sizeof r); }
};

// The cast loses nothing because kEntry limits the option to 0xFF.
QX_U8 entryOption(const Args& args) { return static_cast<QX_U8>(args.number("--entry")); }

// The entry an operation names, which the adapter must have.
QX_U8 existingEntry(const Args& args, QX_U8 id) {
  const QX_U8 entry = entryOption(args);
  requireKeyEntry(id, entry);
  return entry;
}

// The same for --port: the number is checked against the adapter before a handler asks for
// confirmation or changes anything.
QX_U8 existingPort(const Args& args, QX_U8 id) {
  const auto port = static_cast<QX_U8>(args.number("--port"));
  requireAesPort(id, port);
  return port;
}

// The entries that hold a key (key length not 0); the records' other bytes are wiped.
std::set<QX_U8> entriesWithKeys(QX_U8 id) {
  // entrySet takes this set before and after storing a key and compares the two.
  std::set<QX_U8> used;
  for (AES_Entry_Config e : listAll<AES_Entry_Config>(
           id, QX_AES_GetEntryConfig, fmt::format("reading the AES entries of adapter {}", id))) {
    if (e.key_length != 0) used.insert(e.entry_id);
    explicit_bzero(&e, sizeof e);
  }
  return used;
}

// The disks on AES port @port (their Link.Parent.PhyID[0]), as the library finds them.
std::vector<QX_U16> diskOnPort(QX_U8 id, QX_U8 port) {
  // Stays empty if listing the disks fails, so the caller cannot tell that from a port without
  // disks.
  std::vector<QX_U16> out;
  try {
    for (const HD_Info& d : diskList(id))
      if (d.Link.Parent.PhyID[0] == port) out.push_back(d.Link.Self.DevID);
  } catch (const Error&) {
  }
  return out;
}

// Gathers three lists with three library reads: ports, key entries and links. No key bytes go into
// the rows, just each entry's number and key length.
Document show(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> ports;
  for (const AES_Port_Config& p : listAll<AES_Port_Config>(
           id, QX_AES_GetPortConfig, fmt::format("reading the AES ports of adapter {}", id)))
    ports.push_back(
        {"", {number("port", "Port", p.port_id), flag("aes", "AES", p.aes_enable != 0, "on", "off")}});
  std::vector<Row> entries;
  for (AES_Entry_Config e : listAll<AES_Entry_Config>(
           id, QX_AES_GetEntryConfig, fmt::format("reading the AES entries of adapter {}", id))) {
    // Taken out first, because the record is zeroed on the next line and would give 0 for both.
    const QX_U8 entry = e.entry_id, length = e.key_length;
    explicit_bzero(&e, sizeof e);
    entries.push_back(
        {"", {number("entry", "Entry", entry), number("key_length", "Key length", length, "bytes")}});
  }
  aes_entry_info info;
  std::memset(&info, 0, sizeof info);
  check(QX_AES_GetEntryInfo(id, &info), fmt::format("reading the AES links of adapter {}", id));
  std::vector<Row> links;
  // The second element of each pair is the linked entry. Ports holding kNoEntry there are skipped,
  // so the list shows existing links only.
  for (QX_U8 port = 0; port < QX_AES_PORTS_IN_INFO; ++port)
    if (info.aes_port[port][1] != kNoEntry)
      links.push_back({"", {number("port", "Port", port), number("entry", "Entry", info.aes_port[port][1])}});
  Document d;
  d.columns("ports", std::move(ports), fmt::format("Adapter {} has no AES ports.", id));
  d.columns("entries", std::move(entries), fmt::format("Adapter {} has no AES entries.", id));
  d.columns("links", std::move(links), "No port is linked to an entry.");
  return d;
}

// Stores a key either in a named entry or in one the adapter picks. The confirmation comes before
// the secrets are read, and the adapter is written once both are complete.
Document entrySet(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U8 entry = entryOption(args);
  // 255 names no entry, so the existence check applies to the other numbers only; that is why
  // existingEntry is not used here.
  if (entry != kNoEntry) requireKeyEntry(id, entry);
  // Entry 255 lets the adapter take its first free one: which it took shows in the list afterwards.
  const std::set<QX_U8> before = entry == kNoEntry ? entriesWithKeys(id) : std::set<QX_U8>{};
  confirm(args,
          entry == kNoEntry ? std::string("storing a key in the first free AES entry")
                            : fmt::format("storing a key in AES entry {}", entry),
          "replaces the key data of its ports is read with");
  Secret key, auth;
  // The key must be read before the authentication: the help promises that it is the first line of
  // standard input.
  readSecret(key, args, "--key-file", "key");
  readSecret(auth, args, "--auth-file", "authentication");
  Wiped<AES_Entry_Config> w;
  w.r.entry_id = entry;
  w.r.key_length = static_cast<QX_U8>(key.size());
  key.copyTo(w.r.key_content);
  auth.copyTo(w.r.user_auth);
  check(QX_AES_SetEntryConfig(id, &w.r), fmt::format("storing AES entry {} of adapter {}", entry, id));
  Field slot = number("entry", "Entry", entry);
  // Finds the entry the adapter took by comparing the sets: {1, 2} before and {1, 2, 4} after give
  // 4. If no entry or more than one is new, the choice is unclear, and the field is null in JSON
  // with an explaining text in the table.
  if (entry == kNoEntry) {
    std::vector<QX_U8> taken;
    for (QX_U8 e : entriesWithKeys(id))
      if (!before.count(e)) taken.push_back(e);
    slot = taken.size() == 1
               ? number("entry", "Entry", taken.front())
               : Field{"entry", "Entry", nullptr, "the first free one (the list does not tell which)"};
  }
  return Document().record(
      "entry", {"", {adapterField(id), slot, number("key_length", "Key length", key.size(), "bytes")}});
}

// Sends the key and authentication to the adapter for comparison. The row states a match as a
// constant, because it is reached only after the status has gone through check.
Document entryVerify(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U8 entry = existingEntry(args, id);
  Secret key, auth;
  readSecret(key, args, "--key-file", "key");
  readSecret(auth, args, "--auth-file", "authentication");
  Wiped<AES_Entry_Verify> w;
  w.r.entry_id = entry;
  w.r.key_length = static_cast<QX_U8>(key.size());
  key.copyTo(w.r.key_content);
  auth.copyTo(w.r.user_auth);
  check(QX_AES_VerifyKey(id, &w.r), fmt::format("checking the key of AES entry {} of adapter {}", entry, id));
  return Document().record(
      "verify",
      {"", {adapterField(id), number("entry", "Entry", entry), flag("match", "Key", true, "matches")}});
}

// The current value is read before the new one, so with both on standard input the first line is
// the old authentication and the second the new.
Document entryPasswd(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U8 entry = existingEntry(args, id);
  Secret old, fresh;
  readSecret(old, args, "--auth-file", "authentication");
  readSecret(fresh, args, "--new-auth-file", "new authentication");
  Wiped<AES_Change_Passwd> w;
  w.r.entry_id = entry;
  old.copyTo(w.r.old_user_auth);
  fresh.copyTo(w.r.new_user_auth);
  check(QX_AES_ChangePwd(id, &w.r),
        fmt::format("changing the authentication of AES entry {} of adapter {}", entry, id));
  return Document().record("passwd", {"", {adapterField(id), number("entry", "Entry", entry)}});
}

// Port and entry are checked first, then the user confirms, and only then is the authentication
// read.
Document link(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U8 port = existingPort(args, id);
  const QX_U8 entry = existingEntry(args, id);
  confirm(args, fmt::format("linking AES port {} to entry {}", port, entry),
          "changes the key its disk is read with");
  Secret auth;
  readSecret(auth, args, "--auth-file", "authentication");
  Wiped<entry_link> w;
  w.r.port_id = port;
  w.r.entry = entry;
  auth.copyTo(w.r.user_auth);
  check(QX_AES_SetLink(id, &w.r),
        fmt::format("linking AES port {} of adapter {} to entry {}", port, id, entry));
  return Document().record(
      "link", {"", {adapterField(id), number("port", "Port", port), number("entry", "Entry", entry)}});
}

// Needs no authentication value; the port number is all the library call takes.
Document unlink(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U8 port = existingPort(args, id);
  confirm(args, fmt::format("unlinking AES port {}", port), "changes the key its disk is read with");
  check(QX_AES_ClearLink(id, port), fmt::format("unlinking AES port {} of adapter {}", port, id));
  return Document().record("unlink", {"", {adapterField(id), number("port", "Port", port)}});
}

Document port(const Args& args) {
  const QX_U8 id = args.adapter();
  // The trailing underscore avoids hiding the number() helper, which the result row below still
  // calls.
  const QX_U8 number_ = existingPort(args, id);
  const bool on = args.boolean("STATE");
  confirm(args, fmt::format("switching AES {} on port {}", on ? "on" : "off", number_),
          "changes how its disk's data is read");
  AES_Port_Config p{};
  p.port_id = number_;
  p.aes_enable = on ? 1 : 0;
  // The disks found on the port go along as the objects of the QX_OS_CHECK_HD guard.
  checkGuarded(QX_AES_SetPortConfig(id, &p), id, {QX_OS_CHECK_HD, diskOnPort(id, number_)},
               fmt::format("switching AES {} on port {} of adapter {}", on ? "on" : "off", number_, id));
  return Document().record(
      "port", {"", {adapterField(id), number("port", "Port", number_), flag("aes", "AES", on, "on", "off")}});
}

Document forceOnline(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 found = diskOf(args, id);
  // The library call takes the disk as one byte. Without this test disk 300 would be cut to 44,
  // and the command would name a different disk.
  if (found > 0xFF)
    usageError(fmt::format("disk {} has an ID above 255, which the command cannot name", found));
  const auto disk = static_cast<QX_U8>(found);
  const QX_U8 entry = existingEntry(args, id);
  const auto pct = static_cast<QX_U8>(args.number("--percent"));
  confirm(args, fmt::format("bringing disk {} online under AES entry {}", disk, entry),
          "may make its data unreadable");
  Secret auth;
  readSecret(auth, args, "--auth-file", "authentication");
  Wiped<AES_Entry_Config> w;
  w.r.entry_id = entry;
  auth.copyTo(w.r.user_auth);
  // The key is optional here and comes from a file only; without the option, key_length and
  // key_content stay zero. The inner Secret is wiped at the end of the block, while w keeps its
  // copy until after the call.
  if (args.has("--key-file")) {
    Secret key;
    key.readFile(args.text("--key-file"), "key");
    w.r.key_length = static_cast<QX_U8>(key.size());
    key.copyTo(w.r.key_content);
  }
  check(QX_AES_ForcePDOnline(id, &w.r, disk, pct),
        fmt::format("bringing disk {} of adapter {} online under AES entry {}", disk, id, entry));
  return Document().record("online",
                           {"",
                            {adapterField(id), number("disk", "Disk", disk), number("entry", "Entry", entry),
                             percent("percent", "Percentage", pct)}});
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
const OptionEntry kEntry{"--entry", "Key entry", Value::Number, 0xFF, true};
const OptionEntry kPort{"--port", "AES port (the disk's Link.Parent PHY)", Value::Number, 0xFF, true};
// The byDefault text only informs the user; readSecret() carries it out. It says "first line"
// because the handlers using this entry read the key ahead of the authentication.
const OptionEntry kKeyFile{.name = "--key-file",
                           .help = "File holding the key",
                           .value = Value::Text,
                           .byDefault = "the first line of standard input"};
const OptionEntry kAuthFile{.name = "--auth-file",
                            .help = "File holding the user authentication",
                            .value = Value::Text,
                            .byDefault = "a line of standard input"};

}  // namespace
}  // namespace aes_commands

// Because aes_commands lies inside qxcli, the using directive makes its link and unlink found
// before the functions of the same name that unistd.h declares globally.
std::vector<CommandEntry> aesCommands() {
  using namespace aes_commands;
  // destroying() wraps the entries whose handlers call confirm; verify and passwd do neither. A
  // handler that gains or loses its confirmation should have its entry changed with it.
  // "force-online" has its own --key-file entry, since its default is no key rather than a line of
  // input.
  return {
      {{"aes", "show"}, "Show the AES ports, key entries and links", {kId}, show},
      destroying({{"aes", "entry", "set"},
                  "Store a key entry (entry 255: the adapter's first free one)",
                  {kId, kEntry, kKeyFile, kAuthFile},
                  entrySet}),
      {{"aes", "entry", "verify"},
       "Check a key and authentication against an entry",
       {kId, kEntry, kKeyFile, kAuthFile},
       entryVerify},
      {{"aes", "entry", "passwd"},
       "Change an entry's user authentication",
       {kId,
        kEntry,
        kAuthFile,
        {.name = "--new-auth-file",
         .help = "File holding the new authentication",
         .value = Value::Text,
         .byDefault = "a line of standard input"}},
       entryPasswd},
      destroying({{"aes", "link"}, "Link a port to a key entry", {kId, kPort, kEntry, kAuthFile}, link}),
      destroying({{"aes", "unlink"}, "Remove a port's link", {kId, kPort}, unlink}),
      destroying({{"aes", "port"},
                  "Switch a port's encryption on or off",
                  {{"STATE", "on or off", Value::Switch, 0, true}, kId, kPort},
                  port}),
      destroying({{"aes", "force-online"},
                  "Bring a disk online under a key entry",
                  {kId,
                   {.name = "--disk",
                    .help = "Disk ID (up to 255), or serial:SERIAL",
                    .value = Value::Disk,
                    .required = true},
                   kEntry,
                   {"--percent", "Percentage reported with the encryption state", Value::Number, 100, true},
                   kAuthFile,
                   {.name = "--key-file",
                    .help = "File holding the key",
                    .value = Value::Text,
                    .byDefault = "none"}},
                  forceOnline}),
  };
}

}  // namespace qxcli

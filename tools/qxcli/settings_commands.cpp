// Settings the host keeps for adapters that do not keep their own: what the
// settings file remembers beside what the adapter and its disks show now.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <qxapi/api.h>
#include <qxapi/pd.h>

#include "command.h"
#include "storage_output.h"

namespace qxcli {

namespace settings_commands {
namespace {

// Read when --settings-file is absent, and also given to the option table as that option's
// default.
constexpr const char* kSettingsFile = "/etc/vorlinx/cli/qxcli.ini";
constexpr const char* kSettingsFileOption = "--settings-file";
constexpr uint32_t kOwnSettings = 0x10;         // AdvancedFeatures: the adapter keeps its own settings
constexpr uint32_t kAdapterSettings = 0x10000;  // AdvancedFeatures: its rates are not kept on the host
constexpr uint8_t kHostRateFeatures = 0x6F;     // Features with host-kept rates

// Sections of the settings file: name ("key-id") to its integer keys, as the library reads them.
using Sections = std::map<std::string, std::map<std::string, uint32_t>>;

// Blanks, tabs and carriage returns are dropped wherever they stand, so " 30\r" gives 30 and "1 2"
// gives 12. Signs, hexadecimal and empty text give nullopt. The limit of ten digits keeps the sum
// far inside 64 bits; the last check then refuses what exceeds 32 bits, so 4294967295 passes and
// 4294967296 does not.
std::optional<uint32_t> parseValue(const std::string& rest) {
  std::string digits;
  for (char c : rest)
    if (c != ' ' && c != '\t' && c != '\r') digits.push_back(c);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

constexpr size_t kMostSettingsBytes = 16u << 20;  // far above any settings file

// Lines before the first section and lines without '=' are skipped. Names are kept exactly as
// written, blanks included, so "BGARate =30" is not found under "BGARate".
Sections parseSections(const std::string& text) {
  Sections sections;
  std::istringstream in(text);
  std::string line, current;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      const size_t close = line.find(']');
      // For "[PD-A]" the bracket closes at index 5, and substr(1, 4) gives "PD-A". Without a
      // closing bracket the rest of the line is the name.
      current = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      inSection = true;
      // Creates the section even when no key follows, so an empty one still counts as recorded. A
      // section that appears twice goes on filling the same entry.
      sections[current];
      continue;
    }
    const size_t eq = line.find('=');
    if (!inSection || eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    // The first value that parses wins; a later duplicate is ignored, but an unreadable first one
    // does not block it.
    if (auto v = parseValue(line.substr(eq + 1)); v && !sections[current].count(name))
      sections[current][name] = *v;
  }
  return sections;
}

// What the settings file holds, read as the library reads it: never through a link, never blocking on a
// FIFO, a regular file only, bounded. The library's own file only when the library uses it.
struct SettingsView {
  Sections sections;
  std::string path;
  // When false, sections stays empty and state holds the reason.
  bool used = true;
  std::string state;  // why not, or how it stands
};

// A file named by the option is opened whatever the library says of its own. For the default path
// the library's state comes first, and a file it does not use is not even opened.
SettingsView readSettings(const Args& args) {
  SettingsView view;
  view.path = args.has(kSettingsFileOption) ? args.text(kSettingsFileOption) : kSettingsFile;
  if (!args.has(kSettingsFileOption)) {
    const QX_U8 state = QX_API_GetSettingsFileState();
    view.state = QX_API_SettingsFileStateText(state);
    // A file that could not be written still counts here, as its contents were read; hostKeptField
    // and ratesKeptOnHost are stricter and accept only QX_SETTINGS_FILE_USED.
    view.used = state == QX_SETTINGS_FILE_USED || state == QX_SETTINGS_FILE_NOT_WRITTEN;
    if (!view.used) return view;
  }
  // The type is checked with fstat on the open descriptor, so the file checked is the very one
  // read, even if the path is replaced meanwhile. O_NOFOLLOW refuses a link only as the last part
  // of the path.
  const int fd = ::open(view.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    view.used = false;
    view.state = fd < 0 ? std::strerror(errno) : "not a regular file";
    if (fd >= 0) ::close(fd);
    return view;
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  // The limit is tested before each read, so the text can pass it by less than one buffer. A read
  // interrupted by a signal is tried again.
  while (text.size() < kMostSettingsBytes && (n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Still empty only for a file named by the option; for the default path the library's own
  // wording stays.
  if (view.state.empty()) view.state = "used";
  view.sections = parseSections(text);
  return view;
}

// The pointer leads into the map passed in, so it is good only while those Sections live; show()
// keeps its view until the end.
const std::map<std::string, uint32_t>* sectionOf(const Sections& s, const std::string& name) {
  auto it = s.find(name);
  return it == s.end() ? nullptr : &it->second;
}

// How a stored or current value reads in a table: a rate as its number, a switch as on or off, a speed as
// its link rate. JSON keeps the number.
enum class Kind { Rate, Switch, Speed };

std::string valueWord(Kind kind, uint32_t value) {
  switch (kind) {
    case Kind::Switch:
      return value ? "on" : "off";
    case Kind::Speed:
      return linkRateWord(value);
    case Kind::Rate:
      break;
  }
  return std::to_string(value);
}

Field valueField(const std::string& key, const std::string& label, Kind kind, uint32_t value) {
  return coded(key, label, value, valueWord(kind, value));
}

// A missing section and a missing key both give null in JSON and "-" in the table, which keeps
// "nothing stored" apart from a stored 0.
Field storedField(const std::string& key, const std::string& label,
                  const std::map<std::string, uint32_t>* section, const std::string& name, Kind kind) {
  if (section) {
    auto it = section->find(name);
    if (it != section->end()) return valueField(key, label, kind, it->second);
  }
  return Field{key, label, nullptr, "-"};
}

struct RateKey {
  const char* name;   // the key in [CONTROLL-n]
  const char* label;  // what it is, as adapter config get names it
  size_t offset;      // its field in Adapter_Config_V2
  Kind kind;
};

// The names must match the file's spelling, which differs from the structure's in places:
// CopyBackRate is held in CopybackRate, MPRate in MediaPatrolRate. The rows are shown in this
// order.
const RateKey kRateKeys[] = {
    {"BGARate", "Background activity rate", offsetof(Adapter_Config_V2, BGARate), Kind::Rate},
    {"SyncRate", "Synchronisation rate", offsetof(Adapter_Config_V2, SyncRate), Kind::Rate},
    {"InitRate", "Initialisation rate", offsetof(Adapter_Config_V2, InitRate), Kind::Rate},
    {"RebuildRate", "Rebuild rate", offsetof(Adapter_Config_V2, RebuildRate), Kind::Rate},
    {"MigrationRate", "Migration rate", offsetof(Adapter_Config_V2, MigrationRate), Kind::Rate},
    {"CopyBackRate", "Copy-back rate", offsetof(Adapter_Config_V2, CopybackRate), Kind::Rate},
    {"MPRate", "Media patrol rate", offsetof(Adapter_Config_V2, MediaPatrolRate), Kind::Rate},
    {"AutoRebuild", "Automatic rebuild", offsetof(Adapter_Config_V2, AutoRebuildOn), Kind::Switch},
    {"CopyBackEnable", "Copy back", offsetof(Adapter_Config_V2, CopyBack), Kind::Switch},
    {"PollSMART", "Poll SMART status", offsetof(Adapter_Config_V2, PollSMARTStatus), Kind::Switch},
};

bool keepsOwn(const Adapter_Info& info) { return (info.AdvancedFeatures & kOwnSettings) != 0; }

// Both conditions must hold: neither advanced bit set, and at least one bit of 0x6F in Features.
// Features 0x01 qualifies; 0x10 alone does not, as 0x10 & 0x6F is 0.
bool ratesOnHost(const Adapter_Info& info) {
  return (info.AdvancedFeatures & (kOwnSettings | kAdapterSettings)) == 0 &&
         (info.Features & kHostRateFeatures) != 0;
}

Block rateBlock(QX_U8 id, const Sections& sections) {
  Adapter_Config_V2 current{};
  QX_U8 count = 0;
  check(QX_Adapter_GetConfig(id, &count, &current),
        fmt::format("reading the configuration of adapter {}", id));
  const auto* section = sectionOf(sections, fmt::format("CONTROLL-{}", id));
  // The current value is picked as a single byte at the key's offset, so every entry of kRateKeys
  // must point at a field one byte wide.
  const auto* raw = reinterpret_cast<const uint8_t*>(&current);
  Block b{"rates", "Stored adapter settings", Layout::Columns, {}, "Nothing stored."};
  for (const RateKey& k : kRateKeys) {
    // The field is built with the bare key name, then its table text is replaced by the label with
    // the key in brackets.
    Field key = text("key", "Setting", k.name);
    key.text = fmt::format("{} ({})", k.label, k.name);
    b.rows.push_back({"",
                      {std::move(key), storedField("stored", "Stored", section, k.name, k.kind),
                       valueField("current", "Current", k.kind, raw[k.offset])}});
  }
  return b;
}

// The disk's remembered settings beside its current ones, and where they stand.
Row diskRow(QX_U8 id, const HD_Info& d, const Sections& sections) {
  const QX_U16 diskId = d.Link.Self.DevID;
  HD_CONFIG current{};
  bool found = false;
  const QX_U8 status = byId(id, QX_PD_GetConfig, diskId, &current, sizeof current, found);
  const std::string sid = settingsDiskId(d.SerialNo, sizeof d.SerialNo);
  const auto* section = sectionOf(sections, "PD-" + sid);
  // "unrecorded" means no section for this serial, and "unknown" a section whose disk could not be
  // read. With both at hand, equal write cache values give "idle" and different ones "restore":
  // stored 1 with the cache off is "restore". A section without WriteCache compares as off. The
  // drive speed has no part in this.
  std::string word = "unknown";
  if (status == 0 && found && section) {
    auto cache = section->find("WriteCache");
    const bool remembered = cache != section->end() && cache->second != 0;
    word = remembered == (current.WriteCacheOn != 0) ? "idle" : "restore";
  } else if (!section) {
    word = "unrecorded";
  }
  std::vector<Field> fields = {
      number("disk", "Disk", diskId), text("serial", "Serial", fixedText(d.SerialNo, sizeof d.SerialNo)),
      jsonOnly(text("section", "Section", "PD-" + sid)),
      storedField("stored_write_cache", "Stored cache", section, "WriteCache", Kind::Switch)};
  if (status == 0 && found)
    fields.push_back(flag("write_cache", "Cache", current.WriteCacheOn, "on", "off"));
  else
    fields.push_back(Field{"write_cache", "Cache", nullptr, "-"});
  fields.push_back(storedField("stored_drive_speed", "Stored speed", section, "DriveSpeed", Kind::Speed));
  if (status == 0 && found)
    fields.push_back(valueField("drive_speed", "Speed", Kind::Speed, current.DriveSpeed));
  else
    fields.push_back(Field{"drive_speed", "Speed", nullptr, "-"});
  fields.push_back(text("state", "State", word));
  return {"", std::move(fields)};
}

// The file is read once and set beside each chosen adapter. An adapter that keeps its own settings
// gets only its flags; the others get their disks, and the rates too when those are on the host.
// If the file was not used, the sections are empty and every stored value shows as "-".
Document show(const Args& args) {
  const SettingsView view = readSettings(args);
  const Sections& sections = view.sections;
  std::vector<Row> rows;
  // Section names of the disks seen on the way, compared afterwards with the file to find the
  // absent ones.
  std::set<std::string> present;
  bool anyHostKept = false;
  for (QX_U8 id : args.adapters()) {
    const Adapter_Info info = infoOf(id);
    Row row{fmt::format("Adapter {} settings", id),
            {adapterField(id), flag("own_settings", "Keeps its own settings", keepsOwn(info)),
             flag("rates_on_host", "Rates kept on the host", ratesOnHost(info)),
             flag("disks_on_host", "Disk settings kept on the host", !keepsOwn(info))}};
    if (!keepsOwn(info)) {
      anyHostKept = true;
      if (ratesOnHost(info)) row.children.push_back(rateBlock(id, sections));
      Block disks{"disks", "Disk settings by serial number", Layout::Columns, {}, "No disks."};
      for (const HD_Info& d : diskList(id)) {
        const std::string sid = settingsDiskId(d.SerialNo, sizeof d.SerialNo);
        if (sid.empty()) continue;  // a blank serial is never remembered
        present.insert("PD-" + sid);
        disks.rows.push_back(diskRow(id, d, sections));
      }
      row.children.push_back(std::move(disks));
    }
    rows.push_back(std::move(row));
  }
  Document doc;
  doc.record("file", {"Settings file",
                      {text("path", "Path", view.path), flag("used", "Read", view.used),
                       text("state", "State", view.state)}});
  doc.records("adapters", std::move(rows), "No adapters found.");
  // Disks remembered but not present (sections carry no adapter number, so only a view of every adapter
  // tells).
  if (anyHostKept && !args.namesOneAdapter()) {
    std::vector<Row> absent;
    for (const auto& [name, keys] : sections) {
      // Only disk sections count here; the CONTROLL sections are passed over by their prefix.
      if (name.rfind("PD-", 0) != 0 || present.count(name)) continue;
      absent.push_back({"",
                        {text("section", "Section", name),
                         storedField("stored_write_cache", "Stored cache", &keys, "WriteCache", Kind::Switch),
                         storedField("stored_drive_speed", "Stored speed", &keys, "DriveSpeed", Kind::Speed),
                         text("state", "State", "removed")}});
    }
    doc.columns("absent", std::move(absent), "Every remembered disk is present.");
  }
  return doc;
}

}  // namespace
}  // namespace settings_commands

// Turns a raw serial into the part of the section name after "PD-". Blanks and control bytes are
// trimmed at both ends, and the text stops at the first zero byte after its start. An all-blank
// serial gives an empty string, which callers must treat as no identity.
std::string settingsDiskId(const uint8_t* serial, size_t size) {
  auto printable = [](uint8_t c) { return c > 32 && c < 127; };
  size_t begin = 0;
  while (begin < size && !printable(serial[begin])) ++begin;
  size_t end = begin;
  while (end < size && serial[end] != 0) ++end;
  while (end > begin && !printable(serial[end - 1])) --end;
  std::string id;
  for (size_t i = begin; i < end; ++i) {
    const uint8_t c = serial[i];
    // Anything else becomes % and two hexadecimal digits, so "AB 1" gives "AB%201". The percent
    // sign is itself escaped, as %25, so two different trimmed serials cannot end up with the same
    // name, and neither ']' nor '=' can break the file's syntax.
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    id += safe ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return id;
}

// adapterRates chooses the question: true asks about the adapter's rates, false about its disks'
// settings, which depend only on keepsOwn.
Field hostKeptField(QX_U8 id, bool adapterRates) {
  using namespace settings_commands;
  const Adapter_Info info = infoOf(id);
  const bool onHost = adapterRates ? ratesOnHost(info) : !keepsOwn(info);
  // The library is asked only when the host is the keeper; otherwise the state is set so that the
  // branch below is skipped and the answer is a plain "no".
  const QX_U8 state = onHost ? QX_API_GetSettingsFileState() : QX_SETTINGS_FILE_USED;
  // Kept only where the library could write its file.
  if (onHost && state != QX_SETTINGS_FILE_USED)
    return flag("kept_on_host", "Also kept on the host", false, "yes",
                fmt::format("no: the settings file {}", QX_API_SettingsFileStateText(state)).c_str());
  return flag("kept_on_host", "Also kept on the host", onHost, "yes (settings file)", "no");
}

// True only when the rates belong on the host and the file is fully in use, the same test by which
// hostKeptField says yes for rates.
bool ratesKeptOnHost(QX_U8 id) {
  return settings_commands::ratesOnHost(infoOf(id)) && QX_API_GetSettingsFileState() == QX_SETTINGS_FILE_USED;
}

// Empty both when the rates are not the host's business and when the file is in use, so an empty
// result alone does not say that the rates are kept; ratesKeptOnHost tells that.
std::string ratesFileProblem(QX_U8 id) {
  if (!settings_commands::ratesOnHost(infoOf(id))) return {};
  const QX_U8 state = QX_API_GetSettingsFileState();
  if (state == QX_SETTINGS_FILE_USED) return {};
  return fmt::format("the settings file {}", QX_API_SettingsFileStateText(state));
}

std::vector<CommandEntry> settingsCommands() {
  using namespace settings_commands;
  return {
      {{"settings", "show"},
       "Show the settings the host keeps for an adapter beside its current ones",
       {{"ID", "Adapter ID, or all (default: all)", Value::Adapters},
        {kSettingsFileOption, "Settings file to read", Value::Text, 0, false, false, true, kSettingsFile}},
       show},
  };
}

}  // namespace qxcli

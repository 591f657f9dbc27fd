// Commands as data: each family file returns a table of CommandEntry, whose
// options are OptionEntry rows. The application (app.cpp) turns the tables
// into the parser, and hands each command its parsed Args.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qxapi/adapter.h>

#include "output.h"

namespace qxcli {

enum class Value {
  Number,    // unsigned, decimal or 0x-hexadecimal, at most OptionEntry::max
  Switch,    // on/off, yes/no, true/false, 1/0
  Text,      // taken as given
  Flag,      // present or not; takes no value
  Adapter,   // positional adapter ID (the global --adapter stands in for it)
  Adapters,  // positional adapter ID or "all" (absent: --adapter, else all)
};

struct OptionEntry {
  std::string name;  // "--type"; a positional is named without dashes ("ID")
  std::string help;
  Value value = Value::Number;
  uint64_t max = 0xFF;  // for Number
  bool required = false;
  bool repeated = false;  // may be given more than once (Text only)
  bool hidden = false;    // left out of the help (tuning for tests)
};

// Where a command that streams its output (events --follow) writes it.
struct Stream {
  std::ostream* out = nullptr;
  bool json = false;
};

class Args;
using Run = std::function<Document(const Args&)>;

struct CommandEntry {
  std::vector<std::string> path;  // {"adapter", "config", "get"}
  std::string summary;
  std::vector<OptionEntry> options;
  Run run;
  bool health = false;  // exits with the monitoring codes (Health), failures included
};

// What the command line gave a command, checked against its OptionEntrys.
class Args {
 public:
  Args(const CommandEntry& command, std::map<std::string, std::vector<std::string>> given,
       std::optional<std::string> globalAdapter);

  bool has(const std::string& name) const;
  uint64_t number(const std::string& name) const;
  uint64_t number(const std::string& name, uint64_t fallback) const;
  bool boolean(const std::string& name) const;  // Switch or Flag
  std::string text(const std::string& name) const;
  std::vector<std::string> texts(const std::string& name) const;

  // The adapter the command addresses, checked against the adapters present
  // (an adapter that does not exist fails with status 13, exit code 3).
  QX_U8 adapter() const;
  // Adapters positional: every adapter present, or the one named.
  std::vector<QX_U8> adapters() const;
  // True when one adapter was named (not "all", not left out).
  bool namesOneAdapter() const;
  // The --all flag of the disk-status lists: hidden and enclosure-service devices too.
  bool all() const { return has("--all"); }
  // The output a streaming command writes to, set by the application.
  const Stream& stream() const { return stream_; }
  void setStream(Stream stream) { stream_ = stream; }

 private:
  const OptionEntry& entry(const std::string& name) const;
  std::optional<std::string> adapterText() const;

  const CommandEntry& command_;
  std::map<std::string, std::vector<std::string>> given_;
  std::optional<std::string> globalAdapter_;
  Stream stream_;
};

// Parsers shared by Args and the commands; they throw usage failures naming @what.
uint64_t parseNumber(const std::string& text, uint64_t max, const std::string& what);
bool parseSwitch(const std::string& text, const std::string& what);
// Hex digit pairs; blanks and colons are allowed between them.
std::vector<uint8_t> parseHexBytes(const std::string& text, const std::string& what);

// The family tables.
std::vector<CommandEntry> adapterCommands();
std::vector<CommandEntry> bbuCommands();
std::vector<CommandEntry> phyCommands();
std::vector<CommandEntry> versionCommands();
std::vector<CommandEntry> pdCommands();  // pd, expander, pm
std::vector<CommandEntry> blockCommands();
std::vector<CommandEntry> vdCommands();
std::vector<CommandEntry> statusCommands();
std::vector<CommandEntry> eventCommands();
std::vector<CommandEntry> flashCommands();
std::vector<CommandEntry> osdiskCommands();
std::vector<CommandEntry> spareCommands();
std::vector<CommandEntry> enclosureCommands();  // enclosure, pd locate
std::vector<CommandEntry> diskCommands();       // pd smart, pd passthrough, ssd; the next
std::vector<CommandEntry> pdStateCommands();  // pd cache, spare, wipe, set-status, patrol, scrub, bga-control
std::vector<CommandEntry> dgCommands();       // dg, package, quick-create
std::vector<CommandEntry> aesCommands();      // aes
std::vector<CommandEntry> settingsCommands();
std::vector<CommandEntry> tandrelCommands();  // tandrel

// Helpers of the family files.
std::string fixedText(const uint8_t* bytes, size_t size);  // NUL-ended, trimmed, printable
Field adapterField(QX_U8 id);
std::string batteryStatusWord(uint32_t status);  // BBU_Info.status: "ready", "not ready"
Adapter_Info infoOf(QX_U8 id);                   // the adapter's information record; throws on a failure
// Host-kept settings: the settings-file section id of a disk's serial number, and the field a
// changing command shows (@adapterRates: the adapter's rates, else a disk's write cache).
std::string settingsDiskId(const uint8_t* serial, size_t size);
Field hostKeptField(QX_U8 id, bool adapterRates);

}  // namespace qxcli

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
  Disk,      // a disk ID (up to 0xFFFE), or serial:TEXT (the disk showing that serial number)
};

struct OptionEntry {
  std::string name;  // "--type"; a positional is named without dashes ("ID")
  std::string help;
  Value value = Value::Number;
  uint64_t max = 0xFF;  // for Number
  bool required = false;
  bool repeated = false;  // may be given more than once (Text only)
  bool hidden = false;    // left out of the help (tuning for tests)
  // What leaving the option out means, shown in the help as "(default: ...)"; for a Number, text that
  // is a number is also the value Args::number gives when the option is absent.
  std::string byDefault = {};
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
  bool health = false;    // exits with the monitoring codes (Health), failures included
  bool destroys = false;  // destroys or rewrites data: asks on a terminal, takes --yes (confirm)
  bool watches = false;   // follows an activity: takes --watch, --interval and --timeout (watch.h)
};

// The marks of a table row: a command that destroys or rewrites data, one that can follow its activity.
CommandEntry destroying(CommandEntry entry);
CommandEntry watching(CommandEntry entry);

// Every command, with the options its marks add (--yes, --watch, --interval, --timeout): the one
// description of the tool's commands and options that the parser, the help and the tests read.
std::vector<CommandEntry> commandTable();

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
  const CommandEntry& command() const { return command_; }
  // "qxcli vd delete": the command's words, for the hints a message gives.
  std::string commandName() const;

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
// A Disk value: its ID, or the serial number after "serial:".
struct DiskName {
  std::optional<QX_U16> id;
  std::string serial;
};
DiskName parseDisk(const std::string& text, const std::string& what);
// Hex digit pairs ("01:ab cd"), blanks and colons allowed between them; @what names them in the error.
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
std::vector<CommandEntry> supportCommands();  // rescan, debug, oem, vd cross, aes reads, inquiry, ...
std::vector<CommandEntry> monitorCommands();  // monitor, metrics

// The versions of the library and of qxcli (qxcli version, qxcli --json --version).
Document versionDocument();

// Helpers of the family files.
// Bytes as one hex text: JSON and table alike ("-" in a table when there are none).
Field hexField(std::string key, std::string label, const uint8_t* data, size_t size);
std::string fixedText(const uint8_t* bytes, size_t size);  // NUL-ended, trimmed, printable
Field adapterField(QX_U8 id);
std::string batteryStatusWord(uint32_t status);  // BBU_Info.status: "ready", "not ready"
Adapter_Info infoOf(QX_U8 id);                   // the adapter's information record; throws on a failure
// Host-kept settings: the settings-file section id of a disk's serial number, and the field a
// changing command shows (@adapterRates: the adapter's rates, else a disk's write cache).
std::string settingsDiskId(const uint8_t* serial, size_t size);
Field hostKeptField(QX_U8 id, bool adapterRates);
// Whether the host keeps adapter @id's rates and switches in the settings file (which it can use).
bool ratesKeptOnHost(QX_U8 id);
// Why adapter @id's rates, which its host keeps, stay unkept: "the settings file belongs to another
// user"; empty when the file is used or the adapter keeps its own.
std::string ratesFileProblem(QX_U8 id);

}  // namespace qxcli

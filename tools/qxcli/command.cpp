/*
 * Builds the one command table from the family tables and checks what the command line gave
 * against it. commandTable() joins the families' rows, and the destroys and watches marks on a row
 * add its shared options. An Args is then made for the chosen command, and its constructor tries
 * out the values with the same parsers the getters use later. The getters parse again from the
 * stored text, so Args keeps strings and no parsed values. Whether an adapter is present is asked
 * of the library only when a command calls adapter() or adapters().
 */
#include "command.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <qxapi/adapter.h>
#include <qxapi/status.h>

namespace qxcli {

// The digits behind an optional 0x are read in base 16, all others in base 10: "0x1F" gives 31 and
// "010" gives 10. The value must not exceed max, which lets callers cast the result to a narrower
// type.
uint64_t parseNumber(const std::string& text, uint64_t max, const std::string& what) {
  // strtoull takes a sign and leading blanks: neither is a number here.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
    usageError(fmt::format("{}: '{}' is not a number", what, text));
  // Decimal or 0x-hexadecimal; a leading zero does not make a number octal.
  const bool hexadecimal = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value =
      std::strtoull(text.c_str() + (hexadecimal ? 2 : 0), &end, hexadecimal ? 16 : 10);
  // Digits only: strtoull would also take a second "0x" after the first.
  const bool digits = std::all_of(text.begin() + (hexadecimal ? 2 : 0), text.end(), [&](char c) {
    return hexadecimal ? std::isxdigit(static_cast<unsigned char>(c))
                       : std::isdigit(static_cast<unsigned char>(c));
  });
  // all_of holds for an empty range, so a bare "0x" passes the digit test and needs the size test
  // to be refused.
  if ((hexadecimal && text.size() == 2) || !digits)
    usageError(fmt::format("{}: '{}' is not a number", what, text));
  if (*end != '\0') usageError(fmt::format("{}: '{}' is not a number", what, text));
  // On overflow strtoull returns the largest unsigned long long, which would pass value > max when
  // max is that same number; ERANGE catches this case.
  if (errno == ERANGE || value > max)
    usageError(fmt::format("{}: {} is above the largest value, {}", what, text, max));
  return value;
}

// The serial prefix is tested first and is case-sensitive. One of the two fields is filled:
// "serial:AB1" gives no ID and the serial "AB1", "0x10" gives ID 16 and an empty serial.
DiskName parseDisk(const std::string& text, const std::string& what) {
  static const std::string kSerial = "serial:";
  if (text.rfind(kSerial, 0) == 0) {
    if (text.size() == kSerial.size()) usageError(fmt::format("{}: 'serial:' names no serial number", what));
    return {std::nullopt, text.substr(kSerial.size())};
  }
  // parseNumber would refuse this text as well, but its message does not mention the serial form.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
    usageError(fmt::format("{}: '{}' is no disk ID (a number, or serial:TEXT)", what, text));
  // The limit 0xFFFE keeps out 0xFFFF, which the DG commands take as the mark of an empty ID
  // entry, and makes the cast lossless.
  return {static_cast<QX_U16>(parseNumber(text, 0xFFFE, what)), {}};
}

// Separators go first and pairs are cut afterwards: "01:ab cd" becomes "01abcd" and gives 1, 171,
// 205. Each pair gets its own "0x" for parseNumber, so a typed "0x12" fails at its first pair,
// "0x0x".
std::vector<uint8_t> parseHexBytes(const std::string& text, const std::string& what) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':') digits += c;
  if (digits.empty() || digits.size() % 2 != 0) usageError(what + " takes hex bytes, two digits each");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(parseNumber("0x" + digits.substr(i, 2), 0xFF, what)));
  return out;
}

// The comparison ignores case, while the error quotes the text as it was typed. The function ends
// without a return, so it relies on usageError to throw.
bool parseSwitch(const std::string& text, const std::string& what) {
  std::string t = text;
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "on" || t == "yes" || t == "true" || t == "1") return true;
  if (t == "off" || t == "no" || t == "false" || t == "0") return false;
  usageError(fmt::format("{}: '{}' is not on or off", what, text));
}

// Args keeps a reference to the command, so the CommandEntry must outlive it. The checks run from
// the general to the single option, and the first that fails throws.
Args::Args(const CommandEntry& command, std::map<std::string, std::vector<std::string>> given,
           std::optional<std::string> globalAdapter)
    : command_(command), given_(std::move(given)), globalAdapter_(std::move(globalAdapter)) {
  const bool addressesAdapters = std::any_of(
      command_.options.begin(), command_.options.end(),
      [](const OptionEntry& o) { return o.value == Value::Adapter || o.value == Value::Adapters; });
  if (globalAdapter_ && !addressesAdapters)
    usageError(
        fmt::format("{} addresses no adapter: --adapter does not apply", fmt::join(command_.path, " ")));
  // The watches test must come first: has() throws a logic_error for an option the command does
  // not declare, and --watch is declared for marked commands.
  if (command_.watches && !has("--watch"))
    for (const char* option : {"--interval", "--timeout"})
      if (has(option)) usageError(fmt::format("{} goes with --watch", option));
  // Parse every value now, so a bad one fails before the command sends anything.
  for (const OptionEntry& o : command_.options) {
    auto g = given_.find(o.name);
    const bool present = g != given_.end() && !g->second.empty();
    // An Adapter positional may be left out when --adapter is given, so it is judged by
    // adapterText() and not by its own presence or its required mark.
    if (o.value == Value::Adapter) {
      if (!adapterText()) usageError(fmt::format("an adapter is needed: give {} or --adapter", o.name));
      continue;
    }
    if (o.required && !present) usageError(fmt::format("{} is required", o.name));
    if (!present) continue;
    for (const std::string& v : g->second) {
      if (o.value == Value::Number) parseNumber(v, o.max, o.name);
      if (o.value == Value::Switch) parseSwitch(v, o.name);
      if (o.value == Value::Disk) parseDisk(v, o.name);
    }
  }
  // This tests that the ID is a number, not that the adapter exists. Calling adapterText() also
  // reports a positional that contradicts --adapter, before the command runs.
  if (auto a = adapterText(); a && *a != "all") parseNumber(*a, QX_NO_ADAPTER_ID, "adapter ID");
}

// An unknown name here is a mistake in a command's own code, not in what the user typed, hence
// logic_error and not a usage failure.
const OptionEntry& Args::entry(const std::string& name) const {
  for (const OptionEntry& o : command_.options)
    if (o.name == name) return o;
  throw std::logic_error("qxcli: command asks for an option it does not declare: " + name);
}

bool Args::has(const std::string& name) const {
  // Called for its throw alone, so a misspelt option name shows up instead of reading as "not
  // given".
  entry(name);
  auto g = given_.find(name);
  return g != given_.end() && !g->second.empty();
}

namespace {
// The value a Number option stands for when it is left out, when its default is a number.
std::optional<uint64_t> defaultNumber(const OptionEntry& o) {
  const std::string& d = o.byDefault;
  // Prose defaults such as "none" give no number. A default that starts with a digit must be a
  // number throughout: "2, for RAID 60 4", shown for --parity, would be refused by parseNumber, so
  // that option is read with a fallback.
  if (d.empty() || !std::isdigit(static_cast<unsigned char>(d.front()))) return std::nullopt;
  return parseNumber(d, o.max, o.name);
}
}  // namespace

// The last value given wins, then a numeric byDefault; with neither, the option counts as
// required.
uint64_t Args::number(const std::string& name) const {
  const OptionEntry& o = entry(name);
  if (!has(name)) {
    if (const std::optional<uint64_t> d = defaultNumber(o)) return *d;
    usageError(fmt::format("{} is required", name));
  }
  return parseNumber(given_.at(name).back(), o.max, name);
}

// The fallback goes before byDefault, which then serves as help text alone.
uint64_t Args::number(const std::string& name, uint64_t fallback) const {
  return has(name) ? number(name) : fallback;
}

// A Switch left out reads as false, the same as "off". A command that must tell them apart asks
// has() first.
bool Args::boolean(const std::string& name) const {
  const OptionEntry& o = entry(name);
  if (!has(name)) return false;
  return o.value == Value::Flag || parseSwitch(given_.at(name).back(), name);
}

std::string Args::text(const std::string& name) const {
  entry(name);
  return has(name) ? given_.at(name).back() : std::string();
}

std::vector<std::string> Args::texts(const std::string& name) const {
  entry(name);
  return has(name) ? given_.at(name) : std::vector<std::string>();
}

std::optional<std::string> Args::adapterText() const {
  std::optional<std::string> positional;
  for (const OptionEntry& o : command_.options) {
    if (o.value != Value::Adapter && o.value != Value::Adapters) continue;
    auto g = given_.find(o.name);
    if (g != given_.end() && !g->second.empty()) positional = g->second.back();
  }
  if (positional && globalAdapter_ && *positional != *globalAdapter_)
    usageError(fmt::format("adapter {} and --adapter {} disagree", *positional, *globalAdapter_));
  return positional ? positional : globalAdapter_;
}

namespace {
// Adapter IDs run from 0 to count - 1. With two adapters, ID 2 fails and the message says "0 to
// 1"; the count of 0 has its own text because count - 1 would make no sense there.
QX_U8 present(QX_U8 id) {
  const QX_U8 count = QX_Adapter_GetCount();
  if (id < count) return id;
  Failure f = statusFailure(QX_STATUS_NO_ADAPTER, fmt::format("adapter {}", id));
  f.message += count == 0 ? " (no adapters found)" : fmt::format(" (adapters present: 0 to {})", count - 1);
  throw Error(std::move(f));
}
}  // namespace

// The constructor lets the word "all" through, so it has to be refused here, before parseNumber
// would call it a bad number.
QX_U8 Args::adapter() const {
  auto a = adapterText();
  if (!a || *a == "all") usageError("an adapter is needed: give its ID or --adapter");
  return present(static_cast<QX_U8>(parseNumber(*a, QX_NO_ADAPTER_ID, "adapter ID")));
}

bool Args::namesOneAdapter() const {
  auto a = adapterText();
  return a && *a != "all";
}

// A named adapter that is absent throws through adapter(), whereas "all" on a machine without
// adapters gives an empty list.
std::vector<QX_U8> Args::adapters() const {
  auto a = adapterText();
  if (a && *a != "all") return {adapter()};
  std::vector<QX_U8> all;
  for (QX_U8 id = 0, count = QX_Adapter_GetCount(); id < count; ++id) all.push_back(id);
  return all;
}

// Reading stops at the first NUL or at size, so a field filled to its last byte needs no NUL.
// Blanks are trimmed after unprintable bytes became '?', so those stay: a blank, "QX", byte 1 and
// a blank give "QX?".
std::string fixedText(const uint8_t* bytes, size_t size) {
  std::string s;
  for (size_t i = 0; i < size && bytes[i] != 0; ++i)
    s += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '?';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

Field adapterField(QX_U8 id) { return number("adapter", "Adapter", id); }

Field hexField(std::string key, std::string label, const uint8_t* data, size_t size) {
  std::string h;
  for (size_t i = 0; i < size; ++i) h += fmt::format("{:02x}", data[i]);
  return {std::move(key), std::move(label), h, h.empty() ? "-" : h};
}

std::string Args::commandName() const { return fmt::format("qxcli {}", fmt::join(command_.path, " ")); }

// This sets the mark alone; commandTable() adds the options for it. Taking and returning the entry
// by value lets the two marks nest.
CommandEntry destroying(CommandEntry entry) {
  entry.destroys = true;
  return entry;
}

CommandEntry watching(CommandEntry entry) {
  entry.watches = true;
  return entry;
}

std::vector<CommandEntry> commandTable() {
  std::vector<CommandEntry> all;
  for (auto table : {adapterCommands, bbuCommands,      phyCommands,       pdCommands,      blockCommands,
                     vdCommands,      statusCommands,   eventCommands,     versionCommands, flashCommands,
                     osdiskCommands,  spareCommands,    enclosureCommands, diskCommands,    dgCommands,
                     aesCommands,     settingsCommands, tandrelCommands,   supportCommands, monitorCommands})
    for (CommandEntry& c : table()) all.push_back(std::move(c));
  // The shared options go behind the family's own, so positionals keep their place.
  for (CommandEntry& c : all) {
    if (c.destroys)
      c.options.push_back({"--yes", "Go on without asking (needed without a terminal)", Value::Flag});
    if (c.watches) {
      c.options.push_back(
          {"--watch", "Follow the activity until it ends (Ctrl-C stops following; it goes on)", Value::Flag});
      c.options.push_back({.name = "--interval",
                           .help = "Seconds between two looks with --watch",
                           .max = 3600,
                           .byDefault = "2"});
      // The default is prose, so Args::number without a fallback would report --timeout as
      // required when it is left out.
      c.options.push_back({.name = "--timeout",
                           .help = "With --watch: stop following after this many seconds (exit code 11)",
                           .max = 0xFFFFFFFF,
                           .byDefault = "none, until the activity ends"});
    }
    // The check runs after the marks added their options, so it also catches a family that
    // declares --yes or --watch itself on a marked row.
    std::set<std::string> names;
    for (const OptionEntry& o : c.options)
      if (!names.insert(o.name).second)
        throw std::logic_error(fmt::format("qxcli: {} declares {} twice", fmt::join(c.path, " "), o.name));
  }
  return all;
}

}  // namespace qxcli

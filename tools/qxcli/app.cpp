// The application: builds the parser from the family tables, starts and
// stops the library around one command, and sends its result or failure to
// the writer of the chosen form.
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <set>

#include <fmt/format.h>
#include <qxapi/api.h>
#include <CLI/CLI.hpp>

#include "command.h"
#include "command_tree.h"
#include "output.h"
#include "qxcli.h"
#include "signals.h"
#include "vd_watch.h"

namespace qxcli {
namespace {

// The top level's help ends with the exit codes, from the one table of them.
std::string footer() {
  std::string text = "Exit codes:\n";
  for (const ExitCodeText& e : exitCodeTexts()) text += fmt::format("  {:<2} {}\n", e.code, e.meaning);
  text +=
      "  129, 130, 143  ended by SIGHUP, SIGINT, SIGTERM (after the library call under way; a second\n"
      "      signal ends qxcli at once; qxcli monitor exits 0, its normal end)\n"
      "qxcli status exits as a monitoring check does instead: 0 OK, 1 WARNING,\n"
      "2 CRITICAL, 3 UNKNOWN (any failure), with a one-line summary first.\n"
      "\n"
      "With --json every output, errors included, is one JSON object on standard\n"
      "output with \"schema\": \"qxcli/2\" and \"exit_code\" (see docs/qxcli.md); --watch\n"
      "and --follow write JSON Lines, one object a line, the last one the result.";
  return text;
}

// Subcommand help points to the top level instead of repeating the whole table.
constexpr const char* kSubFooter = "Exit codes: see 'qxcli --help'.";

}  // namespace

const std::map<std::string, std::string>& groupSummaries() {
  static const std::map<std::string, std::string> summaries = {
      {"adapter", "Adapters: list, information, configuration, alarm, sensor and registers"},
      {"adapter config", "Read or change an adapter's configuration"},
      {"adapter register", "Read or write an adapter register"},
      {"bbu", "The battery backup unit of an adapter"},
      {"phy", "The SAS/SATA PHYs of an adapter's ports"},
      {"pd", "Physical disks: list, details, settings, SMART flags, roles, activities, locate LED"},
      {"block", "Blocks: the extents of disks that VDs are built of"},
      {"expander", "SAS expanders"},
      {"pm", "SATA port multipliers"},
      {"vd", "Virtual disks: list, details, states, settings"},
      {"osdisk", "The running system's disks: which disks and VDs hold it"},
      {"vd config", "Read or change a VD's settings"},
      {"flash", "Firmware flash: image files, images, regions, bytes and NVSRAM"},
      {"flash byte", "Read or write flash bytes"},
      {"pd passthrough", "Pass an ATA or SCSI command to a disk"},
      {"ssd", "SSD services: vendor diagnostics, SMART data sector, microcode download"},
      {"flash nvsram", "Read or write NVSRAM bytes"},
      {"spare", "Spare disks: what is in use and what is free"},
      {"enclosure", "Enclosures: list, details, element states and sensor thresholds"},
      {"dg", "Disk groups: list, details, settings, create, VDs in them, migrate, rebuild, activities"},
      {"dg config", "Read or change a DG's settings"},
      {"dg vd", "VDs inside a DG"},
      {"package", "Package VDs: a DG and its one VD made or deleted in one step"},
      {"aes", "AES encryption of the ports: key entries, links, port switches"},
      {"aes entry", "Store, check or re-authenticate a key entry"},
      {"settings", "Settings the host keeps for adapters that do not keep their own"},
      {"tandrel", "Tandrel tiering: SSD segments, VD-disk links, entry tables, host device paths"},
      {"tandrel segment", "Assign or release SSD segments of a Tandrel VD"},
      {"tandrel magic", "Host device paths of VDs and disks"},
      {"debug", "Debug access for engineering: raw sectors, address map, bad-block table, error injection"},
      {"oem", "OEM data of the adapter, its disks and VDs"},
      {"oem adapter", "The adapter's OEM record and information"},
  };
  return summaries;
}

namespace {

// Where a user tries each group (and top-level command) under qxsim run: the built-in machine shows every
// family; the example scenario (a path under examples/) shows what it cannot.
struct Example {
  const char* file;
  const char* shows;
};
const std::map<std::string, Example>& groupScenarios() {
  static const std::map<std::string, Example> scenarios = {
      {"adapter", {"scenarios/settings.json", "an adapter that keeps its own settings"}},
      {"bbu", {"scenarios/raid-with-feature-bits.json", "an adapter without the battery feature"}},
      {"phy", {"scenarios/storage.json", "PHYs linked to two expanders and a port multiplier"}},
      {"pd", {"scenarios/storage.json", "hidden disks, RCT lists, 520-byte sectors and disk activities"}},
      {"block", {"scenarios/storage.json", "free blocks and migration reserves on many disks"}},
      {"expander", {"scenarios/storage.json", "two expanders, one behind the other"}},
      {"pm", {"scenarios/storage.json", "a port multiplier (the built-in machine has none)"}},
      {"vd", {"scenarios/raid-engine.json", "free disks and fast activities to create and watch VDs on"}},
      {"osdisk", {"scenarios/root-on-vd.json", "the running system on VD 1 (root-on-lvm.json: on LVM)"}},
      {"flash", {"scenarios/older-adapters.json", "an adapter that takes no size announcement"}},
      {"ssd", {"scenarios/disks.json", "an SSD beside a worn disk and a SAS disk that refuses ATA commands"}},
      {"spare", {"scenarios/disk-groups.json", "a DG's dedicated spare"}},
      {"enclosure", {"scenarios/enclosures.json", "two enclosures, one without a threshold page"}},
      {"dg", {"scenarios/disk-groups.json", "free disks, and rebuilds and migrations that end in 10 s"}},
      {"package", {"scenarios/older-adapters.json", "an adapter without package VDs"}},
      {"aes", {"scenarios/aes.json", "two key entries and a free disk to encrypt"}},
      {"settings",
       {"scenarios/settings.json", "adapters whose host keeps their settings, and one that keeps its own"}},
      {"tandrel", {"scenarios/tandrel.json", "a Tandrel VD with hard disks free to link"}},
      {"events", {"events.json", "a timeline: a member disk leaves, its VD degrades, a spare rebuilds it"}},
      {"status", {"scenarios/storage.json", "offline VDs (CRITICAL)"}},
      {"quick-create", {"scenarios/raid-engine.json", "four free disks of one size"}},
      {"debug",
       {"scenarios/raid-engine.json", "free disks to write raw sectors on without a VD's data at stake"}},
      {"oem", {"scenarios/older-adapters.json", "adapters without OEM data"}},
      {"rescan", {"scenarios/two-character-adapters.json", "two adapters on the driver's character devices"}},
      {"inquiry", {"scenarios/enclosures.json", "enclosures that answer as SCSI generic nodes"}},
      {"monitor", {"events.json", "a timeline of events to follow into the system log"}},
      {"metrics", {"scenarios/storage.json", "offline VDs, unusable disks and a rebuild in the metrics"}},
  };
  return scenarios;
}

// The help's last lines of a top-level group or command: where to try it, and the exit codes.
std::string footerOf(const std::string& name) {
  auto example = groupScenarios().find(name);
  if (example == groupScenarios().end()) return kSubFooter;
  return fmt::format(
      "Try it: qxsim run -- qxcli {0} ... on the built-in machine, which has every family;\n"
      "qxsim run --scenario examples/{1} -- qxcli {0} ... shows\n{2}.\n{3}",
      name, example->second.file, example->second.shows, kSubFooter);
}

// Joins the first count words: {"aes", "entry", "set"} with 2 gives "aes entry". A count beyond
// the path's length gives the whole path.
std::string join(const std::vector<std::string>& path, size_t count) {
  std::string s;
  for (size_t i = 0; i < count && i < path.size(); ++i) s += (i ? " " : "") + path[i];
  return s;
}

// Whether the command line holds one of @options; --json must shape usage errors too, which the parser
// reports before it has read it.
bool given(int argc, char** argv, std::initializer_list<const char*> options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    for (const char* o : options)
      if (std::strcmp(argv[i], o) == 0) return true;
  }
  return false;
}
bool wantsJson(int argc, char** argv) { return given(argc, argv, {"--json"}); }

// Declared ahead because usageMessage needs it before its definition.
std::optional<std::string> parsedPath(CLI::App& app);

// The deepest command or group the parser entered.
CLI::App* deepest(CLI::App& app) {
  // Without a filter, get_subcommands returns the subcommands that were parsed, so following the
  // first one leads down the path the user typed. With no command given the result is the app
  // itself.
  CLI::App* a = &app;
  while (!a->get_subcommands().empty()) a = a->get_subcommands().front();
  return a;
}

// A usage error in words: CLI11 reports a mistyped command as a missing one.
std::string usageMessage(CLI::App& app, const CLI::ParseError& e) {
  CLI::App* at = deepest(app);
  // Groups and the app require a subcommand, commands at the end of a path do not. At such a
  // command the error concerns its options, and CLI11's own text fits.
  if (at->get_require_subcommand_min() == 0) return e.what();
  std::vector<std::string> names;
  // The filter that accepts everything makes CLI11 list the defined subcommands rather than the
  // parsed ones.
  for (CLI::App* sub : at->get_subcommands([](CLI::App*) { return true; })) names.push_back(sub->get_name());
  const std::string where = at == &app ? "qxcli" : "qxcli " + parsedPath(app).value_or("");
  // "qxcli aes entry foo" gives "'foo' is no command of qxcli aes entry" with the names set,
  // verify and passwd; a bare "qxcli aes entry" has no words left and gets the "needs a command"
  // text.
  std::vector<std::string> rest = at->remaining();
  if (rest.empty()) rest = app.remaining(true);  // unknown words fall through to the top
  if (!rest.empty())
    return fmt::format("'{}' is no command of {} (commands: {})", rest.front(), where,
                       fmt::join(names, ", "));
  return fmt::format("{} needs a command: {}", where, fmt::join(names, ", "));
}

// The command named so far, for errors met while parsing.
std::optional<std::string> parsedPath(CLI::App& app) {
  // Walks like deepest but collects the names, leaving out that of the app itself. Nothing parsed
  // yields nullopt rather than an empty string, so callers can tell that there is no command to
  // name.
  std::string name;
  for (CLI::App* a = &app; !a->get_subcommands().empty();) {
    a = a->get_subcommands().front();
    name += (name.empty() ? "" : " ") + a->get_name();
  }
  if (name.empty()) return std::nullopt;
  return name;
}

// Help shows the adapter ID of a command that needs one as required: the
// parser itself cannot insist on it, since --adapter may stand in.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    if (needsAdapter.count(app) != 0) {
      // CLI11 puts optional positionals in brackets; the five characters " [ID]" become " ID". The
      // match depends on the positional being named ID in the command table.
      const size_t at = usage.find(" [ID]");
      if (at != std::string::npos) usage.replace(at, 5, " ID");
    }
    return usage;
  }
  // Filled by run while it adds the options; the pointers refer to subcommands owned by the app.
  std::set<const CLI::App*> needsAdapter;
};

// The library's lifetime: one initialisation per run of the tool; a signal waits for the library call under
// way.
class LibraryScope {
 public:
  LibraryScope() {
    QX_API_Initialize();
    DeferredSignals::exitIfSignalled();
  }
  ~LibraryScope() {
    QX_API_Finalize();
    DeferredSignals::exitIfSignalled();
  }
  LibraryScope(const LibraryScope&) = delete;
  LibraryScope& operator=(const LibraryScope&) = delete;

 private:
  // As a member it is constructed before the constructor body and destroyed after the destructor
  // body, so signals are deferred during QX_API_Initialize and QX_API_Finalize too.
  DeferredSignals signals_;
};

// One command at the end of a path, with the storage its parser options write into. The parser
// keeps references to the map elements, which std::map leaves in place as more are inserted; the
// Bound itself must not be moved or copied after binding.
struct Bound {
  const CommandEntry* entry = nullptr;
  CLI::App* app = nullptr;
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, int64_t> flags;
};

}  // namespace

std::string typeName(const OptionEntry& o) {
  switch (o.value) {
    case Value::Number:
      return o.max > 0xFF ? "N" : fmt::format("0-{}", o.max);
    case Value::Switch:
      return "on|off";
    case Value::Text:
      return "TEXT";
    case Value::Flag:
      return "";
    case Value::Adapter:
      return "";  // the positional's name says it
    case Value::Adapters:
      return "";
    case Value::Disk:
      return "N|serial:S";
  }
  return "";
}

std::string helpOf(const OptionEntry& o) {
  std::string help = o.help;
  if (o.required) help += " (required)";
  if (!o.byDefault.empty()) help += fmt::format(" (default: {})", o.byDefault);
  if (o.repeated) help += " (may be repeated)";
  return help;
}

namespace {

// The health commands' failures exit Unknown and are reported where a monitoring system reads.
Failure asHealth(Failure f) {
  f.health = true;
  f.code = static_cast<ExitCode>(Health::Unknown);
  return f;
}

int run(int argc, char** argv, Writer& writer, std::ostream& out, std::ostream& err, bool& health) {
  CLI::App app{"qxcli - manage the RAID host adapters of this machine through libqxapi", "qxcli"};
  auto formatter = std::make_shared<Formatter>();
  app.formatter(formatter);
  app.footer(kSubFooter);  // subcommands inherit it; the table itself is the top level's
  app.set_version_flag("--version",
                       fmt::format("qxcli {} (libqxapi {}, JSON schema {})", QXCLI_VERSION,
                                   reinterpret_cast<const char*>(QX_API_Version()), kSchema),
                       "Print the versions of qxcli and of the library");
  app.require_subcommand(1);
  app.fallthrough();  // global options may follow the command
  bool json = false;  // read before parsing (wantsJson); declared so the parser knows it
  app.add_flag("--json", json, fmt::format("Print one JSON object (schema {}) instead of tables", kSchema));
  std::string adapterOption;
  CLI::Option* adapterFlag =
      app.add_option("--adapter", adapterOption, "The adapter (virtual ID) a command addresses")
          ->type_name("ID");

  const std::vector<CommandEntry> entries = commandTable();
  std::list<Bound> bound;  // options write into these: their addresses must stay put
  std::map<std::string, CLI::App*> groups;
  for (const CommandEntry& entry : entries) {
    CLI::App* parent = &app;
    for (size_t depth = 1; depth < entry.path.size(); ++depth) {
      const std::string name = join(entry.path, depth);
      auto g = groups.find(name);
      if (g == groups.end()) {
        auto summary = groupSummaries().find(name);
        CLI::App* group = parent->add_subcommand(entry.path[depth - 1],
                                                 summary != groupSummaries().end() ? summary->second : "");
        group->require_subcommand(1);
        if (depth == 1) group->footer(footerOf(name));  // its commands inherit it
        g = groups.emplace(name, group).first;
      }
      parent = g->second;
    }
    Bound& b = bound.emplace_back();
    b.entry = &entry;
    b.app = parent->add_subcommand(entry.path.back(), entry.summary);
    if (entry.path.size() == 1) b.app->footer(footerOf(entry.path[0]));
    for (const OptionEntry& o : entry.options) {
      if (o.value == Value::Adapter) {
        formatter->needsAdapter.insert(b.app);
        b.app->add_option(o.name, b.values[o.name], o.help + " (required; --adapter ID may stand in)")
            ->type_name("")
            ->expected(1)
            ->allow_extra_args(false);  // a positional after it (pd cache ID on) is its own
        continue;
      }
      const std::string help = helpOf(o);
      if (o.value == Value::Flag) {
        b.app->add_flag(o.name, b.flags[o.name], help);
        continue;
      }
      CLI::Option* option = b.app->add_option(o.name, b.values[o.name], help)
                                ->type_name(typeName(o))
                                ->allow_extra_args(false);  // one value per occurrence
      if (!o.repeated) option->expected(1);
      if (o.hidden) option->group("");
    }
  }

  app.footer(footer());
  auto isHealth = [&](const std::optional<std::string>& path) {
    for (const CommandEntry& entry : entries)
      if (entry.health && path && join(entry.path, entry.path.size()) == *path) return true;
    return false;
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::CallForVersion*>(&e) && wantsJson(argc, argv)) {
      writer.result("version", versionDocument());
      return 0;
    }
    if (e.get_exit_code() == 0) return app.exit(e, out, err);  // --help, --version
    Failure f;
    f.code = ExitCode::Usage;
    f.source = Source::Usage;
    f.message = usageMessage(app, e);
    health = isHealth(parsedPath(app));
    return printFailure(writer, parsedPath(app), health ? asHealth(f) : f);
  }

  std::optional<std::string> globalAdapter;
  if (adapterFlag->count() > 0) globalAdapter = adapterOption;
  for (Bound& b : bound) {
    if (!b.app->parsed()) continue;
    const std::string name = join(b.entry->path, b.entry->path.size());
    health = b.entry->health;
    try {
      for (auto& [flag, count] : b.flags)
        if (count > 0) b.values[flag] = {"1"};
      Args args(*b.entry, b.values, globalAdapter);  // usage errors end here, before the library starts
      args.setStream({&out, wantsJson(argc, argv)});
      LibraryScope library;
      const Document document = b.entry->run(args);
      if (!document.streamed) writer.result(name, document);
      return document.exitCode;
    } catch (const Error& e) {
      return printFailure(writer, name, health ? asHealth(e.failure()) : e.failure());
    }
  }
  Failure f;
  f.code = ExitCode::Usage;
  f.source = Source::Usage;
  f.message = "no command given";
  return printFailure(writer, parsedPath(app), f);
}

}  // namespace
}  // namespace qxcli

int qxcli_main(int argc, char** argv, std::ostream& out, std::ostream& err,
               const std::function<bool()>& close) {
  using namespace qxcli;
  std::unique_ptr<Writer> writer = wantsJson(argc, argv) ? jsonWriter(out) : tableWriter(out, err);
  if (given(argc, argv, {"--watch", "--follow"})) writer->streaming();
  // The watch loops of the VD commands write their updates where the result goes.
  vdHooks().out = &out;
  vdHooks().json = wantsJson(argc, argv);
  bool health = false;
  int code = 0;
  try {
    code = run(argc, argv, *writer, out, err, health);
  } catch (const std::exception& e) {
    Failure f;
    f.code = ExitCode::Internal;
    f.source = Source::Tool;
    f.message = fmt::format("internal error: {}", e.what());
    code = printFailure(*writer, std::nullopt, health ? asHealth(f) : f);
  }
  // A full disk or a closed pipe is a failure, not a silent success.
  int reason = 0;
  if (out) {
    errno = 0;
    out.flush();
    if (!out) reason = errno;
  }
  bool written = static_cast<bool>(out);
  if (close) {
    errno = 0;
    if (!close()) {
      written = false;
      if (reason == 0) reason = errno;
    }
  }
  if (written) return code;
  err << "qxcli: cannot write standard output" << (reason ? std::string(": ") + std::strerror(reason) : "")
      << '\n';
  if (code != 0) return code;  // the command's own failure says more
  return health ? static_cast<int>(Health::Unknown) : static_cast<int>(ExitCode::Output);
}

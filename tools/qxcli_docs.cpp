// qxcli_docs: the parts of qxcli's manual and its bash completion that are
// made from the tool itself, so they list what the parser takes.
//   qxcli_docs man TEMPLATE EXIT_CODES_MD DATE VERSION OUT
//       TEMPLATE with @OPTIONS@ (the global options of `qxcli --help`),
//       @COMMANDS@ (every command of the command table with its options),
//       @EXIT_STATUS@, @HEALTH_STATUS@ (the tables under "Exit codes" and
//       "qxcli status" of EXIT_CODES_MD, docs/qxcli.md),
//       @DATE@ and @VERSION@ filled in.
//   qxcli_docs completion OUT
// Exit 0, or 1 with the reason.
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_tree.h"
#include "qxcli.h"

namespace qxcli_docs {
namespace {

using qxcli::CommandEntry;
using qxcli::OptionEntry;
using qxcli::Value;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string joined(const std::vector<std::string>& words, size_t count) {
  std::string s;
  for (size_t i = 0; i < count && i < words.size(); ++i) s += (i ? " " : "") + words[i];
  return s;
}

// --- The global options, as `qxcli --help` lists them -------------------------

struct GlobalOption {
  std::vector<std::string> names;  // "-h", "--help"
  std::string value;               // "ID", or empty for a flag
  std::string help;
};

std::vector<GlobalOption> globalOptions() {
  std::ostringstream out, err;
  std::string program = "qxcli", help = "--help";
  char* argv[] = {program.data(), help.data(), nullptr};
  qxcli_main(2, argv, out, err);
  std::istringstream lines(out.str());
  std::vector<GlobalOption> options;
  bool inOptions = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Options:" || line == "OPTIONS:") {
      inOptions = true;
      continue;
    }
    if (!inOptions) continue;
    if (line.empty()) break;
    // "  -h,--help                   Print this help message and exit"
    const size_t start = line.find_first_not_of(' ');
    const size_t gap = line.find("  ", start);
    if (start == std::string::npos || gap == std::string::npos || line[start] != '-') continue;
    GlobalOption o;
    std::string names = line.substr(start, gap - start);
    if (const size_t space = names.find(' '); space != std::string::npos) {
      o.value = names.substr(space + 1);
      names.resize(space);
    }
    std::istringstream split(names);
    for (std::string name; std::getline(split, name, ',');) o.names.push_back(name);
    o.help = line.substr(line.find_first_not_of(' ', gap));
    options.push_back(o);
  }
  if (options.empty()) throw std::runtime_error("qxcli --help lists no options");
  return options;
}

// --- The manual ---------------------------------------------------------------

// Text as roff reads it: backslashes escaped, no line starting with a control character.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else
      out += c;
  }
  return out;
}

// Roff text broken at blanks into lines of at most 78 bytes, none starting with a control character.
std::string wrapped(const std::string& text) {
  std::string out, line;
  std::istringstream words(text);
  auto flush = [&] {
    if (line.empty()) return;
    if (line[0] == '.' || line[0] == '\'') line = "\\&" + line;
    out += line + '\n';
    line.clear();
  };
  for (std::string word; words >> word;) {
    if (!line.empty() && line.size() + 1 + word.size() > 78) flush();
    line += (line.empty() ? "" : " ") + word;
  }
  flush();
  return out;
}

// An option name with its dashes as minus signs.
std::string dashes(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// Markdown's `code` as bold.
std::string fromMarkdown(const std::string& text) {
  std::string out;
  bool code = false;
  for (char c : text) {
    if (c == '`') {
      out += code ? "\\fR" : "\\fB";
      code = !code;
      continue;
    }
    out += c == '\\' ? std::string("\\e") : c == '-' && code ? std::string("\\-") : std::string(1, c);
  }
  return out;
}

bool positional(const OptionEntry& o) { return o.name.empty() || o.name[0] != '-'; }

// "qxcli vd create ID --level TEXT --pd TEXT [options]" in roff.
std::string usageLine(const CommandEntry& c) {
  std::string line = "\\fBqxcli " + joined(c.path, c.path.size()) + "\\fR";
  bool optional = false;
  for (const OptionEntry& o : c.options) {
    if (o.hidden) continue;
    if (positional(o)) {
      const bool required = o.required || o.value == Value::Adapter;
      line += required ? " \\fI" + o.name + "\\fR" : " [\\fI" + o.name + "\\fR]";
    } else if (o.required) {
      line += " \\fB" + dashes(o.name) + "\\fR \\fI" + qxcli::typeName(o) + "\\fR";
    } else {
      optional = true;
    }
  }
  if (optional) line += " [\\fIoptions\\fR]";
  return line;
}

std::string optionEntry(const OptionEntry& o) {
  std::string head = positional(o) ? "\\fI" + o.name + "\\fR" : "\\fB" + dashes(o.name) + "\\fR";
  if (!positional(o) && o.value != Value::Flag) head += " \\fI" + roff(qxcli::typeName(o)) + "\\fR";
  const std::string help =
      o.value == Value::Adapter ? o.help + " (required; --adapter ID may stand in)" : qxcli::helpOf(o);
  return ".TP\n" + head + "\n" + wrapped(roff(help));
}

std::string commandsSection() {
  const std::vector<CommandEntry> commands = qxcli::commandTable();
  std::string out;
  std::set<std::string> groupsShown;
  for (const CommandEntry& c : commands) {
    const std::string group = c.path.front();
    if (groupsShown.insert(group).second) {
      auto summary = qxcli::groupSummaries().find(group);
      out += ".SS " + group + "\n";
      if (summary != qxcli::groupSummaries().end()) out += wrapped(roff(summary->second) + ".");
    }
    out += ".TP\n" + usageLine(c) + "\n" + wrapped(roff(c.summary) + ".");
    bool any = false;
    for (const OptionEntry& o : c.options) {
      if (o.hidden) continue;
      if (!any) out += ".RS\n";
      any = true;
      out += optionEntry(o);
    }
    if (any) out += ".RE\n";
  }
  return out;
}

std::string optionsSection() {
  std::string out;
  for (const GlobalOption& o : globalOptions()) {
    out += ".TP\n";
    for (size_t i = 0; i < o.names.size(); ++i) {
      if (i) out += ", ";
      out += "\\fB";
      out += dashes(o.names[i]);
      out += "\\fR";
    }
    if (!o.value.empty()) out += " \\fI" + o.value + "\\fR";
    out += '\n';
    out += wrapped(roff(o.help) + ".");
  }
  return out;
}

// The first table under the heading @heading of docs/qxcli.md as .TP entries: the first cell in bold, the
// others after it ("| Code | Meaning |", "| Exit | Health | When |").
std::string tableSection(const std::string& markdown, const std::string& heading) {
  std::istringstream lines(markdown);
  std::string out;
  bool inSection = false, inTable = false, header = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) {
      if (inTable) break;
      inSection = line == heading;
      continue;
    }
    if (!inSection) continue;
    if (line.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    std::vector<std::string> cells;
    std::istringstream split(line.substr(1));
    for (std::string cell; std::getline(split, cell, '|');) {
      const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    if (header || cells.size() < 2 || cells[0].find("---") != std::string::npos) {
      header = false;
      continue;
    }
    std::string text;
    for (size_t c = 1; c < cells.size(); ++c) text += (c > 1 ? ": " : "") + fromMarkdown(cells[c]);
    out += ".TP\n.B " + cells[0] + "\n" + wrapped(text);
  }
  if (out.empty()) throw std::runtime_error("no table under \"" + heading + "\"");
  return out;
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  const size_t at = text.find(key);
  if (at == std::string::npos) throw std::runtime_error("the template has no " + key);
  return text.replace(at, key.size(), value);
}

// A placeholder standing alone on its line is replaced with the line; one inside a line with the value.
std::string manual(const std::string& templ, const std::string& exitCodes, const std::string& date,
                   const std::string& version) {
  std::string text = templ;
  text = replaced(text, "@OPTIONS@\n", optionsSection());
  text = replaced(text, "@COMMANDS@\n", commandsSection());
  text = replaced(text, "@EXIT_STATUS@\n", tableSection(exitCodes, "## Exit codes"));
  text = replaced(text, "@HEALTH_STATUS@\n", tableSection(exitCodes, "## qxcli status"));
  for (size_t at; (at = text.find("@DATE@")) != std::string::npos;) text.replace(at, 6, date);
  for (size_t at; (at = text.find("@VERSION@")) != std::string::npos;) text.replace(at, 9, version);
  return text;
}

// --- The bash completion ------------------------------------------------------

// What a word after an option or in a positional's place is: the completion offers IDs, switch words or
// (left to bash's default) file names.
std::string kindOf(const OptionEntry& o) {
  switch (o.value) {
    case Value::Flag:
      return "flag";
    case Value::Switch:
      return "switch";
    case Value::Adapter:
      return "adapter";
    case Value::Adapters:
      return "adapters";
    case Value::Number:
      return "number";
    case Value::Text:
    case Value::Disk:  // an ID or serial:TEXT
      return "text";
  }
  return "text";
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string key(const std::vector<std::string>& path, size_t count) {
  return count == 0 ? "qxcli" : "qxcli " + joined(path, count);
}

std::string completion() {
  const std::vector<CommandEntry> commands = qxcli::commandTable();
  std::map<std::string, std::vector<std::string>> children;  // path -> child words, in order
  auto addChild = [&](const std::string& parent, const std::string& word) {
    std::vector<std::string>& list = children[parent];
    for (const std::string& w : list)
      if (w == word) return;
    list.push_back(word);
  };
  std::string options, positionals;
  for (const CommandEntry& c : commands) {
    // Keys start with the program's name: bash takes no empty key.
    for (size_t depth = 0; depth < c.path.size(); ++depth) addChild(key(c.path, depth), c.path[depth]);
    std::string opts, pos;
    for (const OptionEntry& o : c.options) {
      if (o.hidden) continue;
      (positional(o) ? pos : opts) += (positional(o) ? "" : o.name + ":") + kindOf(o) + " ";
    }
    const std::string path = key(c.path, c.path.size());
    options += "  [" + shellQuoted(path) + "]=" + shellQuoted(opts) + "\n";
    positionals += "  [" + shellQuoted(path) + "]=" + shellQuoted(pos) + "\n";
  }
  std::string tree;
  for (const auto& [path, words] : children) {
    std::string list;
    for (const std::string& w : words) list += (list.empty() ? "" : " ") + w;
    tree += "  [" + shellQuoted(path) + "]=" + shellQuoted(list) + "\n";
  }
  std::string globals;
  for (const GlobalOption& o : globalOptions())
    for (const std::string& name : o.names) globals += name + ":" + (o.value.empty() ? "flag" : "text") + " ";

  std::string out =
      "# bash completion for qxcli: made from its command table by qxcli_docs (do not edit).\n"
      "# By the words of a group or command (\"qxcli vd create\"): the words that may follow a group, a\n"
      "# command's options (NAME:KIND) and positionals (KIND); KIND is flag, switch, number, text, adapter\n"
      "# or adapters.\n";
  out += "declare -gA _qxcli_tree=(\n" + tree + ")\n";
  out += "declare -gA _qxcli_options=(\n" + options + ")\n";
  out += "declare -gA _qxcli_positionals=(\n" + positionals + ")\n";
  out += "_qxcli_globals=" + shellQuoted(globals) + "\n";
  out += R"BASH(
# The kind of option $2 of command $1 (flag when unknown).
_qxcli_kind() {
  local entry
  for entry in ${_qxcli_options[$1]-} $_qxcli_globals; do
    [[ ${entry%%:*} == "$2" ]] && { echo "${entry#*:}"; return; }
  done
  echo flag
}

# The adapter IDs qxcli finds (from its JSON adapter list; nothing when it cannot say within 3 s).
_qxcli_adapter_ids() {
  local runner=()
  command -v timeout >/dev/null && runner=(timeout 3)
  "${runner[@]}" "$1" --json adapter list 2>/dev/null | sed -n 's/^ *"id": \([0-9][0-9]*\),*$/\1/p'
}

_qxcli() {
  local cur=${COMP_WORDS[COMP_CWORD]} path=qxcli word kind expect="" given=0 i
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; ++i)); do
    word=${COMP_WORDS[i]}
    if [[ -n $expect ]]; then
      expect=""
    elif [[ $word == -* ]]; then
      [[ $word == *=* ]] && continue
      kind=$(_qxcli_kind "$path" "$word")
      [[ $kind == flag ]] || expect=$kind
    elif [[ -n ${_qxcli_tree[$path]+set} && " ${_qxcli_tree[$path]} " == *" $word "* ]]; then
      path+=" $word"
    elif [[ -n ${_qxcli_tree[$path]+set} ]]; then
      return  # no command of the group: nothing to offer
    else
      given=$((given + 1))
    fi
  done
  if [[ -z $expect && $cur != -* && -z ${_qxcli_tree[$path]+set} ]]; then
    local kinds=(${_qxcli_positionals[$path]-})
    expect=${kinds[given]-}
  fi
  case $expect in
    switch) COMPREPLY=($(compgen -W "on off" -- "$cur")); return ;;
    adapter | adapters)
      local ids
      ids=$(_qxcli_adapter_ids "${COMP_WORDS[0]}")
      [[ $expect == adapters ]] && ids+=" all"
      COMPREPLY=($(compgen -W "$ids" -- "$cur"))
      return
      ;;
    number | text) return ;;
  esac
  if [[ -n ${_qxcli_tree[$path]+set} && $cur != -* ]]; then
    COMPREPLY=($(compgen -W "${_qxcli_tree[$path]}" -- "$cur"))
  elif [[ -n ${_qxcli_options[$path]+set} || $cur == -* ]]; then
    local entry names=""
    for entry in ${_qxcli_options[$path]-} $_qxcli_globals; do names+=" ${entry%%:*}"; done
    COMPREPLY=($(compgen -W "$names" -- "$cur"))
  fi
}
complete -o bashdefault -o default -F _qxcli qxcli
)BASH";
  return out;
}

}  // namespace
}  // namespace qxcli_docs

int main(int argc, char** argv) {
  using namespace qxcli_docs;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "man") {
      writeFile(args[5], manual(readFile(args[1]), readFile(args[2]), args[3], args[4]));
      return 0;
    }
    if (args.size() == 2 && args[0] == "completion") {
      writeFile(args[1], completion());
      return 0;
    }
    std::cerr << "usage: qxcli_docs man TEMPLATE EXIT_CODES_MD DATE VERSION OUT | completion OUT\n";
  } catch (const std::exception& e) {
    std::cerr << "qxcli_docs: " << e.what() << '\n';
  }
  return 1;
}

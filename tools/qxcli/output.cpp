#include "output.h"

#include <algorithm>

#include <fmt/format.h>

namespace qxcli {

Field number(std::string key, std::string label, int64_t value, std::string_view unit) {
  std::string shown = unit.empty() ? fmt::format("{}", value) : fmt::format("{} {}", value, unit);
  return {std::move(key), std::move(label), value, std::move(shown)};
}

// JSON gets the plain number and only the table shows hex. The digits are a minimum, filled with
// zeros: 0x5b with 4 digits is shown as 0x005b.
Field hex(std::string key, std::string label, uint64_t value, int digits) {
  return {std::move(key), std::move(label), value, fmt::format("0x{:0{}x}", value, digits)};
}

// Here the JSON value is the hex text too, two digits a byte without separators: the bytes 5, 0
// and 160 become "0500a0".
Field address(std::string key, std::string label, const uint8_t* data, size_t size) {
  std::string shown;
  for (size_t i = 0; i < size; ++i) shown += fmt::format("{:02x}", data[i]);
  return {std::move(key), std::move(label), shown, shown};
}

// The dash stands for an empty value in tables only; JSON keeps the empty string.
Field text(std::string key, std::string label, std::string value) {
  std::string shown = value.empty() ? "-" : value;
  return {std::move(key), std::move(label), std::move(value), std::move(shown)};
}

Field flag(std::string key, std::string label, bool value, const char* yes, const char* no) {
  return {std::move(key), std::move(label), value, value ? yes : no};
}

Field state(std::string key, std::string label, uint64_t code, std::string word) {
  // The word is copied into the JSON data first, since the return below moves it away.
  nlohmann::ordered_json data = {{"value", code}, {"name", word}};
  return {std::move(key), std::move(label), std::move(data), std::move(word)};
}

Field coded(std::string key, std::string label, int64_t code, std::string word) {
  return {std::move(key), std::move(label), code, std::move(word)};
}

Field kibibytes(std::string key, std::string label, uint64_t kib) {
  std::string shown;
  // Uses the largest unit that divides evenly, so nothing is rounded: 2097152 is shown as 2 GiB,
  // but 1572864 as 1536 MiB and 1536 as 1536 KiB. Zero divides evenly by everything and is kept
  // out of the larger units to read 0 KiB.
  if (kib != 0 && kib % (1024 * 1024) == 0)
    shown = fmt::format("{} GiB", kib / (1024 * 1024));
  else if (kib != 0 && kib % 1024 == 0)
    shown = fmt::format("{} MiB", kib / 1024);
  else
    shown = fmt::format("{} KiB", kib);
  return {std::move(key), std::move(label), kib, std::move(shown)};
}

// An empty list is shown as "none" in tables and as an empty array in JSON.
Field words(std::string key, std::string label, const std::vector<std::string>& values) {
  std::string shown = values.empty() ? "none" : fmt::format("{}", fmt::join(values, ", "));
  return {std::move(key), std::move(label), values, std::move(shown)};
}

Field bytes(std::string key, std::string label, const uint8_t* data, size_t size) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  std::vector<std::string> shown;
  for (size_t i = 0; i < size; ++i) {
    array.push_back(data[i]);
    shown.push_back(fmt::format("{:02x}", data[i]));
  }
  return {std::move(key), std::move(label), std::move(array), fmt::format("{}", fmt::join(shown, " "))};
}

Field tableOnly(Field field) {
  field.shown = Shown::TableOnly;
  return field;
}

Field jsonOnly(Field field) {
  field.shown = Shown::JsonOnly;
  return field;
}

// The block functions return the document itself, so calls can be chained. Blocks are written in
// the order they are added.
Document& Document::record(std::string key, Row row, std::string title) {
  blocks.push_back({std::move(key), std::move(title), Layout::Record, {std::move(row)}, {}});
  return *this;
}

// A line gives the two writers different things: the table prints the row's title, while JSON
// takes its fields.
Document& Document::line(std::string key, Row row) {
  blocks.push_back({std::move(key), {}, Layout::Line, {std::move(row)}, {}});
  return *this;
}

Document& Document::lines(std::string key, std::vector<Row> rows, std::string empty) {
  blocks.push_back({std::move(key), {}, Layout::Lines, std::move(rows), std::move(empty)});
  return *this;
}

Document& Document::columns(std::string key, std::vector<Row> rows, std::string empty) {
  blocks.push_back({std::move(key), {}, Layout::Columns, std::move(rows), std::move(empty)});
  return *this;
}

Document& Document::records(std::string key, std::vector<Row> rows, std::string empty) {
  blocks.push_back({std::move(key), {}, Layout::Records, std::move(rows), std::move(empty)});
  return *this;
}

namespace {

// Declared ahead because the three functions call each other: a row adds its child blocks, and
// each block is built from rows.
nlohmann::ordered_json blockJson(const Block& block);
void addJson(nlohmann::ordered_json& object, const Block& block);

nlohmann::ordered_json rowJson(const Row& row) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const Field& f : row.fields)
    if (f.shown != Shown::TableOnly) object[f.key] = f.data;
  for (const Block& child : row.children) addJson(object, child);
  return object;
}

// A Line's fields stand in the enclosing object itself; other blocks under their key.
void addJson(nlohmann::ordered_json& object, const Block& block) {
  // Assigning by key means that a second block with the same key replaces the first, so keys must
  // differ within one object.
  if (block.layout != Layout::Line) {
    object[block.key] = blockJson(block);
    return;
  }
  if (block.rows.empty()) return;
  const nlohmann::ordered_json fields = rowJson(block.rows.front());
  // The fields merge into the enclosing object, so a line's key that is already there is
  // overwritten.
  for (auto f = fields.begin(); f != fields.end(); ++f) object[f.key()] = f.value();
}

nlohmann::ordered_json blockJson(const Block& block) {
  // A record becomes a single object, empty if it has no row. Columns and records become arrays
  // even for one row, so a reader need not handle two shapes.
  if (block.layout == Layout::Record)
    return block.rows.empty() ? nlohmann::ordered_json::object() : rowJson(block.rows.front());
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Row& row : block.rows) array.push_back(rowJson(row));
  return array;
}

// The pointers refer to the row's own fields, so the row must outlive the returned list.
std::vector<const Field*> shownInTables(const Row& row) {
  std::vector<const Field*> fields;
  for (const Field& f : row.fields)
    if (f.shown != Shown::JsonOnly) fields.push_back(&f);
  return fields;
}

// Terminal columns of a UTF-8 text (every code point is one column here).
size_t width(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a character and are skipped: "é" is C3 A9 in UTF-8 and
  // counts as 1, where size() would give 2 and shift the columns.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string padded(std::string_view s, size_t to) {
  std::string out(s);
  // Text wider than the target is left whole; the test also keeps the unsigned subtraction from
  // wrapping.
  out.append(to > width(s) ? to - width(s) : 0, ' ');
  return out;
}

class TableWriter : public Writer {
 public:
  TableWriter(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void result(const std::string&, const Document& document) override {
    bool first = true;
    for (const Block& block : document.blocks) {
      if (!first) out_ << '\n';
      first = false;
      this->block(block, "");
    }
  }

  void error(const std::optional<std::string>&, const Failure& failure) override {
    // A monitoring system reads the first line of standard output.
    if (failure.health) {
      out_ << toString(Health::Unknown) << ": " << failure.message << '\n';
      return;
    }
    err_ << "qxcli: " << failure.message << '\n';
    if (failure.code == ExitCode::Usage && failure.helpHint)
      err_ << "Run 'qxcli --help' for the commands and options.\n";
  }

 private:
  void block(const Block& block, const std::string& indent) {
    if (!block.title.empty()) out_ << indent << block.title << '\n';
    if (block.rows.empty()) {
      if (!block.empty.empty()) out_ << indent << block.empty << '\n';
      return;
    }
    switch (block.layout) {
      case Layout::Record:
        record(block.rows.front(), indent);
        break;
      case Layout::Line:
        out_ << indent << block.rows.front().title << '\n';
        break;
      case Layout::Lines:
        for (const Row& row : block.rows) out_ << indent << row.title << '\n';
        break;
      case Layout::Columns:
        columns(block.rows, indent);
        break;
      case Layout::Records:
        for (size_t i = 0; i < block.rows.size(); ++i) {
          if (i) out_ << '\n';
          out_ << indent << block.rows[i].title << '\n';
          record(block.rows[i], indent + "  ");
          for (const Block& child : block.rows[i].children) {
            out_ << '\n';
            this->block(child, indent + "  ");
          }
        }
        break;
    }
  }

  void record(const Row& row, const std::string& indent) {
    const std::vector<const Field*> fields = shownInTables(row);
    size_t labels = 0;
    // The extra 1 is for the colon, and one more space separates it from the value. With the
    // labels ID and Version the widest is 7, so both are padded to 9 and the values line up.
    for (const Field* f : fields) labels = std::max(labels, width(f->label) + 1);
    for (const Field* f : fields) out_ << indent << padded(f->label + ":", labels + 1) << f->text << '\n';
  }

  void columns(const std::vector<Row>& rows, const std::string& indent) {
    // The first row sets the headings and the number of columns. Cells are matched by position,
    // not by key: a longer row loses its extra cells, and a shorter one ends in blanks.
    const std::vector<const Field*> heading = shownInTables(rows.front());
    std::vector<size_t> widths;
    for (const Field* f : heading) widths.push_back(width(f->label));
    std::vector<std::vector<const Field*>> cells;
    for (const Row& row : rows) {
      cells.push_back(shownInTables(row));
      for (size_t c = 0; c < cells.back().size() && c < widths.size(); ++c)
        widths[c] = std::max(widths[c], width(cells.back()[c]->text));
    }
    auto line = [&](auto&& cell) {
      std::string s = indent;
      // Columns are padded to their width plus a gap of two; the last one is not, which avoids
      // trailing spaces.
      for (size_t c = 0; c < widths.size(); ++c)
        s += c + 1 < widths.size() ? padded(cell(c), widths[c] + 2) : cell(c);
      out_ << s << '\n';
    };
    line([&](size_t c) { return heading[c]->label; });
    for (const std::vector<const Field*>& row : cells)
      line([&](size_t c) { return c < row.size() ? row[c]->text : std::string(); });
  }

  std::ostream& out_;
  std::ostream& err_;
};

// Text from adapters may hold any bytes: replace what is not UTF-8 rather than fail.
std::string dumped(const nlohmann::ordered_json& object, bool compact) {
  return object.dump(compact ? -1 : 2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

class JsonWriter : public Writer {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}

  void result(const std::string& command, const Document& document) override {
    emit({{"schema", kSchema},
          {"command", command},
          {"exit_code", document.exitCode},
          {"result", toJson(document)}});
  }

  void error(const std::optional<std::string>& command, const Failure& failure) override {
    nlohmann::ordered_json e = {
        {"code", static_cast<int>(failure.code)},
        {"status", failure.status ? nlohmann::ordered_json(*failure.status) : nlohmann::ordered_json()},
        {"source", toString(failure.source)},
        {"message", failure.message}};
    emit({{"schema", kSchema},
          {"command", command ? nlohmann::ordered_json(*command) : nlohmann::ordered_json()},
          {"exit_code", static_cast<int>(failure.code)},
          {"error", e}});
  }

  void streaming() override { lines_ = true; }

 private:
  void emit(const nlohmann::ordered_json& object) { out_ << dumped(object, lines_) << '\n'; }

  std::ostream& out_;
  bool lines_ = false;
};

}  // namespace

nlohmann::ordered_json toJson(const Document& document) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  for (const Block& block : document.blocks) addJson(result, block);
  return result;
}

std::string streamLine(const std::string& command, const std::string& key,
                       const nlohmann::ordered_json& value) {
  return dumped({{"schema", kSchema}, {"command", command}, {key, value}}, true) + '\n';
}

std::unique_ptr<Writer> tableWriter(std::ostream& out, std::ostream& err) {
  return std::make_unique<TableWriter>(out, err);
}

std::unique_ptr<Writer> jsonWriter(std::ostream& out) { return std::make_unique<JsonWriter>(out); }

// Returns the failure's exit code as a number, so that a caller can print and leave in one step: a
// NoAdapter failure gives 3.
int printFailure(Writer& writer, const std::optional<std::string>& command, const Failure& failure) {
  writer.error(command, failure);
  return static_cast<int>(failure.code);
}

}  // namespace qxcli

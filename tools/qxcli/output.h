// The output layer: commands describe their result as a Document of fields;
// a Writer shows it as tables or as one JSON object. Commands never format
// output themselves, so every command has both forms.
//
// JSON (schema "qxcli/2", see docs/qxcli.md):
//   {"schema": "qxcli/2", "command": "adapter list", "exit_code": 0, "result": {...}}
//   {"schema": "qxcli/2", "command": "adapter show", "exit_code": 3, "error":
//      {"code": 3, "status": 13, "source": "library", "message": "..."}}
// A streaming command (--watch, --follow) writes JSON Lines: one compact object a line, the last
// one the result (or the error).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "failure.h"

namespace qxcli {

inline constexpr const char* kSchema = "qxcli/2";

// Where a field appears: a table line that sums up several JSON fields
// ("PCIe link: 8 GT/s x8") stands beside the numbers it is made of.
enum class Shown { Both, TableOnly, JsonOnly };

// One value: what JSON carries under @key and what a table shows under @label.
struct Field {
  std::string key;
  std::string label;
  nlohmann::ordered_json data;
  std::string text;
  Shown shown = Shown::Both;
};

Field tableOnly(Field field);
Field jsonOnly(Field field);

// Field builders, one per kind of value.
Field number(std::string key, std::string label, int64_t value, std::string_view unit = {});
Field hex(std::string key, std::string label, uint64_t value, int digits);             // JSON: the number
Field address(std::string key, std::string label, const uint8_t* bytes, size_t size);  // JSON: hex text
Field text(std::string key, std::string label, std::string value);
Field flag(std::string key, std::string label, bool value, const char* yes = "yes", const char* no = "no");
// A coded state: JSON {"value": code, "name": word}; the table shows the word.
Field state(std::string key, std::string label, uint64_t code, std::string word);
// A code whose JSON has always been the bare number: the table shows the word.
Field coded(std::string key, std::string label, int64_t code, std::string word);
Field kibibytes(std::string key, std::string label, uint64_t kib);  // JSON: KiB
Field words(std::string key, std::string label, const std::vector<std::string>& values);
Field bytes(std::string key, std::string label, const uint8_t* data, size_t size);  // JSON: array of numbers

enum class Layout {
  Record,   // one row as "label: value" lines; JSON: an object
  Columns,  // rows as a table with a heading line; JSON: an array of objects
  Records,  // rows one after another, each as a record; JSON: an array of objects
  Line,     // one row shown as its title alone; JSON: its fields, in the enclosing object
  Lines,    // rows shown as their titles, one a line; JSON: an array of objects
};

// Defined before Row: a row's children are blocks, and clang wants a vector's element type whole
// where a member's default initializer names it.
struct Row;

struct Block {
  std::string key;    // its name in the JSON result
  std::string title;  // heading line of the table form (may be empty)
  Layout layout = Layout::Record;
  std::vector<Row> rows;
  std::string empty;  // table text when there are no rows
};

struct Row {
  std::string title;  // heading of the row in the Records layout, the line itself in the Line layout
  std::vector<Field> fields;
  std::vector<Block> children = {};  // lists inside the row: JSON keys of its object, tables below its record
};

struct Document {
  std::vector<Block> blocks;
  int exitCode = 0;       // a successful command's exit status (health commands: the health)
  bool streamed = false;  // the command wrote its output itself as it went (events --follow)

  Document& record(std::string key, Row row, std::string title = {});
  Document& columns(std::string key, std::vector<Row> rows, std::string empty);
  Document& records(std::string key, std::vector<Row> rows, std::string empty);
  Document& line(std::string key, Row row);
  Document& lines(std::string key, std::vector<Row> rows, std::string empty);
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void result(const std::string& command, const Document& document) = 0;
  virtual void error(const std::optional<std::string>& command, const Failure& failure) = 0;
  // The command streams (--watch, --follow): JSON objects are written one compact object a line.
  virtual void streaming() {}
};

// Tables on @out; errors as "qxcli: <message>" on @err.
std::unique_ptr<Writer> tableWriter(std::ostream& out, std::ostream& err);
// Everything, errors included, as one JSON object on @out.
std::unique_ptr<Writer> jsonWriter(std::ostream& out);

// The JSON result object of @document (what "result" holds).
nlohmann::ordered_json toJson(const Document& document);
// One line of a stream ({"schema": ..., "command": ..., KEY: VALUE}), compact, with its newline.
std::string streamLine(const std::string& command, const std::string& key,
                       const nlohmann::ordered_json& value);

// The error printer: reports @failure through @writer; returns its exit code.
int printFailure(Writer& writer, const std::optional<std::string>& command, const Failure& failure);

}  // namespace qxcli

// How the settings file's text reads: pieces of at most 255 characters as a
// line-at-a-time reader sees them, headers, key lines and their values. The
// settings file object (configFile.h) and the in-memory edits of the disk
// settings read and write the text with these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qxapi/types.h"

namespace qx::configText {

inline constexpr size_t kLineChars = 255;  // characters of a line read at a time

// One piece of a line as a line-at-a-time reader with a bounded buffer sees
// it: at most @max characters, ending after the first line feed.
struct Record {
  size_t start;
  size_t length;   // line feed included when there is one
  bool lineStart;  // false for the rest of a line longer than a piece: never a header or a key
};

// The pieces of @text from @from on (a piece boundary).
std::vector<Record> records(const std::string& text, size_t from, size_t max);
// The record without its line feed.
std::string_view content(const std::string& text, const Record& r);
bool isHeader(std::string_view line);
// The section name of a header line: up to its "]", or to its end.
std::string_view headerName(std::string_view line);
// Splits a key line at its first "="; false when there is none.
bool splitKey(std::string_view line, std::string_view& name, std::string_view& value);
// A value without the blanks and carriage returns at its end (a line edited with CR LF endings).
std::string_view trimEnd(std::string_view value);
// A line of nothing but blanks and carriage returns.
bool isEmptyLine(std::string_view line);
// Every non-blank character of @text as one decimal number of 32 bits.
bool parseU32(std::string_view text, QX_U32& out);
// "name=%10u".
std::string keyLine(const char* name, QX_U32 value);
// "key-id", the name of a section.
std::string sectionName(const char* key, const char* id);

}  // namespace qx::configText

#include "function/setting/settingsDocument.h"

#include <string_view>

#include "function/configFile/configText.h"

namespace qx {

using namespace configText;

SettingsDocument::SettingsDocument(const std::string& text) {
  blocks_.emplace_back();
  size_t begin = 0;
  for (const Record& r : records(text, 0, kLineChars)) {
    if (!r.lineStart || !isHeader(content(text, r))) continue;
    blocks_.back().bytes = text.substr(begin, r.start - begin);
    blocks_.emplace_back();
    begin = r.start;
  }
  blocks_.back().bytes = text.substr(begin);
  for (size_t b = 0; b < blocks_.size(); ++b) index(b);
}

void SettingsDocument::index(size_t b) {
  Block& block = blocks_[b];
  for (const auto& [key, line] : block.keys) holders_[key].erase(b);
  block.keys.clear();
  block.contentEnd = 0;
  const std::vector<Record> pieces = records(block.bytes, 0, kLineChars);
  size_t first = 0;
  if (b > 0 && !pieces.empty()) {
    const std::string_view header = content(block.bytes, pieces[0]);
    sections_.emplace(std::string(headerName(header)), b);  // the first section of a name is the one found
    block.contentEnd = header.size();
    first = 1;
  }
  for (size_t i = first; i < pieces.size(); ++i) {
    const Record& r = pieces[i];
    const std::string_view line = content(block.bytes, r);
    // The rest of a long line always counts, blank or not: nothing is inserted inside a line.
    if (!r.lineStart || !isEmptyLine(line)) block.contentEnd = r.start + line.size();
    std::string_view name, value;
    if (r.lineStart && !isHeader(line) && splitKey(line, name, value))
      block.keys.emplace(std::string(name), KeyLine{r.start, line.size()});
  }
  for (const auto& [key, line] : block.keys) holders_[key].insert(b);
}

void SettingsDocument::add(std::string bytes) {
  blocks_.emplace_back();
  blocks_.back().bytes = std::move(bytes);
  index(blocks_.size() - 1);
}

bool SettingsDocument::hasSection(const std::string& name) const { return sections_.count(name) != 0; }

std::optional<QX_U32> SettingsDocument::getKeyInt(const std::string& name, const char* key) const {
  const auto section = sections_.find(name);
  const auto holders = holders_.find(key);
  if (section == sections_.end() || holders == holders_.end()) return std::nullopt;
  const auto holder = holders->second.lower_bound(section->second);
  if (holder == holders->second.end()) return std::nullopt;
  const Block& block = blocks_[*holder];
  const KeyLine& at = block.keys.at(key);
  std::string_view found, value;
  splitKey(std::string_view(block.bytes).substr(at.start, at.length), found, value);
  QX_U32 v = 0;
  if (!parseU32(trimEnd(value), v)) return std::nullopt;
  return v;
}

void SettingsDocument::gotoSection(const std::string& name) {
  if (hasSection(name)) return;
  const bool empty = blocks_.size() == 1 && blocks_[0].bytes.empty();
  if (!empty) {
    blocks_.back().bytes += "\n\n";
    index(blocks_.size() - 1);
  }
  add("[" + name + "]");
  changed_ = true;
}

void SettingsDocument::setKeyInt(const std::string& name, const char* key, QX_U32 value) {
  gotoSection(name);
  const size_t b = sections_.at(name);
  Block& block = blocks_[b];
  const std::string line = keyLine(key, value);
  if (auto at = block.keys.find(key); at != block.keys.end()) {
    // The whole line, pieces beyond the first 255 characters included; a carriage return at its end stays.
    const size_t start = at->second.start;
    size_t end = block.bytes.find('\n', start);
    if (end == std::string::npos) end = block.bytes.size();
    if (end > start && block.bytes[end - 1] == '\r') --end;
    if (block.bytes.compare(start, end - start, line) == 0) return;
    block.bytes.replace(start, end - start, line);
  } else {
    block.bytes.insert(block.contentEnd, "\n" + line);
  }
  changed_ = true;
  index(b);
}

std::string SettingsDocument::text() const {
  size_t size = 0;
  for (const Block& b : blocks_) size += b.bytes.size();
  std::string out;
  out.reserve(size);
  for (const Block& b : blocks_) out += b.bytes;
  return out;
}

}  // namespace qx

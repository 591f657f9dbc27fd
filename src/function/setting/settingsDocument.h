// The settings file's text held in memory while many disks' settings are
// read and changed, then written at once (ConfigFile::update): the reads and
// changes give what the settings file object's own would give, one after
// the other, at a cost that does not grow with the file.
//
// The text is cut at every header into blocks, each its section's bytes as
// they stand; a section is found by its name, a key from a section on (a key
// missing from its section is taken from a later one, as ConfigFile reads
// it) through the blocks that hold the key, and a change rewrites only its
// block.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "qxapi/types.h"

namespace qx {

class SettingsDocument {
 public:
  explicit SettingsDocument(const std::string& text);

  bool hasSection(const std::string& name) const;
  // The value of @key from section @name on to the end of the text; nullopt when the first such key line
  // holds no number, or there is none (or no such section).
  std::optional<QX_U32> getKeyInt(const std::string& name, const char* key) const;
  // Appends section @name when the text has none.
  void gotoSection(const std::string& name);
  // Rewrites @key's line of section @name, or adds the line at the end of the section's content (the
  // section appended first when missing).
  void setKeyInt(const std::string& name, const char* key, QX_U32 value);

  bool changed() const { return changed_; }
  std::string text() const;

 private:
  struct KeyLine {
    size_t start;   // in the block
    size_t length;  // of its first piece, without the line feed
  };
  struct Block {
    std::string bytes;
    std::unordered_map<std::string, KeyLine> keys;  // the first line of each key
    size_t contentEnd = 0;                          // where the last non-empty line (or the header) ends
  };

  // Indexes block @b again after its bytes changed.
  void index(size_t b);
  void add(std::string bytes);

  std::vector<Block> blocks_;  // [0]: what stands before the first header (often nothing)
  std::unordered_map<std::string, size_t> sections_;           // the first block of each name
  std::unordered_map<std::string, std::set<size_t>> holders_;  // the blocks that hold a key
  bool changed_ = false;
};

}  // namespace qx

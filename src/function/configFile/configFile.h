// The settings file "/etc/vorlinx/cli/qxcli.ini".
//
// Sections of key lines, written byte for byte as other tools and earlier
// installations expect: a header "[key-id]", key lines "name=%10u" (or a
// string after the "="), sections separated by one blank line, and no line
// feed at the end of the file. At most 255 characters of a line are read at
// a time.
//
// A ConfigFile keeps no open descriptor. Every operation takes the named
// lock "QxApiConfigFile", opens the file's directory one component at a time
// and the file relative to it, never following a link, reads it whole and
// finds its section again (another process may have changed the file
// since). The file is used only when it is a regular file of the caller or
// root that nobody else may write, in directories of the caller or root that
// nobody else may write; otherwise it is neither read nor written, nothing
// is created in its place, and fileState() says why. A missing file is made
// 0644 (directories 0755) whatever the umask. A change that only appends
// bytes or rewrites a line of the same length is written in place; any other
// is written to a temporary file in the same directory, given the old file's
// mode and owner, and renamed over it, so readers never see half a file.
//
// Reads search from the current section to the end of the file (a key
// missing from the section is taken from a later one); writes stay inside
// the current section. A value that is not a number (blanks and carriage
// returns at its end aside) or is out of range reads as not found. One
// object serves one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "function/lock/lock.h"
#include "qxapi/types.h"

namespace qx {

class ConfigFile {
 public:
  static constexpr const char* kFileName = "/etc/vorlinx/cli/qxcli.ini";
  static constexpr const char* kLockName = "QxApiConfigFile";

  // Creates the directories (0755) and the file (0644) when missing;
  // failures show later as keys not found and writes that do nothing.
  ConfigFile();
  virtual ~ConfigFile();
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  // Makes section @key-@id current, appending its header when missing.
  virtual void gotoSection(const char* key, const char* id);
  // Makes section @key-@id current when the file has it; false (and nothing
  // written, the current section unchanged) when it has not.
  virtual bool findSection(const char* key, const char* id);
  // True, with the value at @value, when the key is found with a decimal
  // value that fits 32 bits (blanks and carriage returns may follow it);
  // otherwise @value is left as it was.
  virtual bool getKeyInt(const char* name, QX_U32* value);
  // Rewrites the key of the current section, or adds it to the section.
  // Failures are not reported.
  virtual void setKeyInt(const char* name, QX_U32 value);
  // True when found: the value without blanks, double quotes and a carriage
  // return at its end goes to @value (terminated, at most @length - 1
  // characters, which is also how much of each line is read). Not found
  // leaves @value empty.
  virtual bool getKeyStr(const char* name, char* value, QX_U32 length);
  // Many changes read and written at once: @change gets the file's bytes and
  // returns whether to keep what it made of them, which is then written as
  // one change is (nothing when no byte differs). False when the file cannot
  // be read or the change not written.
  bool update(const std::function<bool(std::string& text)>& change);

  // The file as this process finds it now (QX_SETTINGS_FILE_*): not used and
  // why, or else whether the last change this process made was written.
  static QX_U8 fileState();
  // Forgets a change that could not be written (the setting modules that made it are gone).
  static void forgetFailedSave();

 private:
  struct Located;
  class Opened;

  bool locateSection(const std::string& text, Located& where) const;
  // Makes the file hold @text instead of @f's bytes.
  // store() notes whether it wrote; write() does it.
  bool store(Opened& f, const std::string& text) const;
  bool write(Opened& f, const std::string& text) const;
  bool replace(const Opened& f, const std::string& text) const;

  std::unique_ptr<QX_LOCK> configFilelock;
  std::string fileName;
  std::string section_;  // "key-id" of the current section
  bool hasSection_ = false;
};

std::unique_ptr<ConfigFile> ConfigFileClass();

}  // namespace qx

// The settings file held in memory for many disks' settings: each series of
// section and key reads and writes gives the values and the bytes the
// settings file object gives for the same series, hand-edited files,
// repeated sections, long lines and keys found in later sections included.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "function/configFile/configFile.h"
#include "function/setting/settingsDocument.h"
#include "os/emulated_platform.h"
#include "support/test_names.h"

namespace settings_document_test {

// Find and Get each record a result; Goto and Set record none, so their effect shows only in later
// reads and in the final bytes.
enum class Op { Goto, Find, Get, Set };

// One call of a series. The fields an operation does not use stay empty or zero, which the four
// helpers below take care of.
struct Step {
  Op op;
  std::string section;  // the id of section PD-id (Goto, Find)
  std::string key;      // Get, Set
  QX_U32 value = 0;     // Set
};

struct DocumentCase {
  const char* what;
  std::string text;
  std::vector<Step> steps;
};

Step go(std::string id) { return {Op::Goto, std::move(id), "", 0}; }
Step find(std::string id) { return {Op::Find, std::move(id), "", 0}; }
Step get(std::string key) { return {Op::Get, "", std::move(key), 0}; }
Step set(std::string key, QX_U32 value) { return {Op::Set, "", std::move(key), value}; }

// Serves both as filler inside a line and as a key of its own. It must stay above kCases, whose
// initialisers concatenate it: globals of one source file are constructed in order of definition.
const std::string kLong(300, 'X');

// No case states an expected result, because the file object supplies it; a new case needs only a
// text and steps. Values such as "         1" or "       128" are padded to ten characters, and
// the hand-edited ones are not.
const DocumentCase kCases[] = {
    {"an empty file grows section by section",
     "",
     {go("A"), set("WriteCache", 1), set("DriveSpeed", 3), go("B"), set("WriteCache", 0), get("WriteCache"),
      go("A"), get("DriveSpeed")}},
    {"sections of other writers stay",
     "[Filter-]\n\n[CONTROLL-0]\nBGARate=       128",
     {find("A"), go("A"), set("WriteCache", 1), set("DriveSpeed", 2), find("A"), get("WriteCache")}},
    {"a hand-edited value of another length is rewritten in place of its line",
     "[PD-A]\nWriteCache=1\r\nDriveSpeed=  x\n\n[PD-B]\nDriveSpeed=         2",
     {find("A"), get("WriteCache"), get("DriveSpeed"), set("DriveSpeed", 3), get("DriveSpeed"), find("B"),
      get("DriveSpeed"), set("WriteCache", 7)}},
    {"a key missing from its section is read from a later one and written into its own",
     "[PD-A]\nWriteCache=         1\n\n[PD-B]\nWriteCache=         0\nDriveSpeed=         2",
     {find("A"), get("DriveSpeed"), set("DriveSpeed", 4), get("DriveSpeed"), find("B"), get("DriveSpeed")}},
    {"the rest of a long line is neither a header nor a key",
     "[PD-A]\nNote=" + kLong + "[PD-B]\nDriveSpeed=5\n" + kLong + "=5\nWriteCache=         1",
     {find("B"), find("A"), get("DriveSpeed"), get(kLong), set("WriteCache", 0), set("Note", 2)}},
    {"the first of two sections of one name is the one read and written",
     "[PD-A]\nWriteCache=         1\n\n[PD-A]\nWriteCache=         0\nDriveSpeed=         1",
     {find("A"), get("WriteCache"), get("DriveSpeed"), set("WriteCache", 5), set("DriveSpeed", 6)}},
    {"keys before the first header belong to no section",
     "WriteCache=9\ncomment\n[PD-A]\n",
     {find("A"), get("WriteCache"), set("WriteCache", 1), go("B"), set("DriveSpeed", 1)}},
    {"a key is added after the section's last line, before its blank ones",
     "[PD-A]\nWriteCache=         1\n\n\n[PD-B]",
     {find("A"), set("DriveSpeed", 3), find("B"), set("DriveSpeed", 1), set("WriteCache", 0)}},
    {"a header without its bracket names its section all the same",
     "[PD-A\nWriteCache=         1\n",
     {find("A"), get("WriteCache"), set("DriveSpeed", 2), go("A"), set("WriteCache", 1)}},
    {"writing what is there already changes nothing",
     "[PD-A]\nWriteCache=         1\nDriveSpeed=         3",
     {find("A"), set("WriteCache", 1), set("DriveSpeed", 3), go("A")}},
    {"a file without line feeds grows at its end",
     "[PD-A]",
     {find("A"), set("WriteCache", 1), go("B"), go("A"), set("DriveSpeed", 2)}},
};

class SettingsDocumentTest : public ::testing::TestWithParam<DocumentCase> {
 protected:
  SettingsDocumentTest() : use_(p_) { p_.makeDirectories("/etc"); }
  // Declared before use_, which is constructed from it and must be destroyed before it.
  qx::os::EmulatedPlatform p_;
  qx::os::ScopedPlatform use_;
};

// What a step read: a value, not found, or (for a find) whether the section is there.
using Seen = std::vector<std::optional<QX_U32>>;

// Runs the steps twice from the same text, first on the file object and then on the document, and
// compares what was read, the resulting bytes and the changed flag.
TEST_P(SettingsDocumentTest, ReadsAndWritesAsTheSettingsFileObjectDoes) {
  const DocumentCase& c = GetParam();
  p_.writeFile(qx::ConfigFile::kFileName, c.text);
  Seen byFile, byDocument;
  {
    // The inner block destroys the file object before the file is read back, so the bytes compared
    // are those left after its whole lifetime.
    std::unique_ptr<qx::ConfigFile> file = qx::ConfigFileClass();
    for (const Step& s : c.steps) {
      QX_U32 v = 0;
      switch (s.op) {
        case Op::Goto:
          file->gotoSection("PD", s.section.c_str());
          break;
        case Op::Find:
          // A find is stored as 1 or 0, so finds and gets share one list and are compared in step
          // order.
          byFile.push_back(file->findSection("PD", s.section.c_str()) ? 1u : 0u);
          break;
        case Op::Get:
          // A key that is not found gives nullopt, which stays distinct from a key whose value is
          // 0.
          byFile.push_back(file->getKeyInt(s.key.c_str(), &v) ? std::optional<QX_U32>(v) : std::nullopt);
          break;
        case Op::Set:
          file->setKeyInt(s.key.c_str(), s.value);
          break;
      }
    }
  }
  const std::string written = p_.readFile(qx::ConfigFile::kFileName);

  // Starts from the case's text, not from the file, which the first pass may already have changed.
  qx::SettingsDocument doc(c.text);
  // The file object remembers its section between calls, while the document is told the section on
  // each get and set. The test therefore keeps the position itself, and a find that fails leaves
  // it where it was.
  std::string current;
  for (const Step& s : c.steps) {
    // The file object takes the name in two parts and the document takes it joined: "PD" and "A"
    // become "PD-A", as in the header [PD-A].
    const std::string section = "PD-" + s.section;
    switch (s.op) {
      case Op::Goto:
        doc.gotoSection(section);
        current = section;
        break;
      case Op::Find:
        byDocument.push_back(doc.hasSection(section) ? 1u : 0u);
        if (doc.hasSection(section)) current = section;
        break;
      case Op::Get:
        byDocument.push_back(doc.getKeyInt(current, s.key.c_str()));
        break;
      case Op::Set:
        doc.setKeyInt(current, s.key.c_str(), s.value);
        break;
    }
  }
  EXPECT_EQ(byDocument, byFile);
  EXPECT_EQ(doc.text(), written);
  // The flag must be set exactly when the bytes differ from the starting text. Setting WriteCache
  // to 1 where the line already holds a padded 1 must leave it false.
  EXPECT_EQ(doc.changed(), written != c.text);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsDocumentTest, ::testing::ValuesIn(kCases), qxtest::NamedByWhat{});

// The file object's one change of many: written when a byte differs, left alone otherwise.
TEST(SettingsFileUpdate, WritesOnceAndOnlyWhenABytesChanges) {
  qx::os::EmulatedPlatform p;
  qx::os::ScopedPlatform use(p);
  p.makeDirectories("/etc");
  p.writeFile(qx::ConfigFile::kFileName, "[PD-A]\nWriteCache=         1");
  std::unique_ptr<qx::ConfigFile> file = qx::ConfigFileClass();
  // The setup above has already written the file, so writes are counted relative to this point.
  const size_t before = p.fileChanges(qx::ConfigFile::kFileName);
  // The callback edits the text in place, and its result says whether the edit is to be kept.
  EXPECT_TRUE(file->update([](std::string& text) {
    text += "\nDriveSpeed=         3";
    return true;
  }));
  EXPECT_EQ(p.fileChanges(qx::ConfigFile::kFileName), before + 1);
  // Accepting an unchanged text still succeeds, but must not cause a write.
  EXPECT_TRUE(file->update([](std::string&) { return true; }));
  // Here the text is changed but the callback declines it: the edit is dropped, and update still
  // returns true. Its result therefore does not tell whether anything was written.
  EXPECT_TRUE(file->update([](std::string& text) {
    text += "ignored";
    return false;
  }));
  EXPECT_EQ(p.fileChanges(qx::ConfigFile::kFileName), before + 1);
  EXPECT_EQ(p.readFile(qx::ConfigFile::kFileName), "[PD-A]\nWriteCache=         1\nDriveSpeed=         3");
}

}  // namespace settings_document_test

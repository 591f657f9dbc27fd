// Every SWAP function against the field table: what one conversion changes,
// that two give the record back, that the record's end and its data area are
// never touched, and that numbers set in host order come out in the other
// byte order, as shifts compute it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <qxapi/qxapi.h>

#include "endian_support.h"
#include "field_table.h"

namespace qxtest::endian {
namespace {

// Returns pointers into the table, which GoogleTest keeps as parameters until the tests run, so
// the table must outlive them. keep is a plain function pointer: a lambda passed here can't
// capture.
std::vector<const RecordLayout*> layoutsWhere(bool (*keep)(const RecordLayout&)) {
  std::vector<const RecordLayout*> out;
  for (const RecordLayout& r : recordLayouts())
    if (keep(r)) out.push_back(&r);
  return out;
}

std::string functionName(const testing::TestParamInfo<const RecordLayout*>& info) {
  return info.param->function;
}

// Names the bytes where @got and @want differ.
testing::AssertionResult sameBytes(const RecordLayout& layout, const std::vector<uint8_t>& got,
                                   const std::vector<uint8_t>& want) {
  // Unequal sizes end the comparison, since the loop indexes both vectors up to got's length.
  if (got.size() != want.size()) return testing::AssertionFailure() << "sizes differ";
  testing::AssertionResult result = testing::AssertionSuccess();
  bool failed = false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    // Only the first difference replaces the success result; assigning again would drop the bytes
    // already listed.
    if (!failed) result = testing::AssertionFailure();
    failed = true;
    result << "\n  " << describeByte(layout, i) << ": got 0x" << std::hex << int{got[i]} << ", want 0x"
           << int{want[i]} << std::dec;
  }
  return result;
}

TEST(SwapTable, ListsEachExportedFunctionOnce) {
  std::ifstream list(QX_ENDIAN_SOURCE_DIR "/functions.txt");
  ASSERT_TRUE(list) << "functions.txt";
  std::set<std::string> listed;
  for (std::string name; std::getline(list, name);)
    if (!name.empty()) listed.insert(name);
  // The fixed count catches a function dropped from both the list and the table, which the set
  // comparison at the end would miss.
  EXPECT_EQ(listed.size(), 48u);

  std::set<std::string> inTable, records;
  for (const RecordLayout& r : recordLayouts()) {
    // insert reports false in second for a name already present; the final set comparison alone
    // would hide duplicates.
    EXPECT_TRUE(inTable.insert(r.function).second) << r.function << " twice in the table";
    EXPECT_TRUE(records.insert(r.record).second) << r.record << " twice in the table";
    for (const Embedded& e : r.embedded) EXPECT_NE(findLayout(e.function), nullptr) << e.function;
  }
  EXPECT_EQ(inTable, listed);
}

class SwapRecord : public testing::TestWithParam<const RecordLayout*> {};

TEST_P(SwapRecord, ConvertsExactlyTheTableFields) {
  const RecordLayout& layout = *GetParam();
  ExactBuffer record(layout.size);
  fillDistinct(record.data(), record.size());
  std::vector<uint8_t> want = record.bytes();
  // The table alone predicts the result; bytes outside its fields keep their filler in want, so a
  // stray write fails too.
  applyExpected(layout, want.data());

  layout.swap(record.data());

  EXPECT_TRUE(sameBytes(layout, record.bytes(), want));
}

TEST_P(SwapRecord, ConvertingTwiceGivesTheRecordBack) {
  const RecordLayout& layout = *GetParam();
  ExactBuffer record(layout.size);
  fillDistinct(record.data(), record.size(), 3);
  const std::vector<uint8_t> original = record.bytes();

  // Getting the original back shows that the conversion undoes itself; that one call changes the
  // right bytes is left to ConvertsExactlyTheTableFields.
  layout.swap(record.data());
  layout.swap(record.data());

  EXPECT_TRUE(sameBytes(layout, record.bytes(), original));
}

// Values set through the struct in host order become the other byte order;
// a big-endian host thus gets the little-endian wire form.
TEST_P(SwapRecord, NumbersInHostOrderComeOutInTheOtherOrder) {
  const RecordLayout& layout = *GetParam();
  ExactBuffer record(layout.size);
  fillDistinct(record.data(), record.size(), 5);
  std::vector<uint8_t> want = record.bytes();
  uint64_t value = 0x0123456789ABCDEFull;
  for (const FlatField& f : flatten(layout)) {
    // Unsigned multiply-and-add wraps around, which gives the next field a new but repeatable
    // number.
    value = value * 6364136223846793005ull + 1442695040888963407ull;
    // The mask keeps the low bits, 0xFFFF for a 16-bit field. 64 bits take the other branch
    // because shifting a 64-bit one by 64 is undefined.
    const uint64_t v = f.bits == 64 ? value : value & ((1ull << f.bits) - 1);
    setHostValue(record.data(), f.offset, f.bits, v);
    const std::vector<uint8_t> other = otherOrderBytes(v, f.bits);
    // want was copied before any value was set, so only field bytes are replaced and the filler
    // between them must survive the swap.
    std::copy(other.begin(), other.end(), want.begin() + static_cast<std::ptrdiff_t>(f.offset));
  }

  layout.swap(record.data());

  EXPECT_TRUE(sameBytes(layout, record.bytes(), want));
}

INSTANTIATE_TEST_SUITE_P(EveryFunction, SwapRecord,
                         testing::ValuesIn(layoutsWhere([](const RecordLayout&) { return true; })),
                         functionName);

// Records whose header is followed by a data area of the caller's length.
class SwapHeaderOnly : public testing::TestWithParam<const RecordLayout*> {};

TEST_P(SwapHeaderOnly, LeavesTheDataAreaAlone) {
  const RecordLayout& layout = *GetParam();
  constexpr size_t kData = 600;
  // The extra 600 bytes are inside the buffer, so a write past the header shows as a changed byte
  // and can be named by position.
  ExactBuffer record(layout.size + kData);
  fillDistinct(record.data(), record.size(), 11);
  std::vector<uint8_t> want = record.bytes();
  applyExpected(layout, want.data());

  layout.swap(record.data());

  EXPECT_TRUE(sameBytes(layout, record.bytes(), want));
}

INSTANTIATE_TEST_SUITE_P(DataAreaRecords, SwapHeaderOnly,
                         testing::ValuesIn(layoutsWhere([](const RecordLayout& r) { return r.headerOnly; })),
                         functionName);

// Pins the headerOnly flags: a row that lost its flag would otherwise just drop out of
// SwapHeaderOnly without a failing test.
TEST(SwapTable, HeaderOnlyRecordsAreTheFiveWithADataArea) {
  std::set<std::string> names;
  for (const RecordLayout* r : layoutsWhere([](const RecordLayout& l) { return l.headerOnly; }))
    names.insert(r->record);
  EXPECT_EQ(names,
            (std::set<std::string>{"ATA_REGS", "DBG_DATA", "DBG_FLASH", "Info_Request", "Pass_Through_Cmd"}));
}

}  // namespace
}  // namespace qxtest::endian

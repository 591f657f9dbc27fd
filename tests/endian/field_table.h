// The byte-order field table: for every record the library exchanges, the
// numbers its SWAP function converts and the records it embeds, written from
// the record layouts (literal offsets and widths). Each entry is checked at
// compile time against offsetof and sizeof of the public structs, so the
// headers and the table cannot drift apart; the tests derive what a
// conversion must do from this table alone, never from the implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qxtest::endian {

// One converted field: @count entries of @bits bits from @offset.
struct Field {
  const char* name;
  size_t offset;
  unsigned bits;  // 16, 32 or 64 (two 32-bit halves, low then high)
  size_t count;
};

// A record inside a record, converted by its own function.
struct Embedded {
  const char* member;
  size_t offset;
  const char* function;
};

struct RecordLayout {
  const char* record;
  const char* function;
  size_t size;      // the whole record, or its header when a data area follows
  bool headerOnly;  // a data area of the caller's length follows the header
  void (*swap)(void* record);
  std::vector<Field> fields;
  std::vector<Embedded> embedded;
};

// Every record, in the order of the functions' list.
const std::vector<RecordLayout>& recordLayouts();
// The layout converted by @function; nullptr when there is none.
const RecordLayout* findLayout(std::string_view function);

// One number the conversion touches, embedded records resolved: its full
// name ("Link.Self.DevID", "BlockIDs[3]"), its offset in the outer record and width.
struct FlatField {
  std::string name;
  size_t offset;
  unsigned bits;
};
std::vector<FlatField> flatten(const RecordLayout& layout);

// What a conversion must make of @bytes (the record's first layout.size
// bytes): every flattened field reversed, 64-bit fields half by half.
void applyExpected(const RecordLayout& layout, uint8_t* bytes);

}  // namespace qxtest::endian

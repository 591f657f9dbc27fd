// Shared pieces of the byte-order tests: buffers that end exactly where the
// record ends and start at an odd address, distinct filler bytes, and the
// encodings of a number computed by shifts.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <qxapi/types.h>

#include "field_table.h"

namespace qxtest::endian {

inline constexpr bool kHostIsBigEndian = std::endian::native == std::endian::big;

// @size bytes on the heap, beginning one byte into the allocation: reading
// past the end trips AddressSanitizer, and no access may assume alignment.
class ExactBuffer {
 public:
  explicit ExactBuffer(size_t size) : storage_(new uint8_t[size + 1]()), size_(size) {}
  uint8_t* data() { return storage_.get() + 1; }
  size_t size() const { return size_; }
  std::vector<uint8_t> bytes() const { return {storage_.get() + 1, storage_.get() + 1 + size_}; }
  void assign(const std::vector<uint8_t>& bytes) { std::memcpy(data(), bytes.data(), size_); }

 private:
  std::unique_ptr<uint8_t[]> storage_;
  size_t size_;
};

// Neighbouring bytes always differ, and so do the ends of any 4-byte run, so every reversal shows.
inline void fillDistinct(uint8_t* bytes, size_t size, unsigned seed = 0) {
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251 + 1);
}

// @width bytes of @value, most significant first (big) or last (little), by shifts.
inline std::vector<uint8_t> encode(uint64_t value, size_t width, bool bigEndian) {
  std::vector<uint8_t> out(width);
  for (size_t i = 0; i < width; ++i) {
    const size_t shift = 8 * (bigEndian ? width - 1 - i : i);
    out[i] = static_cast<uint8_t>(value >> shift);
  }
  return out;
}

// The wire form of a number: little-endian; a 64-bit number its low half first.
inline std::vector<uint8_t> wireBytes(uint64_t value, unsigned bits) {
  if (bits != 64) return encode(value, bits / 8, false);
  std::vector<uint8_t> out = encode(static_cast<uint32_t>(value), 4, false);
  const std::vector<uint8_t> high = encode(value >> 32, 4, false);
  out.insert(out.end(), high.begin(), high.end());
  return out;
}

// What a conversion makes of a number held in host order: the other byte order, half by half for 64 bits.
inline std::vector<uint8_t> otherOrderBytes(uint64_t value, unsigned bits) {
  if (bits != 64) return encode(value, bits / 8, !kHostIsBigEndian);
  std::vector<uint8_t> out = encode(static_cast<uint32_t>(value), 4, !kHostIsBigEndian);
  const std::vector<uint8_t> high = encode(value >> 32, 4, !kHostIsBigEndian);
  out.insert(out.end(), high.begin(), high.end());
  return out;
}

// Writes @value into the field at @offset as the public struct holds it in host order.
inline void setHostValue(uint8_t* record, size_t offset, unsigned bits, uint64_t value) {
  if (bits == 16) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(record + offset, &v, sizeof v);
  } else if (bits == 32) {
    const uint32_t v = static_cast<uint32_t>(value);
    std::memcpy(record + offset, &v, sizeof v);
  } else {
    const QX_U64 v{static_cast<QX_U32>(value), static_cast<QX_U32>(value >> 32)};
    std::memcpy(record + offset, &v, sizeof v);
  }
}

// Reads the field at @offset as the public struct holds it in host order.
inline uint64_t hostValue(const uint8_t* record, size_t offset, unsigned bits) {
  if (bits == 16) {
    uint16_t v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
  }
  if (bits == 32) {
    uint32_t v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
  }
  QX_U64 v;
  std::memcpy(&v, record + offset, sizeof v);
  return static_cast<uint64_t>(v.high) << 32 | v.low;
}

// Converts between the wire form and host order: a conversion on a big-endian host, nothing on a
// little-endian one.
inline void wireToHost(const RecordLayout& layout, void* record) {
  if (kHostIsBigEndian) layout.swap(record);
}
inline void hostToWire(const RecordLayout& layout, void* record) {
  if (kHostIsBigEndian) layout.swap(record);
}

// Test parameters print as the function they are about.
inline void PrintTo(const RecordLayout* layout, std::ostream* os) { *os << layout->function; }

// "byte 117 (AdvancedFeatures2)" for a byte of @layout; "(not converted)" outside every field.
inline std::string describeByte(const RecordLayout& layout, size_t offset) {
  for (const FlatField& f : flatten(layout))
    if (offset >= f.offset && offset < f.offset + f.bits / 8)
      return "byte " + std::to_string(offset) + " (" + f.name + ")";
  return "byte " + std::to_string(offset) + " (not converted)";
}

}  // namespace qxtest::endian

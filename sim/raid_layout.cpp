/*
 * Maps sectors of a RAID VD to its member disks and back. locate splits an address into a chunk
 * number and an offset, then places the chunk by RAID mode; origin inverts that for one member's
 * sector. Both parity helpers rely on the same rotation, so they have to change together.
 */
#include "qxsim/raid_layout.h"

#include <algorithm>

namespace qxsim {

namespace {
bool twoSpans(uint8_t mode) { return mode == 0x50 || mode == 0x60; }
bool parityLevel(uint8_t mode) { return mode == 0x05 || mode == 0x06 || twoSpans(mode); }

// Chunk q of a span of n members starting at member @base, p of them parity per row.
void locateParity(size_t base, size_t n, unsigned p, uint64_t q, uint64_t offset, uint64_t s, RaidUnit& u) {
  const uint64_t data = n - p;
  const uint64_t row = q / data;
  const uint64_t shift = row % n;
  const uint64_t lba = row * s + offset;
  // Each row moves the roles one member down; adding n first keeps the unsigned subtraction from
  // wrapping. With n=4 and p=1, chunk 4 is row 1, d=1: it lands on member 0, with parity on member
  // 2.
  auto memberOf = [&](uint64_t d) { return base + static_cast<size_t>((d + n - shift) % n); };
  u.copies.push_back({memberOf(q % data), lba});
  u.parity = RaidPlace{memberOf(data), lba};
  for (uint64_t d = 0; d < data; ++d) u.row.push_back({memberOf(d), lba});
}

// The span's chunk that member @m (within its span) holds in row @row, or the row's first for parity.
uint64_t originParity(size_t n, unsigned p, size_t m, uint64_t row, bool& parity) {
  const uint64_t data = n - p;
  // Undoes memberOf's shift: member 0 in row 1 of four gives d=1, so chunk 1*3+1=4 again.
  const uint64_t d = (m + row % n) % n;
  parity = d >= data;
  return row * data + (parity ? 0 : d);
}
}  // namespace

RaidUnit locate(const RaidLayout& l, uint64_t lba) {
  RaidUnit u;
  const uint64_t s = std::max<uint64_t>(l.stripe, 1);
  const uint64_t q = lba / s, o = lba % s;
  const size_t n = l.members;
  if (n == 0) return u;
  switch (l.raidMode) {
    case 0x01:
      for (size_t m = 0; m < n; ++m) u.copies.push_back({m, lba});
      break;
    case 0x10: {
      const size_t pairs = n / 2;
      const size_t pair = static_cast<size_t>(q % pairs);
      const uint64_t at = q / pairs * s + o;
      u.copies = {{2 * pair, at}, {2 * pair + 1, at}};
      break;
    }
    // The copies take consecutive slots counted across rows, so an odd n can split them: with n=3,
    // chunk 1 has slots 2 and 3, which are member 2 in row 0 and member 0 in row 1.
    case 0x11:
      for (uint64_t j : {2 * q, 2 * q + 1}) u.copies.push_back({static_cast<size_t>(j % n), j / n * s + o});
      break;
    default:
      if (twoSpans(l.raidMode)) {
        const size_t half = n / 2;
        locateParity((q % 2) * half, half, l.parity, q / 2, o, s, u);
      } else if (parityLevel(l.raidMode)) {
        locateParity(0, n, l.parity, q, o, s, u);
      } else {
        u.copies.push_back({static_cast<size_t>(q % n), q / n * s + o});
      }
  }
  return u;
}

std::optional<RaidOrigin> origin(const RaidLayout& l, size_t m, uint64_t lba) {
  const uint64_t s = std::max<uint64_t>(l.stripe, 1);
  const uint64_t row = lba / s, o = lba % s;
  const size_t n = l.members;
  if (m >= n) return std::nullopt;
  RaidOrigin r;
  uint64_t q = 0;
  switch (l.raidMode) {
    case 0x01:
      q = row;
      break;
    case 0x10:
      q = row * (n / 2) + m / 2;
      break;
    case 0x11:
      q = (row * n + m) / 2;
      break;
    default:
      if (twoSpans(l.raidMode)) {
        const size_t half = n / 2;
        q = originParity(half, l.parity, m % half, row, r.parity) * 2 + m / half;
      } else if (parityLevel(l.raidMode)) {
        q = originParity(n, l.parity, m, row, r.parity);
      } else {
        q = row * n + m;
      }
  }
  r.vdLba = q * s + o;
  // A member sector that maps beyond the VD's capacity has no origin.
  if (r.vdLba >= l.capacity) return std::nullopt;
  return r;
}

}  // namespace qxsim

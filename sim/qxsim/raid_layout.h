// Where the data of a VD lies on its members, for the debug commands that
// read and write VD sectors and map VD addresses to disk addresses.
//
// Addresses are in units of one size throughout (the debug commands use
// 512-byte sectors); s is the stripe, n the member count, members in the
// VD's member order, q a VD address's chunk (address / s):
//   RAID 0 and the Tandrel levels: chunk q on member q mod n, row q / n.
//   RAID 1: every unit on both members.
//   RAID 10: pairs (0,1), (2,3), ...: chunk q on both members of pair
//     q mod (n/2), row q / (n/2).
//   RAID 1E: every chunk twice, in consecutive chunk slots across the
//     members (slot j: member j mod n, row j / n).
//   RAID 5 and 6, rotating left-symmetric: rows of n chunks, p of them
//     parity (1 for RAID 5); in row r the parity chunks lie on members
//     (n - p - r + j) mod n, j < p, and data chunk d (q mod (n - p), row
//     q / (n - p)) on member (d - r) mod n.
//   RAID 50 and 60: two spans of n/2 members, each laid out as RAID 5 or 6;
//     chunk q lies in span q mod 2 as the span's chunk q / 2.
// A row's first parity chunk holds the XOR of the row's data chunks; the
// firmware does not maintain a second one (RAID 6 and 60).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qxsim {

struct RaidLayout {
  uint8_t raidMode = 0;
  unsigned parity = 0;  // parity chunks per row of a span (RAID 5, 6, 50, 60)
  uint64_t stripe = 1;  // units per chunk
  size_t members = 0;
  uint64_t capacity = 0;  // the VD's units
};

// A unit on one member: the member's position and the address within its block.
struct RaidPlace {
  size_t member = 0;
  uint64_t lba = 0;
  bool operator==(const RaidPlace&) const = default;
};

// Where VD unit @lba (below the capacity) lies.
struct RaidUnit {
  std::vector<RaidPlace> copies;    // its data; a mirror has two, the first is read
  std::optional<RaidPlace> parity;  // the row's first parity unit, on levels with parity
  std::vector<RaidPlace> row;       // the row's data units at this offset (its own among them)
};
RaidUnit locate(const RaidLayout& layout, uint64_t lba);

// What unit @lba of member @member holds: the VD address of its data, or
// for a parity unit the VD address of the row's first data unit at that
// offset. Nothing for units past the VD's data.
struct RaidOrigin {
  uint64_t vdLba = 0;
  bool parity = false;
  bool operator==(const RaidOrigin&) const = default;
};
std::optional<RaidOrigin> origin(const RaidLayout& layout, size_t member, uint64_t lba);

}  // namespace qxsim

// The Tandrel tiering state of one adapter's firmware: SSD segments of the
// Tandrel VDs, VD-disk links, tables of pinned file-system entries and VD
// OEM data (sim/tandrel.cpp answers F1 30-3B from it).
//
// The SSD tier is one LBA space: the SSD blocks of the Tandrel VDs (levels
// 0x0A, 0x0B) laid end to end in VD ID order, then member order. Cross entry
// i is the i-th of those blocks; a segment lies inside its VD's SSD blocks,
// overlaps no other, and at most MaxSSDSegment exist; the free SSD space is
// the tier less the segments. State of a VD that is gone or no longer a
// Tandrel VD is dropped before every answer, so it never outlives the VD.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace qxsim {

// Status of a full table: segments, links or entries past their capacity.
inline constexpr uint8_t kStatusTandrelFull = 82;

struct TandrelSegment {
  uint16_t vdId = 0;
  uint8_t segmentId = 0;
  uint64_t start = 0;  // in the tier's LBA space
  uint64_t size = 0;
};

struct TandrelLink {
  uint16_t vdId = 0;
  uint16_t hdId = 0;
};

struct TandrelState {
  std::vector<TandrelSegment> segments;  // in the order they were added
  std::vector<TandrelLink> links;
  // Per VD: the pinned entries as the host sent them (16 bytes each) and the type of the last add.
  std::map<uint16_t, std::vector<std::array<uint8_t, 16>>> entries;
  uint16_t entryCapacity = 64;                      // entries per VD
  std::map<uint16_t, std::array<uint8_t, 32>> oem;  // VD OEM data by VD ID
};

}  // namespace qxsim

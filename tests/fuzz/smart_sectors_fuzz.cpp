// The SMART data and thresholds sectors a disk returns: decoding into
// SMART_ARRAY with either name table, and the threshold merge.
//
// Input: max_attribute (u8), the table (u8, odd: SSD), then the data sector
// and the thresholds sector (512 bytes each, zeros past the end of the input).
// Checks: count is the number of non-empty entries, capped at max_attribute
// and 30; each entry is the next non-empty one in the disk's order with its
// bytes and the table's name (31 characters at most, byte 31 zero); the
// threshold of an entry is that of the last thresholds entry of its ID when
// it is the first entry of that ID, else 0; nothing beyond count is touched.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <qxapi/smart.h>

#include "interface/smartInternal.h"
#include "interface/smartNames.h"
#include "support/fuzz_support.h"

namespace {
using qxtest::fuzz::Reader;
constexpr QX_U8 kUntouched = 0xC5;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const QX_U8 max = in.u8();
  const bool ssd = (in.u8() & 1) != 0;
  std::string rest = in.rest();
  rest.resize(1024, '\0');
  std::vector<QX_U8> dataSector(rest.begin(), rest.begin() + 512), thresholds(rest.begin() + 512, rest.end());

  SMART_ARRAY a;
  std::memset(&a, kUntouched, sizeof a);
  a.count = 0;
  qx::inn_fill_smart_attribute(dataSector.data(), max, &a, ssd);
  qx::inn_fill_smart_threshold(thresholds.data(), &a);

  std::vector<const QX_U8*> entries;
  for (size_t e = 0; e < QX_SMART_ATTRIBUTES; ++e)
    if (dataSector[2 + 12 * e] != 0) entries.push_back(dataSector.data() + 2 + 12 * e);
  const size_t expected = std::min<size_t>({entries.size(), max, QX_SMART_ATTRIBUTES});
  QX_FUZZ_CHECK(a.count == expected);
  for (size_t i = 0; i < expected; ++i) {
    const SMART_INFO& info = a.info[i];
    const QX_U8* e = entries[i];
    QX_FUZZ_CHECK(info.Id == e[0]);
    QX_FUZZ_CHECK(info.StatusFlags1 == e[1] && info.StatusFlags2 == e[2]);
    QX_FUZZ_CHECK(info.CurrentValue == e[3] && info.WorstValue == e[4]);
    QX_FUZZ_CHECK(std::memcmp(info.RawValue, e + 5, 6) == 0);
    QX_FUZZ_CHECK(info.AttributeName[31] == 0);
    QX_FUZZ_CHECK(std::strcmp(reinterpret_cast<const char*>(info.AttributeName),
                              qx::inter_SmartAttributeName(info.Id, ssd)) == 0);
    QX_U8 threshold = 0;
    bool firstOfId = true;
    for (size_t j = 0; j < i; ++j) firstOfId &= a.info[j].Id != info.Id;
    if (firstOfId)
      for (size_t t = 0; t < QX_SMART_ATTRIBUTES; ++t)
        if (thresholds[2 + 12 * t] == info.Id) threshold = thresholds[3 + 12 * t];
    QX_FUZZ_CHECK(info.ThresholdValue == threshold);
    for (QX_U8 r : info.Reserved) QX_FUZZ_CHECK(r == 0);
  }
  const auto* bytes = reinterpret_cast<const QX_U8*>(&a);
  for (size_t b = offsetof(SMART_ARRAY, info) + expected * sizeof(SMART_INFO); b < sizeof a; ++b)
    QX_FUZZ_CHECK(bytes[b] == kUntouched);
  return 0;
}

// The SES page parser over an enclosure's configuration, status and
// threshold pages, and the walks that use its views: the disk list's LED
// read and the locate call's change, at a disk's SesDeviceType and
// ElementIdx.
//
// Input: SesDeviceType, ElementIdx, then three pages (configuration, status,
// threshold), each a little-endian u16 buffer size (taken modulo 4096, at
// least 1) followed by up to that many page bytes; missing bytes stay as the
// page buffer was made (its code, then zeros).
// Checks: a parse succeeds only for pages of the right codes; every view's
// overall and individual elements lie inside both the page length and the
// buffer of each element page; the slot of (SesDeviceType, ElementIdx) is
// read and changed only when ElementIdx is below its type's element count.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "function/enclosure/enclosure.h"
#include "support/fuzz_support.h"

namespace {

using qx::QXEnclosurePage;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::unique_ptr<QXEnclosurePage> page(uint8_t code) {
    const size_t raw = size_t{byte()} | size_t{byte()} << 8;
    const auto bufferSize = static_cast<QX_U32>(std::max<size_t>(raw % 4096, 1));
    std::unique_ptr<QXEnclosurePage> p = qx::QXEnclosurePageClass(code, bufferSize);
    QX_FUZZ_CHECK(p != nullptr);
    const size_t n = std::min<size_t>(bufferSize, size - std::min(at, size));
    if (n > 0) std::memcpy(p->getPage(), data + at, n);
    at += n;
    return p;
  }
};

// Where a page's data ends for a walker: inside its length field and its buffer.
size_t end(QXEnclosurePage& p) {
  const uint8_t* b = p.getPage();
  if (p.getDataLength() < 4) return 0;
  return std::min<size_t>(size_t{b[2]} << 8 | b[3], p.getDataLength() - 4) + 4;
}

void checkViews(const std::vector<qx::SesTypeView>& types, QXEnclosurePage& page) {
  const size_t limit = end(page);
  size_t summed = 8;
  for (const qx::SesTypeView& t : types) {
    QX_FUZZ_CHECK(t.overall == summed);
    summed += 4 * (1 + size_t{t.possible});
    QX_FUZZ_CHECK(t.overall + 4 <= limit);
    if (t.possible > 0) QX_FUZZ_CHECK(t.element(t.possible - 1) + 4 <= limit);
  }
  QX_FUZZ_CHECK(summed <= limit);
  qxtest::fuzz::touch(page.getPage(), limit);
}

// The slot walk both LED users make; returns whether it reached a slot.
bool walkSlot(const std::vector<qx::SesTypeView>& types, QXEnclosurePage& status, uint8_t sesType,
              uint8_t index, bool change) {
  for (const qx::SesTypeView& t : types) {
    if (t.elementType != sesType) continue;
    if (index >= t.possible) return false;
    uint8_t* e = status.getPage() + t.element(index);
    if (change) {
      e[0] |= 0x80;
      e[2] ^= 0x02;
    }
    return ((e[2] >> 1) & 1) <= 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qxtest::fuzz::platform();
  Reader in{data, size};
  const uint8_t sesType = in.byte();
  const uint8_t index = in.byte();
  auto config = in.page(qx::kSesConfigPage);
  auto status = in.page(qx::kSesStatusPage);
  auto threshold = in.page(qx::kSesThresholdPage);

  const auto led = qx::inner_ParseSesPages(*config, *status, qx::kSesStatusPage);
  if (led) {
    QX_FUZZ_CHECK(config->getPage()[0] == qx::kSesConfigPage && status->getPage()[0] == qx::kSesStatusPage);
    checkViews(*led, *status);
    bool inRange = false;
    for (const qx::SesTypeView& t : *led)
      if (t.elementType == sesType) {
        inRange = index < t.possible;
        break;
      }
    QX_FUZZ_CHECK(walkSlot(*led, *status, sesType, index, false) == inRange);
    QX_FUZZ_CHECK(walkSlot(*led, *status, sesType, index, true) == inRange);
  }

  const auto both =
      qx::inner_ParseSesPages(*config, *status, qx::kSesStatusPage, threshold.get(), qx::kSesThresholdPage);
  if (both) {
    QX_FUZZ_CHECK(led.has_value() && both->size() == led->size());
    QX_FUZZ_CHECK(threshold->getPage()[0] == qx::kSesThresholdPage);
    checkViews(*both, *status);
    checkViews(*both, *threshold);
  }
  return 0;
}

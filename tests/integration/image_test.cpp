// qxsim image: the bytes of the images it writes, and what it refuses.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "image.h"

namespace image_test {

using qxsim::CimVersion;
using qxsim::tools::buildImage;
using qxsim::tools::ImageSpec;
using qxsim::tools::parseVersion;

// The trailer as the adapters read it: the last 72 bytes, "QX_FLASH", the type, major, minor, revision,
// build hundreds and units, 4 unused bytes, the PCI device ID low byte first, then zeros (the last 8
// are where the buffer engine keeps the slot's generation).
TEST(ImageTest, EndsInTheTrailerTheAdaptersRead) {
  ImageSpec spec;
  spec.type = 6;
  spec.version = CimVersion{5, 1, 4, 217};
  spec.deviceId = 0x7340;
  spec.size = 40000;
  const std::vector<uint8_t> image = buildImage(spec);
  ASSERT_EQ(image.size(), 40000u);
  const std::vector<uint8_t> trailer(image.end() - 72, image.end());
  std::vector<uint8_t> expected = {'Q', 'X', '_', 'F', 'L', 'A', 'S', 'H', 6,    5,
                                   1,   4,   2,   17,  0,   0,   0,   0,   0x40, 0x73};
  expected.resize(72, 0);
  EXPECT_EQ(trailer, expected);
  // The bytes before it differ from page to page (32 KiB pages of the flash commands).
  EXPECT_NE(std::vector<uint8_t>(image.begin(), image.begin() + 64),
            std::vector<uint8_t>(image.begin() + 32768, image.begin() + 32768 + 64));

  spec.broken = true;
  const std::vector<uint8_t> broken = buildImage(spec);
  EXPECT_EQ(std::string(broken.end() - 72, broken.end() - 64), "QX_FLASX");
  EXPECT_TRUE(std::equal(broken.begin(), broken.end() - 72, image.begin()));
}

TEST(ImageTest, RefusesWhatNoImageCanBe) {
  struct Case {
    const char* name;
    ImageSpec spec;
  };
  auto with = [](auto change) {
    ImageSpec s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"a type without a version", with([](ImageSpec& s) { s.type = 2; })},
      {"no byte before the trailer", with([](ImageSpec& s) { s.size = 72; })},
      {"larger than the buffers describe", with([](ImageSpec& s) { s.size = 0x1000000; })},
      {"a build past hundreds and units", with([](ImageSpec& s) { s.version.buildNumber = 25600; })},
      {"a major past a byte", with([](ImageSpec& s) { s.version.majorVersion = 256; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(buildImage(c.spec), std::invalid_argument);
  }
  ImageSpec smallest;
  smallest.size = 73;
  EXPECT_EQ(buildImage(smallest).size(), 73u);
}

TEST(ImageTest, ReadsVersions) {
  const CimVersion v = parseVersion("5.10.0.25599");
  EXPECT_EQ(v.majorVersion, 5);
  EXPECT_EQ(v.minorVersion, 10);
  EXPECT_EQ(v.revisionNumber, 0);
  EXPECT_EQ(v.buildNumber, 25599);
  EXPECT_EQ(qxsim::tools::versionText(v), "5.10.0.25599");
  for (const char* bad : {"", "5.0.2", "5.0.2.7.1", "5..2.7", "5.0.2.x", "256.0.0.0", "5.0.2.25600",
                          "-1.0.0.0", "5.0.2. 7", "5.0.2.0x7"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseVersion(bad), std::invalid_argument);
  }
}

}  // namespace image_test

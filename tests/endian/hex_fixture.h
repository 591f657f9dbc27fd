// Wire records kept as text: comment lines starting with '#', then lines of
// an offset, up to 16 hexadecimal bytes and their characters between bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace qxtest::endian {

// The bytes of the fixture at @path; throws std::runtime_error when it
// cannot be read, or a line's offset does not follow on from the bytes before.
std::vector<uint8_t> readHexFixture(const std::string& path);
// The same for the text in @in; @name goes into the error messages.
std::vector<uint8_t> parseHexFixture(std::istream& in, const std::string& name);

// The text of a fixture: @comments (one '#' line each), then the bytes.
std::string formatHexFixture(const std::vector<std::string>& comments, const uint8_t* bytes, size_t size);

}  // namespace qxtest::endian

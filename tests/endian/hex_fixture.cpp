/*
 * Converts wire records to and from a text dump, where the offset that opens each line doubles as
 * a check: on reading, it has to equal the number of bytes collected so far.
 */
#include "hex_fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qxtest::endian {

std::vector<uint8_t> readHexFixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return parseHexFixture(in, path);
}

std::vector<uint8_t> parseHexFixture(std::istream& in, const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(number);
    // Cuts off the character column, whose text could otherwise be read as bytes. Without a bar,
    // substr keeps the whole line.
    const size_t bar = line.find('|');
    std::istringstream fields(line.substr(0, bar));
    std::string offset, byte;
    fields >> offset;
    // A dropped or repeated line shows up here: after one full line of 16 bytes the next offset
    // has to be 0010.
    if (std::stoul(offset, nullptr, 16) != bytes.size())
      throw std::runtime_error(where + ": offset out of sequence");
    while (fields >> byte) {
      if (byte.size() != 2) throw std::runtime_error(where + ": '" + byte + "' is not one byte");
      bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
  }
  return bytes;
}

std::string formatHexFixture(const std::vector<std::string>& comments, const uint8_t* bytes, size_t size) {
  std::string out;
  for (const std::string& c : comments) out += c.empty() ? "#\n" : "# " + c + "\n";
  char buf[24];
  for (size_t line = 0; line < size; line += 16) {
    std::snprintf(buf, sizeof buf, "%04zx ", line);
    out += buf;
    std::string text;
    for (size_t i = line; i < line + 16; ++i) {
      if (i == line + 8) out += " ";
      if (i < size) {
        std::snprintf(buf, sizeof buf, " %02x", bytes[i]);
        out += buf;
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
      } else {
        // Pads a short last line so that its character column lines up with those above.
        out += "   ";
      }
    }
    out += "  |" + text + "|\n";
  }
  return out;
}

}  // namespace qxtest::endian

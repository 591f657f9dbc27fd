// Files the commands read and write: a file that cannot be opened, read or written is named with the
// reason (errno's text), exit code 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxcli {

// The largest input file a command reads (firmware images, pass-through data).
inline constexpr size_t kMostFileBytes = size_t{256} << 20;

// The whole of @path; one larger than @most bytes is refused.
std::vector<uint8_t> readFile(const std::string& path, size_t most = kMostFileBytes);
// The first @count bytes of @path (fewer when it is shorter).
std::vector<uint8_t> readHead(const std::string& path, size_t count);
// @size bytes into @path, replacing what it held.
void writeFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace qxcli

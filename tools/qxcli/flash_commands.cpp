// Firmware flash: check an image file, write it (and read it back), read an
// image, erase a region, flash bytes and NVSRAM.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <qxapi/adapter.h>
#include <qxapi/flash.h>
#include <qxapi/status.h>

#include "command.h"
#include "files.h"
#include "flash_image.h"
#include "vd_watch.h"

namespace qxcli {
namespace flash_commands {
namespace {

constexpr QX_U8 kBiosType = 2;
constexpr uint32_t kPage = QX_FLASH_PAGE;
constexpr size_t kGeneration = 8;  // the buffer engine keeps the slot's generation in an image's last bytes

// The self engine numbers its 16 KiB pieces in 8 bits: 256 of them, 128 pages, 4 MiB of an image.
constexpr size_t kSelfEngineBytes = size_t{256} * QX_FLASH_DRIVER_PAGE;

// Unary plus hands fmt a promoted copy of each field instead of a reference into the library's
// struct.
std::string versionText(const Version_Info_CIM& v) {
  return fmt::format("{}.{}.{}.{}", +v.MajorVersion, +v.MinorVersion, +v.RevisionNumber, +v.BuildNumber);
}

Adapter_Info adapterInfo(QX_U8 id) {
  Adapter_Info info;
  // Zeroed first, so a field the library leaves alone reads 0 and not whatever was on the stack.
  std::memset(&info, 0, sizeof info);
  QX_U8 count = 0;
  check(QX_Adapter_GetInfo(id, &count, &info), fmt::format("reading adapter {}", id));
  return info;
}

// A bar on standard error, drawn only when that is a terminal.
class Progress {
 public:
  // @what is kept as a pointer and must outlive the bar; the string literals passed here do.
  Progress(const char* what, size_t total) : what_(what), total_(total), shown_(isatty(STDERR_FILENO) == 1) {}
  ~Progress() {
    // Ends the line that at() keeps redrawing with \r, so later output starts on a line of its
    // own, also when an error unwinds past the bar.
    if (shown_) std::cerr << '\n';
  }
  void at(size_t done) {
    // A total of 0 means the length is not known beforehand; returning here also keeps the
    // divisions below from dividing by zero.
    if (!shown_ || total_ == 0) return;
    const size_t width = 40;
    // @done must not pass the total, or width - filled would wrap. For 50 of 200, 10 of the 40
    // cells are filled and 25% is shown.
    const size_t filled = done * width / total_;
    std::cerr << fmt::format("\r{} [{}{}] {:3}%", what_, std::string(filled, '#'),
                             std::string(width - filled, ' '), done * 100 / total_)
              << std::flush;
  }

 private:
  const char* what_;
  size_t total_;
  bool shown_;
};

// The page lives on the heap and starts zeroed, so fields the caller does not set go out as 0. The
// number is copied in bytewise at its offset, which asks nothing of the field's alignment.
std::unique_ptr<Flash_Data> emptyPage(QX_U16 num) {
  auto p = std::make_unique<Flash_Data>();
  std::memset(p.get(), 0, sizeof *p);
  std::memcpy(reinterpret_cast<QX_U8*>(p.get()) + offsetof(Flash_Data, PageNum), &num, sizeof num);
  return p;
}
QX_U32 pageSize(const Flash_Data& p) {
  QX_U32 v;
  // Copied out bytewise for the same reason as the page number in emptyPage.
  std::memcpy(&v, reinterpret_cast<const QX_U8*>(&p) + offsetof(Flash_Data, Size), sizeof v);
  return v;
}

// Asks for pages from 0 upward until the adapter marks one last, as the image's length is not
// known before that. A page that fails throws, so callers get the image up to its last page or
// nothing.
std::vector<uint8_t> readImage(QX_U8 id, QX_U8 type, const char* what) {
  std::vector<uint8_t> image;
  Progress bar(what, 0);
  for (uint32_t n = 0;; ++n) {
    // Page numbers travel in 16 bits: after page 65535 the cast below would start again at 0, and
    // the loop would not end with an adapter that marks no page last.
    if (n > 0xFFFF) usageError("the adapter never marked a page last");
    auto p = emptyPage(static_cast<QX_U16>(n));
    check(QX_Flash_Bin(id, QX_FLASH_READ, type, p.get()),
          fmt::format("reading page {} of image type {}", n, type));
    // The size comes from the adapter, so it is capped at one page to keep the copy within a
    // page's data. A short last page adds just its own bytes, which keeps the image's exact
    // length.
    image.insert(image.end(), p->Data, p->Data + std::min<QX_U32>(pageSize(*p), kPage));
    if (p->isLastPage == 1) return image;
  }
}

Document info(const Args& args) {
  const std::string path = args.text("FILE");
  const std::vector<uint8_t> image = readFile(path);
  std::optional<QX_U8> type;
  // Left empty without --type, in which case inspectImage takes the type from the trailer. A BIOS
  // image is therefore looked for only when type 2 is named.
  if (args.has("--type")) type = static_cast<QX_U8>(args.number("--type"));
  const ImageInfo i = inspectImage(path, image, type);
  std::vector<std::string> fits;
  const QX_U8 count = QX_Adapter_GetCount();
  // Each adapter is asked for its device ID; one that cannot be read fails the whole command,
  // since adapterInfo throws.
  for (QX_U8 a = 0; a < count; ++a)
    if (adapterInfo(a).DevID == i.devId) fits.push_back(std::to_string(a));
  return Document().record(
      "image",
      {"",
       {text("file", "File", path), number("size", "Size", image.size(), "bytes"),
        number("type", "Type", i.type), text("version", "Version", versionText(i.version)),
        hex("device_id", "PCI device ID", i.devId, 4), words("fits_adapters", "Fits adapters", fits)}});
}

// The checks on the file come first, then the confirmation, and only then does anything go to the
// flash: the announcement, the pages in order, and the read-back. An error among the pages stops
// the command with the earlier ones already sent.
Document write(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto type = static_cast<QX_U8>(args.number("--type"));
  const std::string path = args.text("FILE");
  const std::vector<uint8_t> image = readFile(path);
  // Without this an empty file would give zero pages, so no page marked last would be sent.
  if (image.empty()) inputError(fmt::format("{} is empty", path));
  const Adapter_Info adapter = adapterInfo(id);
  // Only types 3 and 6 are inspected here, as their trailers carry the PCI device to compare. For
  // another type, or with --force, the contents are not looked at and --type alone says what the
  // file is.
  if ((type == 3 || type == 6) && !args.has("--force")) {
    const ImageInfo i = inspectImage(path, image, type);
    if (i.devId != adapter.DevID)
      inputError(fmt::format("{} is for PCI device {:04x}, adapter {} is {:04x} (--force writes it anyway)",
                             path, i.devId, id, +adapter.DevID));
  }
  // An image the adapter's region cannot hold is refused before its first page, not at its last.
  const bool selfEngine = (adapter.AdvancedFeatures & QX_ADV_FLASH_ENGINE) == 0;
  // The limit holds for adapters without the buffer engine. An image of exactly 4194304 bytes
  // passes; one byte more is refused.
  if (selfEngine && image.size() > kSelfEngineBytes)
    inputError(fmt::format("{} holds {} bytes, more than the {} bytes a flash region of adapter {} takes",
                           path, image.size(), kSelfEngineBytes, id));
  confirm(args, fmt::format("writing {} to flash image type {} of adapter {}", path, type, id),
          "replaces the adapter's firmware image");
  // Adapters with this feature are told the type and full size before page 0; the others get the
  // pages straight away.
  if (adapter.AdvancedFeatures & QX_ADV_FLASH_PREDATA) {
    QX_FLASH_PER_DATA pre{};
    pre.image_type = type;
    pre.image_size = static_cast<QX_U32>(image.size());
    check(QX_Flash_PreData(id, &pre), "announcing the image");
  }
  // Rounds up, so a partial page counts. With pages of 32768 bytes, an image of 100000 bytes takes
  // 4: three full ones and a last one of 1696 bytes.
  const size_t pages = (image.size() + kPage - 1) / kPage;
  {
    // The enclosing block ends the bar, and its line on the terminal, before the read-back starts
    // a bar of its own.
    Progress bar("writing", image.size());
    for (size_t n = 0; n < pages; ++n) {
      const auto size = static_cast<QX_U32>(std::min<size_t>(kPage, image.size() - n * kPage));
      auto p = emptyPage(static_cast<QX_U16>(n));
      std::memcpy(reinterpret_cast<QX_U8*>(p.get()) + offsetof(Flash_Data, Size), &size, sizeof size);
      // Marks the final page alone; readImage relies on the same mark to know where an image ends.
      p->isLastPage = n + 1 == pages ? 1 : 0;
      std::memcpy(p->Data, image.data() + n * kPage, size);
      check(QX_Flash_Bin(id, QX_FLASH_WRITE, type, p.get()), fmt::format("writing page {} of {}", n, pages));
      bar.at(n * kPage + size);
    }
  }
  // Stays false with --no-verify, so the result tells an unchecked write from a checked one. A
  // failed comparison throws and reports no result at all.
  bool verified = false;
  if (!args.has("--no-verify")) {
    const std::vector<uint8_t> back = readImage(id, type, "verifying");
    // The buffer engine keeps the slot's generation in the last bytes: those are not the file's.
    const size_t compared = adapter.AdvancedFeatures & QX_ADV_FLASH_ENGINE
                                ? image.size() - std::min(image.size(), kGeneration)
                                : image.size();
    // The lengths are compared first because std::equal walks the read-back image without knowing
    // its end. With the buffer engine a 100000-byte image is compared over its first 99992 bytes;
    // for a file shorter than 8 bytes the std::min above keeps the subtraction from wrapping, and
    // no byte is compared.
    if (back.size() != image.size() ||
        !std::equal(image.begin(), image.begin() + static_cast<long>(compared), back.begin()))
      throw Error(Failure{ExitCode::Status, std::nullopt, Source::Adapter,
                          fmt::format("the image read back from adapter {} differs from {}", id, path)});
    verified = true;
  }
  return Document().record("flash",
                           {"",
                            {adapterField(id), number("type", "Type", type), text("file", "File", path),
                             number("size", "Size", image.size(), "bytes"), number("pages", "Pages", pages),
                             flag("verified", "Verified", verified)}});
}

Document read(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto type = static_cast<QX_U8>(args.number("--type"));
  const std::string path = args.text("FILE");
  const std::vector<uint8_t> image = readImage(id, type, "reading");
  // The file is opened only once the whole image is in memory, so a failed read leaves an existing
  // FILE as it was.
  writeFile(path, image.data(), image.size());
  return Document().record("flash",
                           {"",
                            {adapterField(id), number("type", "Type", type), text("file", "File", path),
                             number("size", "Size", image.size(), "bytes")}});
}

Document erase(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto page = static_cast<QX_U8>(args.number("--page"));
  // The option itself admits anything up to 0xFF, so the two accepted regions are enforced here,
  // before the user is asked to confirm.
  if (page != 1 && page != 0xFE) usageError("--page is 1 or 0xfe");
  confirm(args, fmt::format("erasing flash region {:#x} of adapter {}", page, id));
  check(QX_Flash_Erase(id, page), fmt::format("erasing flash region {:#x} of adapter {}", page, id));
  return Document().record("erase", {"", {adapterField(id), hex("page", "Region", page, 2)}});
}

// --count N to read, --data HEX to write.
std::vector<uint8_t> dataOrCount(const Args& args, bool reading, size_t largest, uint16_t& count) {
  if (reading && !args.has("--count")) usageError("a read takes --count");
  if (!reading && !args.has("--data")) usageError("a write takes --data");
  std::vector<uint8_t> data = reading ? std::vector<uint8_t>() : parseHexBytes(args.text("--data"), "--data");
  // A read takes its length from --count, a write from the bytes given, so the two options cannot
  // disagree.
  const size_t n = reading ? args.number("--count") : data.size();
  if (n == 0 || n > largest) usageError(fmt::format("between 1 and {} bytes", largest));
  // Loses nothing as long as @largest fits in 16 bits, which callers must see to.
  count = static_cast<uint16_t>(n);
  return data;
}

// Serves both directions: @reading decides which option is required, whether to confirm, and which
// way the library call goes.
Document bytesCommand(const Args& args, bool reading) {
  const QX_U8 id = args.adapter();
  const auto offset = static_cast<QX_U32>(args.number("--offset"));
  uint16_t count = 0;
  const std::vector<uint8_t> data = dataOrCount(args, reading, 0xFFFF - 7, count);
  if (!reading)
    confirm(args, fmt::format("writing {} flash bytes at {:#x} of adapter {}", count, offset, id),
            "rewrites flash");
  // One buffer holds the DBG_FLASH header with the data right behind it, plus one spare byte, all
  // zeroed. A read lets the library fill the part behind the header; a write copies the data there
  // first.
  std::vector<uint8_t> record(sizeof(DBG_FLASH) + count + 1, 0);
  std::memcpy(record.data() + offsetof(DBG_FLASH, OffSet), &offset, sizeof offset);
  std::memcpy(record.data() + offsetof(DBG_FLASH, NumBytes), &count, sizeof count);
  if (!reading) std::memcpy(record.data() + sizeof(DBG_FLASH), data.data(), count);
  check(QX_Flash_Byte(id, reading ? 1 : 0, reinterpret_cast<PDBG_FLASH>(record.data())),
        fmt::format("{} flash bytes at {:#x}", reading ? "reading" : "writing", offset));
  // After a read these are the bytes the call left behind the header, after a write the bytes that
  // were sent.
  return Document().record("bytes", {"",
                                     {adapterField(id), hex("offset", "Offset", offset, 8),
                                      bytes("data", "Data", record.data() + sizeof(DBG_FLASH), count)}});
}

// Works as bytesCommand does, except that the data sits in the fixed array inside the struct, so
// the length is limited by that array and no buffer has to be sized.
Document nvsramCommand(const Args& args, bool reading) {
  const QX_U8 id = args.adapter();
  const auto offset = static_cast<QX_U32>(args.number("--offset"));
  uint16_t count = 0;
  const std::vector<uint8_t> data = dataOrCount(args, reading, QX_NVSRAM_MAX_BYTES, count);
  if (!reading)
    confirm(args, fmt::format("writing {} NVSRAM bytes at {:#x} of adapter {}", count, offset, id),
            "rewrites NVSRAM");
  DBG_NVSRAM r;
  std::memset(&r, 0, sizeof r);
  r.Offset = offset;
  r.NumBytes = count;
  if (!reading) std::memcpy(r.Data, data.data(), count);
  check(QX_Flash_NVSRAM(id, reading ? 1 : 0, &r),
        fmt::format("{} NVSRAM at {:#x}", reading ? "reading" : "writing", offset));
  // A read may return fewer bytes than asked for, so the adapter's own count is shown; the
  // std::min below keeps that count within the array.
  const uint16_t shown = reading ? r.ReturnedCount : count;
  return Document().record("nvsram",
                           {"",
                            {adapterField(id), hex("offset", "Offset", offset, 8),
                             bytes("data", "Data", r.Data, std::min<size_t>(shown, sizeof r.Data))}});
}

const OptionEntry kFile{"FILE", "Image file", Value::Text, 0, true};
// The maximum of 9 is what lets the commands cast the value to 8 bits without loss.
const OptionEntry kImageType{"--type", "Image type, 0 to 9", Value::Number, 9, true};
// The maximum is the largest 32-bit value, matching the cast of the offset in the commands.
const OptionEntry kOffset{"--offset", "Offset", Value::Number, 0xFFFFFFFF, true};
const OptionEntry kCount{"--count", "Bytes to read", Value::Number, 0xFFFF, true};
const OptionEntry kData{"--data", "Bytes to write, in hex", Value::Text, 0, true};
// After FILE, so "--adapter N ... FILE" leaves it out.
const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};

}  // namespace
}  // namespace flash_commands

std::vector<CommandEntry> flashCommands() {
  using namespace flash_commands;
  // The entries that change flash or NVSRAM are wrapped in destroying(); a new one of that kind
  // belongs in it too. The byte and NVSRAM commands share one function per pair, and the lambdas
  // fix its direction.
  return {
      {{"flash", "info"},
       "Show an image file's type, version and PCI device, and the adapters it fits",
       {kFile,
        {.name = "--type",
         .help = "Image type: 2 reads a BIOS header; another must match the trailer's",
         .max = 9,
         .byDefault = "the trailer's"}},
       info},
      destroying({{"flash", "write"},
                  "Write an image file to the adapter's flash and read it back",
                  {kFile,
                   kId,
                   kImageType,
                   {"--force", "Write an image made for another PCI device", Value::Flag},
                   {"--no-verify", "Do not read the image back", Value::Flag}},
                  write}),
      {{"flash", "read"},
       "Read an image from the adapter's flash into a file",
       {kFile, kId, kImageType},
       read},
      destroying({{"flash", "erase"},
                  "Erase a flash region",
                  {kId, {"--page", "Region: 1 or 0xfe", Value::Number, 0xFF, true}},
                  erase}),
      {{"flash", "byte", "read"},
       "Read flash bytes",
       {kId, kOffset, kCount},
       [](const Args& a) { return bytesCommand(a, true); }},
      destroying({{"flash", "byte", "write"},
                  "Write flash bytes",
                  {kId, kOffset, kData},
                  [](const Args& a) { return bytesCommand(a, false); }}),
      {{"flash", "nvsram", "read"},
       "Read NVSRAM bytes",
       {kId, kOffset, kCount},
       [](const Args& a) { return nvsramCommand(a, true); }},
      destroying({{"flash", "nvsram", "write"},
                  "Write NVSRAM bytes",
                  {kId, kOffset, kData},
                  [](const Args& a) { return nvsramCommand(a, false); }}),
  };
}

// The trailer at the very end of the whole file (types 3 and 6), or the BIOS header (type 2). A file
// that is not such an image says so, by name.
ImageInfo inspectImage(const std::string& path, const std::vector<uint8_t>& image,
                       std::optional<QX_U8> type) {
  using namespace flash_commands;
  ImageInfo info;
  const auto size = static_cast<QX_U32>(image.size());
  // An empty @type does not equal 2, so without a named type the code goes on to the trailer.
  if (type == kBiosType) {
    if (QX_Flash_GetVersion(image.data(), size, kBiosType, &info.version, &info.devId) != QX_STATUS_SUCCESS)
      inputError(fmt::format("{} is no BIOS image: it holds no BIOS header with a version", path));
    info.type = kBiosType;
    return info;
  }
  // The size test comes first, as it keeps the pointer arithmetic after it inside the buffer. It
  // is strict, so a file made of nothing but a trailer is no image.
  const bool trailer =
      image.size() > QX_FLASH_TRAILER_SIZE &&
      std::memcmp(image.data() + image.size() - QX_FLASH_TRAILER_SIZE, QX_FLASH_MAGIC, 8) == 0;
  if (!trailer)
    inputError(
        fmt::format("{} is no firmware image: it does not end in the {} trailer", path, QX_FLASH_MAGIC));
  // The type is taken from the trailer, not from the caller; a named type only has to agree with
  // it.
  const QX_U8 found = image[image.size() - QX_FLASH_TRAILER_SIZE + offsetof(QX_FLASH_TRAILER, imageType)];
  if (type && *type != found)
    inputError(fmt::format("{} is an image of type {}, not of type {}", path, found, *type));
  // A valid trailer is not enough: the version and device ID must be readable too, since the
  // callers show or compare them.
  if (QX_Flash_GetVersion(image.data(), size, found, &info.version, &info.devId) != QX_STATUS_SUCCESS)
    usageError(
        fmt::format("{} ends in a trailer of type {}, which carries no version qxcli can read (types 3 "
                    "and 6 do)",
                    path, found));
  info.type = found;
  return info;
}

}  // namespace qxcli

/*
 * Carries a settings file and the adapters' own configurations from one run to the next through
 * two files in a directory held open by descriptor. restore copies both out of that directory and
 * save copies both back, so a run calls restore once the adapters exist and save when it ends. The
 * file names are resolved against the open descriptor, and the directory's path serves for
 * messages. Failures surface as std::runtime_error with the text of errno or the name of the bad
 * file, and a file that does not exist counts as a normal state.
 */
#include "run_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <qxsim/adapter.h>
#include <nlohmann/json.hpp>

namespace qxsim::tools {

namespace {

using Json = nlohmann::json;

// The text comes from errno as it stands when this runs, so it describes the last call that set
// it.
std::string errnoFailure(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Contents {
  std::string bytes;
  // The default is replaced by readFd with the file's real mode; save passes 0600 for the
  // adapters' file.
  mode_t mode = 0644;
};

// Leaves @fd open: the caller closes it, on success and on a throw alike.
std::optional<Contents> readFd(int fd, const std::string& name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw std::runtime_error(errnoFailure("cannot read " + name));
  Contents c;
  // The mask drops the file type bits, so the result can go straight to fchmod.
  c.mode = st.st_mode & 07777;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(errnoFailure("cannot read " + name));
    if (n == 0) break;
    c.bytes.append(buffer, static_cast<size_t>(n));
  }
  return c;
}

// The file @name under @dir (AT_FDCWD: a path), or nullopt when there is none.
std::optional<Contents> readAt(int dir, const std::string& name, const std::string& shown) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence is reported apart from failure because save deletes the kept copy when the settings
    // file is absent; an unreadable file must throw instead.
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error(errnoFailure("cannot open " + shown));
  }
  try {
    std::optional<Contents> c = readFd(fd, shown);
    ::close(fd);
    return c;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// write may take part of the data, so the loop goes on from @done until nothing is left.
void writeFd(int fd, const Contents& c, const std::string& shown) {
  size_t done = 0;
  while (done < c.bytes.size()) {
    const ssize_t n = ::write(fd, c.bytes.data() + done, c.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(errnoFailure("cannot write " + shown));
    done += static_cast<size_t>(n);
  }
  // fchmod ignores the umask, which open does not: a kept 0644 stays 0644 under a umask of 077.
  if (::fchmod(fd, c.mode) != 0) throw std::runtime_error(errnoFailure("cannot set the mode of " + shown));
}

// Replaces @name under @dir in one step: a reader never finds half a file.
void replaceAt(int dir, const std::string& name, const Contents& c, const std::string& shown) {
  // The temporary file lies in the same directory, so the rename stays on one file system and
  // swaps the name atomically.
  const std::string temporary = "." + name + ".new";
  // O_TRUNC takes over a temporary file that an interrupted run left; 0600 holds until writeFd
  // sets the final mode.
  const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(errnoFailure("cannot write " + shown));
  try {
    writeFd(fd, c, shown);
  } catch (...) {
    ::close(fd);
    ::unlinkat(dir, temporary.c_str(), 0);
    throw;
  }
  ::close(fd);
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);
    throw std::runtime_error(errnoFailure("cannot write " + shown));
  }
}

void makeParents(const std::string& path) {
  // Starting at 1 skips the leading slash, and the last component is left alone: "/a/b/c.ini"
  // makes "/a", then "/a/b".
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error(errnoFailure("cannot create " + dir));
  }
}

bool keepsOwnSettings(const Adapter& a) { return (a.info().AdvancedFeatures & QX_ADV_OWN_SETTINGS) != 0; }

std::string hex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// The inverse of hex. It demands exactly two digits per byte, so a text kept with another struct
// size gives nullopt.
std::optional<Adapter_Config_V2> configOf(const std::string& text) {
  Adapter_Config_V2 config;
  if (text.size() != 2 * sizeof config) return std::nullopt;
  auto* bytes = reinterpret_cast<uint8_t*>(&config);
  for (size_t i = 0; i < sizeof config; ++i) {
    const std::string pair = text.substr(2 * i, 2);
    // Checked before std::stoul, which would accept a sign or a space and throws when it finds no
    // digit.
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
  }
  return config;
}

}  // namespace

RunState::RunState(const std::string& dir) : dir_(dir) {
  if (dir.empty()) throw std::runtime_error("--state needs a DIR");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(errnoFailure("cannot create " + dir));
  // O_DIRECTORY refuses a plain file, which the EEXIST case above lets through.
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(errnoFailure("cannot open the state directory " + dir));
}

RunState::~RunState() { ::close(fd_); }

void RunState::restore(Machine& machine, const std::string& settingsPath) const {
  if (std::optional<Contents> kept = readAt(fd_, kSettingsFile, dir_ + "/" + kSettingsFile)) {
    makeParents(settingsPath);
    const int fd = ::open(settingsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kept->mode);
    if (fd < 0) throw std::runtime_error(errnoFailure("cannot write " + settingsPath));
    try {
      writeFd(fd, *kept, settingsPath);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }
  const std::string shown = dir_ + "/" + kAdaptersFile;
  const std::optional<Contents> adapters = readAt(fd_, kAdaptersFile, shown);
  if (!adapters) return;
  // With exceptions off, a syntax error gives a discarded value, so it gets the same message as a
  // wrong structure.
  const Json root = Json::parse(adapters->bytes, nullptr, false);
  if (root.is_discarded() || !root.is_object() || !root.contains("adapters") || !root["adapters"].is_array())
    throw std::runtime_error(shown + ": not the state qxsim run keeps (remove it to start afresh)");
  for (const Json& entry : root["adapters"]) {
    // Each contains comes before its operator[], which on a const Json must not meet a missing
    // key.
    if (!entry.is_object() || !entry.contains("adapter") || !entry["adapter"].is_number_unsigned() ||
        !entry.contains("serial") || !entry["serial"].is_string() || !entry.contains("config") ||
        !entry["config"].is_string())
      throw std::runtime_error(shown + ": an entry without adapter, serial and config");
    const std::optional<Adapter_Config_V2> config = configOf(entry["config"].get<std::string>());
    if (!config)
      throw std::runtime_error(shown + ": a config that is not " + std::to_string(sizeof *config) +
                               " bytes in hexadecimal");
    const auto index = entry["adapter"].get<uint64_t>();
    // Another scenario's adapter, or one that no longer keeps its settings, starts as it is made.
    if (index >= machine.adapterCount()) continue;
    Adapter& a = machine.adapter(static_cast<size_t>(index));
    if (a.description().serial != entry["serial"].get<std::string>() || !keepsOwnSettings(a)) continue;
    a.withFirmware([&](FirmwareState& f) { f.config = *config; });
  }
}

void RunState::save(Machine& machine, const std::string& settingsPath) const {
  const std::string shownSettings = dir_ + "/" + kSettingsFile;
  // The kept file mirrors the present state: without a settings file now, an earlier kept copy
  // goes too, or the next restore would bring it back.
  if (std::optional<Contents> now = readAt(AT_FDCWD, settingsPath, settingsPath))
    replaceAt(fd_, kSettingsFile, *now, shownSettings);
  else if (::unlinkat(fd_, kSettingsFile, 0) != 0 && errno != ENOENT)
    throw std::runtime_error(errnoFailure("cannot remove " + shownSettings));
  Json list = Json::array();
  for (size_t i = 0; i < machine.adapterCount(); ++i) {
    Adapter& a = machine.adapter(i);
    if (!keepsOwnSettings(a)) continue;
    const Adapter_Config_V2 config = a.withFirmware([](FirmwareState& f) { return f.config; });
    list.push_back(
        {{"adapter", i}, {"serial", a.description().serial}, {"config", hex(&config, sizeof config)}});
  }
  // The inner pair makes nlohmann build an object with one key, not an array.
  Json root = {{"adapters", list}};
  replaceAt(fd_, kAdaptersFile,
            Contents{root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", 0600},
            dir_ + "/" + kAdaptersFile);
}

}  // namespace qxsim::tools

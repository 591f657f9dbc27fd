// The --state directory of qxsim run: the kept settings file and the kept
// adapter configurations (adapters.json) laid into a machine of two
// adapters, the first keeping its own settings, and written back.
//
// Input: a flag byte (bit 0: there is a kept settings file; bit 1: an
// adapters file), the settings file's mode bits (u16), the settings file
// and the adapters file (texts: u16 length + bytes).
// Checks: a fault is a std::runtime_error, never another exception; after
// a restore the settings file is laid with the kept bytes and mode, and each
// adapter holds the configuration of the last entry naming its place and
// serial number when it keeps its own settings, its own otherwise; what
// save writes restores to the same configurations.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <qxsim/adapter.h>
#include <qxsim/machine.h>
#include <nlohmann/json.hpp>

#include "run_state.h"
#include "support/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using qxsim::tools::RunState;

struct Fixture {
  fs::path dir;
  qxsim::Machine machine;
  std::vector<Adapter_Config_V2> factory;
  Fixture() {
    std::error_code ec;
    dir = fs::temp_directory_path(ec) / ("qxfuzz-state-" + std::to_string(::getpid()));
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    qxsim::AdapterDescription own;
    own.advancedFeatures |= QX_ADV_OWN_SETTINGS;
    own.serial = "QX7380R0000001";
    machine.addAdapter(qxsim::NodeKind::Character, own);
    qxsim::AdapterDescription host;
    host.serial = "QX7380R0000002";
    machine.addAdapter(qxsim::NodeKind::Character, host);
    for (size_t i = 0; i < 2; ++i)
      factory.push_back(machine.adapter(i).withFirmware([](qxsim::FirmwareState& f) { return f.config; }));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Adapter_Config_V2 config(size_t i) {
    return machine.adapter(i).withFirmware([](qxsim::FirmwareState& f) { return f.config; });
  }
  void reset() {
    for (size_t i = 0; i < 2; ++i)
      machine.adapter(i).withFirmware([&](qxsim::FirmwareState& f) { f.config = factory[i]; });
  }
};

bool same(const Adapter_Config_V2& a, const Adapter_Config_V2& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::optional<Adapter_Config_V2> configOf(const std::string& hex) {
  Adapter_Config_V2 c;
  if (hex.size() != 2 * sizeof c) return std::nullopt;
  for (size_t i = 0; i < sizeof c; ++i) {
    const std::string pair = hex.substr(2 * i, 2);
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    reinterpret_cast<uint8_t*>(&c)[i] = static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
  }
  return c;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  qxtest::fuzz::Reader in(data, size);
  const uint8_t flags = in.u8();
  const mode_t mode = in.u16() & 0777;
  const std::string ini = in.text();
  const std::string adapters = in.text();

  const fs::path kept = f.dir / "kept";
  const fs::path settings = f.dir / "etc" / "vorlinx" / "qxcli.ini";
  std::error_code ec;
  fs::remove_all(kept, ec);
  fs::remove_all(f.dir / "etc", ec);
  fs::create_directories(kept);
  if (flags & 1) {
    std::ofstream(kept / RunState::kSettingsFile, std::ios::binary) << ini;
    fs::permissions(kept / RunState::kSettingsFile, static_cast<fs::perms>(mode), ec);
  }
  if (flags & 2) std::ofstream(kept / RunState::kAdaptersFile, std::ios::binary) << adapters;
  f.reset();

  try {
    RunState(kept.string()).restore(f.machine, settings.string());
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (flags & 1) {
    struct stat st {};
    QX_FUZZ_CHECK(::stat(settings.c_str(), &st) == 0 && (st.st_mode & 07777) == mode);
    QX_FUZZ_CHECK(contents(settings) == ini);
  } else {
    QX_FUZZ_CHECK(!fs::exists(settings, ec));
  }
  // What the restore should have taken: the last entry for each adapter that keeps its own settings.
  std::vector<Adapter_Config_V2> want = f.factory;
  if (flags & 2) {
    const nlohmann::json root = nlohmann::json::parse(adapters);
    for (const nlohmann::json& e : root["adapters"]) {
      const auto index = e["adapter"].get<uint64_t>();
      if (index == 0 && e["serial"].get<std::string>() == f.machine.adapter(0).description().serial)
        want[0] = *configOf(e["config"].get<std::string>());
    }
  }
  for (size_t i = 0; i < 2; ++i) QX_FUZZ_CHECK(same(f.config(i), want[i]));

  RunState(kept.string()).save(f.machine, settings.string());
  f.reset();
  RunState(kept.string()).restore(f.machine, settings.string());
  for (size_t i = 0; i < 2; ++i) QX_FUZZ_CHECK(same(f.config(i), want[i]));
  return 0;
}

// The PHYs of an adapter's ports: status, test, config.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <qxapi/adapter.h>
#include <qxapi/phy.h>

#include "command.h"
#include "storage_output.h"

namespace qxcli {
namespace phy_commands {
namespace {

// A code outside 0 to 2 is shown by its number, so type 3 reads "type 3" instead of being hidden.
std::string deviceWord(uint32_t type) {
  switch (type) {
    case 0:
      return "none";
    case 1:
      return "end device";
    case 2:
      return "expander";
    default:
      return fmt::format("type {}", type);
  }
}

Row statusRow(QX_U8 phy, const Qx_Phy_Status& s) {
  // The eight address bytes are copied out of the const status into a plain array, which address()
  // then takes with its size; their order is unchanged.
  uint8_t sas[8];
  std::memcpy(sas, s.sas_address, sizeof sas);
  return {
      fmt::format("PHY {}", phy),
      {number("phy", "PHY", phy), state("device_type", "Device", s.device_type, deviceWord(s.device_type)),
       state("link_rate", "Link rate", s.link_rate, linkRateWord(s.link_rate)),
       address("sas_address", "SAS address", sas, sizeof sas),
       flag("subtractive", "Subtractive", s.subtractive != 0)}};
}

// The library sends any PHY number; one the adapter lacks is named before anything is sent.
QX_U8 checkedPhy(QX_U8 id, const Args& args) {
  // kPhy caps the option at 0xFF, so for test and config this cast to one byte loses nothing.
  const auto phy = static_cast<QX_U8>(args.number("--phy"));
  const Adapter_Info info = infoOf(id);
  // PHY numbers start at 0, so PortCount itself is already out of range: with 8 ports, 7 passes
  // and 8 is refused as "PHYs 0 to 7". A count of 0 needs its own wording, as PortCount - 1 would
  // give no sensible range.
  if (phy >= info.PortCount)
    noSuchObject(info.PortCount == 0
                     ? fmt::format("adapter {} has no PHY {} (it has no PHYs)", id, phy)
                     : fmt::format("adapter {} has no PHY {} (PHYs 0 to {})", id, phy, info.PortCount - 1));
  return phy;
}

Qx_Phy_Status readStatus(QX_U8 id, QX_U8 phy, QX_U8 rate) {
  Qx_Phy_Status s;
  // Zeroed first, so a byte the library leaves unwritten reads as 0 and not as stack contents.
  std::memset(&s, 0, sizeof s);
  check(QX_PHY_Status(id, phy, rate, &s), fmt::format("reading the status of PHY {} of adapter {}", phy, id));
  return s;
}

// With --phy the result is one record; without it, a table with a row per port. Both go through
// readStatus and statusRow, so the fields are the same, and the rate byte is passed on unchanged
// in both cases.
Document status(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto rate = static_cast<QX_U8>(args.number("--rate"));
  if (args.has("--phy")) {
    const QX_U8 phy = checkedPhy(id, args);
    Row row = statusRow(phy, readStatus(id, phy, rate));
    // Only the single record gets the adapter field, put in front of the fields that statusRow
    // built; the rows of the table go without it.
    row.fields.insert(row.fields.begin(), adapterField(id));
    return Document().record("phy", std::move(row));
  }
  const Adapter_Info info = infoOf(id);
  std::vector<Row> rows;
  for (QX_U8 phy = 0; phy < info.PortCount; ++phy) rows.push_back(statusRow(phy, readStatus(id, phy, rate)));
  return Document().columns("phys", std::move(rows), fmt::format("Adapter {} has no PHYs.", id));
}

// QX_PHY_Test hands back a status and no measurements, so "accepted" means only that the call got
// through check(). The rate shown is the one asked for, not one read back.
Document test(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U8 phy = checkedPhy(id, args);
  const auto rate = static_cast<QX_U8>(args.number("--rate"));
  check(QX_PHY_Test(id, phy, rate), fmt::format("testing PHY {} of adapter {}", phy, id));
  return Document().record(
      "test", {"",
               {adapterField(id), number("phy", "PHY", phy), state("rate", "Rate", rate, linkRateWord(rate)),
                text("result", "Result", "accepted")}});
}

// "5001e2c000000001", with or without 0x and colons, into the 8 bytes in that order.
QX_SAS_ADDR parseSasAddress(std::string text) {
  // One prefix is removed at the start, then colons wherever they stand, so
  // "50:01:e2:c0:00:00:00:01" and "0x5001e2c000000001" give the same digits. The error below
  // quotes the text without its prefix.
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
  std::string digits;
  for (char c : text)
    if (c != ':') digits += c;
  QX_SAS_ADDR a;
  // Length and digits are both checked before the conversion, so each substr below finds two
  // characters and stoul can neither throw nor exceed 0xFF. The lambda takes unsigned char because
  // isxdigit is undefined for negative values.
  if (digits.size() != 2 * sizeof a.addr ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); }))
    usageError(fmt::format("--sas-address: '{}' is not 16 hexadecimal digits", text));
  // Digits 2i and 2i+1 make byte i: "5001e2c0..." gives 0x50, 0x01, 0xe2, 0xc0 and so on.
  for (size_t i = 0; i < sizeof a.addr; ++i)
    a.addr[i] = static_cast<QX_U8>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  return a;
}

// The type decides which member the caller may use afterwards: tuning for QX_PHY_CONFIG_TUNING,
// sas for QX_PHY_CONFIG_SAS_ADDR.
PHY_CONFIG readConfig(QX_U8 id, QX_U8 phy, QX_U8 type) {
  PHY_CONFIG c;
  std::memset(&c, 0, sizeof c);
  check(QX_PHY_GetConfig(id, phy, type, &c),
        fmt::format("reading the configuration of PHY {} of adapter {}", phy, id));
  return c;
}

// The configuration is taken by value because the library wants a pointer to non-const; the
// caller's copy stays as it was. The member that was filled must match the type.
void writeConfig(QX_U8 id, QX_U8 phy, QX_U8 type, PHY_CONFIG c) {
  check(QX_PHY_SetConfig(id, phy, type, &c),
        fmt::format("writing the configuration of PHY {} of adapter {}", phy, id));
}

// config() reads and writes the tuning only when one of these is given. A new tuning option must
// be added here as well as below, or it is ignored when used alone.
const char* const kTuningOptions[] = {"--gen-speed", "--emphasis", "--emphasis-amp", "--amp", "--amp-adjust"};

// Changes come first, then the optional apply, then a fresh read for the result. With no options
// but the PHY number, nothing is written and the stored values are just shown.
Document config(const Args& args) {
  const QX_U8 id = args.adapter();
  std::optional<QX_SAS_ADDR> sasAddress;
  // Parsed before the adapter is asked anything, so a malformed address ends the command with
  // nothing written.
  if (args.has("--sas-address")) sasAddress = parseSasAddress(args.text("--sas-address"));
  const QX_U8 phy = checkedPhy(id, args);
  if (sasAddress) {
    // No read is needed first, unlike the tuning below: the address is replaced whole.
    PHY_CONFIG c;
    std::memset(&c, 0, sizeof c);
    c.sas = *sasAddress;
    writeConfig(id, phy, QX_PHY_CONFIG_SAS_ADDR, c);
  }
  if (std::any_of(std::begin(kTuningOptions), std::end(kTuningOptions),
                  [&](const char* o) { return args.has(o); })) {
    PHY_CONFIG c = readConfig(id, phy, QX_PHY_CONFIG_TUNING);  // the fields not named keep their values
    if (args.has("--gen-speed")) c.tuning.Gen_Speed = static_cast<QX_U8>(args.number("--gen-speed"));
    if (args.has("--emphasis")) c.tuning.Value.Trans_Emphasis_En = args.boolean("--emphasis") ? 1 : 0;
    // The masks match the limits in the option table (0xF, 0x1F, 0x3), so an accepted value passes
    // through unchanged.
    if (args.has("--emphasis-amp")) c.tuning.Value.Trans_Emphasis_Amp = args.number("--emphasis-amp") & 0xF;
    if (args.has("--amp")) c.tuning.Value.Trans_Amp = args.number("--amp") & 0x1F;
    if (args.has("--amp-adjust")) c.tuning.Value.Trans_Amp_Adjust = args.number("--amp-adjust") & 0x3;
    writeConfig(id, phy, QX_PHY_CONFIG_TUNING, c);
  }
  // This must follow both writes, so that the values just stored are the ones put into effect.
  // Without --apply they are stored only.
  const bool apply = args.boolean("--apply");
  if (apply)
    check(QX_PHY_Config(id, phy), fmt::format("applying the configuration of PHY {} of adapter {}", phy, id));

  // Both parts are read back from the adapter, so the output shows what it reports and not what
  // the options asked for.
  const PHY_CONFIG tuning = readConfig(id, phy, QX_PHY_CONFIG_TUNING);
  const PHY_CONFIG sas = readConfig(id, phy, QX_PHY_CONFIG_SAS_ADDR);
  uint8_t addr[8];
  std::memcpy(addr, sas.sas.addr, sizeof addr);
  const uint8_t speed = tuning.tuning.Gen_Speed;
  return Document().record(
      "phy_config",
      {"",
       {adapterField(id), number("phy", "PHY", phy), address("sas_address", "SAS address", addr, sizeof addr),
        state("gen_speed", "Speed", speed, speed == 0 ? "negotiated" : linkRateWord(speed)),
        flag("emphasis", "Transmit emphasis", tuning.tuning.Value.Trans_Emphasis_En != 0, "on", "off"),
        number("emphasis_amp", "Emphasis amplitude", tuning.tuning.Value.Trans_Emphasis_Amp),
        number("amp", "Transmit amplitude", tuning.tuning.Value.Trans_Amp),
        number("amp_adjust", "Amplitude adjust", tuning.tuning.Value.Trans_Amp_Adjust),
        flag("applied", "Applied now", apply)}});
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
// test and config read --phy without asking has() first, so they share this entry; status, where
// the number may be left out, has its own.
const OptionEntry kPhy{"--phy", "PHY number", Value::Number, 0xFF, true};

}  // namespace
}  // namespace phy_commands

std::vector<CommandEntry> phyCommands() {
  using namespace phy_commands;
  return {
      {{"phy", "status"},
       "Show the status of one PHY, or of every port's PHY",
       {kId,
        {.name = "--phy", .help = "PHY number", .byDefault = "the PHY of every port"},
        {.name = "--rate", .help = "Rate byte sent with the request", .byDefault = "0"}},
       status},
      {{"phy", "test"},
       "Test a PHY at a link rate",
       {kId, kPhy, {"--rate", "Link rate: 1 = 1.5, 2 = 3, 3 = 6, 4 = 12 Gbit/s", Value::Number, 0xFF, true}},
       test},
      {{"phy", "config"},
       "Show a PHY's stored configuration; change it with the options, --apply puts it into effect",
       {kId,
        kPhy,
        {"--sas-address", "SAS address, 16 hexadecimal digits", Value::Text},
        {"--gen-speed", "Speed: 0 negotiated, or a link rate 1 to 4", Value::Number, 0xFF},
        {"--emphasis", "Transmit emphasis", Value::Switch},
        {"--emphasis-amp", "Transmit emphasis amplitude", Value::Number, 0xF},
        {"--amp", "Transmit amplitude", Value::Number, 0x1F},
        {"--amp-adjust", "Transmit amplitude adjustment", Value::Number, 0x3},
        {"--apply", "Put the stored configuration into effect", Value::Flag}},
       config},
  };
}

}  // namespace qxcli

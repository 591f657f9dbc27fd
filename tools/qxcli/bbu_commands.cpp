// The battery backup unit: show, threshold, power, status.
#include <cstring>

#include <fmt/format.h>
#include <qxapi/bbu.h>

#include "command.h"

namespace qxcli {

// The library keeps a VD's write-back cache only with a non-zero battery status: that is a ready battery.
std::string batteryStatusWord(uint32_t status) { return status != 0 ? "ready" : "not ready"; }

namespace bbu_commands {
namespace {

// Hands on both the number and its word: statuses 1 and 2 read "ready" alike, but their values
// still tell them apart.
Field batteryStatus(std::string key, std::string label, uint32_t status) {
  return state(std::move(key), std::move(label), status, batteryStatusWord(status));
}

// Reads the battery once and lays it out as a single record. The supported capacities and the
// voltage and temperature bounds go in twice, as separate numbers through jsonOnly and joined into
// one range text through tableOnly, so a change to one form needs the same change in the other.
Document show(const Args& args) {
  const QX_U8 id = args.adapter();
  BBU_Info b;
  // Cleared first, so that a member the library leaves unwritten prints as zero and not as
  // whatever was on the stack.
  std::memset(&b, 0, sizeof b);
  check(QX_BBU_GetInfo(id, &b), fmt::format("reading the battery of adapter {}", id));
  // The unary plus in the range texts makes a promoted copy of each bound, so fmt is given a
  // temporary and not a reference to the record's member.
  return Document().record(
      "bbu",
      {"",
       {adapterField(id),
        batteryStatus("status", "Status", b.status),
        batteryStatus("previous_status", "Previous status", b.prev_status),
        number("voltage_mv", "Voltage", b.voltage, "mV"),
        number("temperature_c", "Temperature", b.temperature, "\u00B0C"),
        number("charge_percent", "Charge", b.percentage, "%"),
        number("percent_to_charge", "Charge threshold", b.percent_to_charge, "%"),
        number("capacity_mah", "Capacity", b.curCapacity, "mAh"),
        number("max_capacity_mah", "Full capacity", b.maxCapacity, "mAh"),
        jsonOnly(
            number("design_max_capacity_mah", "Largest capacity supported", b.supportMaxCapacity, "mAh")),
        jsonOnly(
            number("design_min_capacity_mah", "Smallest capacity supported", b.supportMinCapacity, "mAh")),
        tableOnly(text("design_capacity", "Capacities supported",
                       fmt::format("{} to {} mAh", +b.supportMinCapacity, +b.supportMaxCapacity))),
        number("time_to_empty_h", "Time to empty", b.time_to_empty, "h"),
        number("time_to_full_min", "Time to full", b.time_to_full, "min"),
        number("recharge_cycles", "Recharge cycles", b.recharge_cycle),
        jsonOnly(number("voltage_lower_mv", "Voltage lower bound", b.volt_lowerbound, "mV")),
        jsonOnly(number("voltage_upper_mv", "Voltage upper bound", b.volt_upperbound, "mV")),
        tableOnly(text("voltage_bounds", "Voltage bounds",
                       fmt::format("{} to {} mV", +b.volt_lowerbound, +b.volt_upperbound))),
        jsonOnly(number("temperature_lower_c", "Temperature lower bound", b.temp_lowerbound, "\u00B0C")),
        jsonOnly(number("temperature_upper_c", "Temperature upper bound", b.temp_upperbound, "\u00B0C")),
        tableOnly(text("temperature_bounds", "Temperature bounds",
                       fmt::format("{} to {} \u00B0C", +b.temp_lowerbound, +b.temp_upperbound))),
        jsonOnly(hex("feature_support", "Feature support", b.featureSupport, 4)),
        jsonOnly(hex("flags", "Flags", b.flags, 2)),
        jsonOnly(number("stop_charge_count", "Charging stopped", b.stop_charge_count)),
        jsonOnly(number("last_notify_state", "Last notified state", b.last_notify_state))}});
}

// Answers with the values it sent. Nothing is read back, so the output shows the request and not
// what the battery now holds.
Document threshold(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto type = static_cast<QX_U8>(args.number("--type"));
  // The cast to 16 bits loses nothing because the option table caps both bounds at 0xFFFF: 65535
  // passes, 65536 is refused while the arguments are checked. A higher cap in the table would need
  // a wider type here.
  const auto lower = static_cast<QX_U16>(args.number("--lower"));
  const auto upper = static_cast<QX_U16>(args.number("--upper"));
  check(QX_BBU_SetThreshold(id, type, lower, upper),
        fmt::format("setting battery threshold {} of adapter {}", type, id));
  return Document().record(
      "threshold", {"",
                    {adapterField(id), number("type", "Type", type), number("lower", "Lower bound", lower),
                     number("upper", "Upper bound", upper)}});
}

Document power(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto action = static_cast<QX_U8>(args.number("--action"));
  check(QX_BBU_ChangePower(id, action), fmt::format("battery power action {} on adapter {}", action, id));
  return Document().record("power", {"", {adapterField(id), number("action", "Power action", action)}});
}

// The status comes back as the bare number sent, without the word that show adds.
Document status(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto value = static_cast<QX_U8>(args.number("--status"));
  check(QX_BBU_SetStatus(id, value), fmt::format("setting the battery status of adapter {}", id));
  return Document().record("status", {"", {adapterField(id), number("status", "Status", value)}});
}

// Holds strings, so it is built during static initialisation. bbuCommands copies it and must not
// be called from another file's static initialiser.
const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};

}  // namespace
}  // namespace bbu_commands

std::vector<CommandEntry> bbuCommands() {
  using namespace bbu_commands;
  return {
      {{"bbu", "show"}, "Show the battery's state", {kId}, show},
      {{"bbu", "threshold"},
       "Set a pair of battery bounds of a type",
       {kId,
        {"--type", "Threshold type, as the adapter numbers them", Value::Number, 0xFF, true},
        {"--lower", "Lower bound", Value::Number, 0xFFFF, true},
        {"--upper", "Upper bound", Value::Number, 0xFFFF, true}},
       threshold},
      {{"bbu", "power"},
       "Run a battery power action",
       {kId, {"--action", "Power action, as the adapter numbers them", Value::Number, 0xFF, true}},
       power},
      {{"bbu", "status"},
       "Set the battery status",
       {kId, {"--status", "Status value to record", Value::Number, 0xFF, true}},
       status},
  };
}

}  // namespace qxcli

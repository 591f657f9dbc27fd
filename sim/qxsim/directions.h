// The direction each command's data phase needs, as the firmware knows it.
//
// QX_DATA_OUT: the command takes data from the host (or has none at all),
// QX_DATA_IN: it gives data, QX_DATA_BOTH: it takes a request and answers in
// the same buffer. The driver moves data as the host's direction says; the
// firmware reads only data that reached it and the host gets back only what
// the firmware gives (Adapter::run). So a host that sends a command with
// another direction than it needs sees what it would see on a real driver:
// nothing transferred in (the firmware reads zeros), or no data back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qxsim {

struct CommandDirection {
  uint8_t group = 0, sub = 0;
  uint8_t direction = 0;
  // Commands that read or write by a CDB byte: when byte @selector is 1 the
  // command reads and needs @readDirection.
  int selector = -1;
  uint8_t readDirection = 0;
  const char* name = "";
  // The driver copies the command's data to the firmware and back whatever the host's direction code.
  bool eitherWay = false;
};

// Every command the firmware answers, with the direction it needs.
const std::vector<CommandDirection>& directionTable();
// The direction the command of @cdb (16 bytes) needs; nothing for a command the table lacks.
std::optional<uint8_t> declaredDirection(const uint8_t* cdb);
// True for a command whose data moves both ways whatever the host's direction code.
bool movesEitherWay(const uint8_t* cdb);

// Commands whose data holds keys or authentication: the log keeps their length, never their bytes
// (sim/aes.cpp).
bool keepsDataOutOfLog(const uint8_t* cdb);
// Commands the hosts send with a direction code other than their data's: the driver behind the
// pass-through record maps the caller's buffer and moves what the command defines
// (sim/driver_passthrough.cpp).
bool driverMovesAsDefined(const uint8_t* cdb);

// The host direction moves data to the firmware / back to the host.
inline bool sendsData(uint8_t direction) { return direction == 0 || direction == 2; }
inline bool returnsData(uint8_t direction) { return direction == 1 || direction == 2; }

}  // namespace qxsim

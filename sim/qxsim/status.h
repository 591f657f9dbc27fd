// Firmware statuses of the emulated adapters.
//
// A command's status travels back in byte 0 of the sense data, unchanged by
// the driver. 0 is success. The numbers below are the emulator's own; they
// avoid the values the library interprets (4, 26, 55, 164, 240) so a test
// always sees which check of the firmware refused a command.
#pragma once

#include <cstdint>

namespace qxsim {

inline constexpr uint8_t kStatusSuccess = 0x00;
// No handler for the CDB's opcode group and sub-command.
inline constexpr uint8_t kStatusUnknownCommand = 0x20;
// The pass-through record's TargetId is not the adapter's virtual device ID.
inline constexpr uint8_t kStatusWrongTarget = 0x21;
// Malformed request: buffer shorter than its header, numRequested 0, unknown
// requestType, a by-ID request for other than one entry, or a data buffer too
// short for the record the command answers.
inline constexpr uint8_t kStatusInvalidRequest = 0x22;
// A paged request longer than MaxBufferSize x 1024 bytes.
inline constexpr uint8_t kStatusTransferTooLarge = 0x23;
// A by-ID request for an ID the list does not hold; a PHY, disk or VD number
// the adapter does not have.
inline constexpr uint8_t kStatusNoSuchEntry = 0x24;
// A CDB byte or record field outside what the command accepts (a rate, a
// type, an action, a boolean that is not 0 or 1, a length that does not match).
inline constexpr uint8_t kStatusInvalidField = 0x25;
// The hardware the command addresses is not fitted: no alarm, no battery.
inline constexpr uint8_t kStatusNotPresent = 0x26;
// A fixed-size table (error injection) has no free entry.
inline constexpr uint8_t kStatusTableFull = 0x27;
// Sectors beyond the disk's or VD's size.
inline constexpr uint8_t kStatusLbaOutOfRange = 0x28;
// A command passed through to a disk: the disk aborted the ATA command (error register 0x04) ...
inline constexpr uint8_t kStatusAtaAbort = 0x29;
// ... or answered the SCSI command with CHECK CONDITION (the sense travels in the record).
inline constexpr uint8_t kStatusCheckCondition = 0x2A;
// The disk's role does not allow the change (a spare assignment of a disk that is not free).
inline constexpr uint8_t kStatusWrongState = 0x2B;

// AES: a key or user authentication that does not match the entry's.
inline constexpr uint8_t kStatusAesWrongKey = 80;
// AES: an entry or port the adapter does not have, or an entry that holds no key.
inline constexpr uint8_t kStatusAesUnknown = 81;
// AES: no free key entry.
inline constexpr uint8_t kStatusAesFull = 82;

}  // namespace qxsim

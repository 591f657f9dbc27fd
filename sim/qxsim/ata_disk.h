// What a disk behind the adapter answers when a command is passed through to
// it: the ATA side of a SATA disk (task-file registers, SMART, the SMART-log
// mailbox of an SSD's diagnostics, microcode download) and INQUIRY for
// every disk. A SAS disk answers ATA commands with CHECK CONDITION 05/20/00.
//
// The ATA state lives in the adapter's FirmwareState by disk ID and is made
// on first use from the storage model's disk: its SMART sectors follow the
// disk's threshold flag (defaults for a rotating disk or an SSD) unless a
// scenario or a test set them, and every change of the tables sets the flag
// again, so RETURN STATUS and HD_SMART_STATUS report the same fact.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qxapi/passthrough.h>
#include <qxapi/smart.h>

namespace qxsim {

class Adapter;
struct Disk;

// ATA task file: [0] features / error, [1] count, [2] LBA low, [3] mid, [4] high, [5] device,
// [6] command / status.
using TaskFile = std::array<uint8_t, 7>;

// The two SMART sectors of a disk.
struct SmartTables {
  std::array<SMART_ATTRIBUTE, QX_SMART_ATTRIBUTES> attributes{};
  std::array<SMART_THRESHOLD, QX_SMART_ATTRIBUTES> thresholds{};
  // True when an attribute is at or below its non-zero threshold.
  bool exceeded() const;
  // The sectors as SMART READ DATA and READ THRESHOLDS answer them (checksum in byte 511).
  std::array<uint8_t, 512> dataSector() const;
  std::array<uint8_t, 512> thresholdSector() const;
};
// Thirty attributes with thresholds for a rotating disk or an SSD; with @exceeded one of them is
// worn down to its threshold.
SmartTables defaultSmartTables(bool ssd, bool exceeded);

// How the diagnostic status log (A1) answers: status 1 for @busyReads reads, then @status.
struct DiagnosticScript {
  uint32_t busyReads = 0;
  uint32_t status = 0;  // 0 done, 2 failed (or any value a test wants the host to see)
  uint32_t doneStatus = 0;
  uint32_t errCode = 0;
};

// One phase of the SSD mailbox as it reached the disk.
enum class MailboxPhase : uint8_t { Command, DataIn, DataOut, Status };

struct Mailbox {
  enum class Stage : uint8_t { Idle, Commanded, Data };
  Stage stage = Stage::Idle;
  diag_cmd_t command{};
  std::vector<uint8_t> data;  // what log A2 took; served back by reads of A2
  DiagnosticScript script;
  std::vector<MailboxPhase> phases;
  size_t outOfOrder = 0;  // phases that came when the protocol did not expect them
};

// The microcode image the disk assembles from its chunks.
struct MicrocodeImage {
  std::vector<uint8_t> bytes;
  std::set<uint32_t> blocks;  // blocks written
  size_t chunks = 0;
  size_t overlaps = 0;  // chunks that rewrote a block
  size_t gaps = 0;      // chunks that left unwritten blocks before them
};

struct AtaDisk {
  SmartTables smart;
  Mailbox mailbox;
  MicrocodeImage microcode;
};

// The outcome of one command at the disk.
struct DiskAnswer {
  uint8_t status = 0;  // firmware status of the pass-through command
  TaskFile registers{};
  std::vector<uint8_t> sense;  // fixed-format sense of a failed SCSI command
};

// The ATA state of disk @hdId, made on first use (the adapter's state lock held).
AtaDisk& ataDisk(Adapter& adapter, const Disk& disk);

// Runs ATA command @in on @disk; @data holds @length bytes, read or written as the command needs.
DiskAnswer runAta(Adapter& adapter, const Disk& disk, const TaskFile& in, uint8_t* data, size_t length);
// Runs SCSI @cdb (12 or 16 bytes) on @disk, ATA PASS-THROUGH (12) included.
DiskAnswer runScsi(Adapter& adapter, const Disk& disk, const uint8_t* cdb, uint8_t* data, size_t length);

// Test controls, under the adapter's state lock. A disk the storage model lacks is refused (false).
bool setSmartTables(Adapter& adapter, uint16_t hdId, const SmartTables& tables);
std::optional<SmartTables> smartTables(Adapter& adapter, uint16_t hdId);
// Lowers attribute @id to @value (worst follows); at or below a non-zero threshold the disk
// reports the threshold exceeded and the adapter raises event class 2 code 11.
bool wearAttribute(Adapter& adapter, uint16_t hdId, uint8_t id, uint8_t value);
bool scriptDiagnostic(Adapter& adapter, uint16_t hdId, const DiagnosticScript& script);
std::optional<Mailbox> mailbox(Adapter& adapter, uint16_t hdId);
std::optional<MicrocodeImage> microcodeImage(Adapter& adapter, uint16_t hdId);

}  // namespace qxsim

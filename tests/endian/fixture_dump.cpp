// Writes the byte-order fixtures into a directory: little-endian wire
// records of the emulator's example adapter and storage, and an enclosure
// and an event record built from values here (the emulator answers neither
// yet). Each file lists the values of the numbers it holds.
//   qx_endian_fixture_dump DIRECTORY
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <qxapi/endian.h>

#include "field_table.h"
#include "hex_fixture.h"
#include "qxsim/description.h"
#include "qxsim/storage.h"

namespace {

using qxtest::endian::FlatField;

// Reads the number in host order, which matches the wire form because main refuses hosts that are
// not little-endian. Copying with memcpy avoids assuming that the field is aligned for its type.
uint64_t valueAt(const uint8_t* bytes, const FlatField& f) {
  if (f.bits == 16) {
    uint16_t v;
    std::memcpy(&v, bytes + f.offset, sizeof v);
    return v;
  }
  if (f.bits == 32) {
    uint32_t v;
    std::memcpy(&v, bytes + f.offset, sizeof v);
    return v;
  }
  QX_U64 v;
  std::memcpy(&v, bytes + f.offset, sizeof v);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 2 give 0x100000002.
  return static_cast<uint64_t>(v.high) << 32 | v.low;
}

// Pads the hexadecimal to the field's width at four bits a digit: 42 becomes 42 (0x002a) for 16
// bits and 42 (0x0000002a) for 32.
std::string describe(uint64_t value, unsigned bits) {
  char buf[96];
  if (bits == 64)
    std::snprintf(buf, sizeof buf, "%" PRIu64 " (low 0x%08" PRIx32 ", high 0x%08" PRIx32 ")", value,
                  static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
  else
    std::snprintf(buf, sizeof buf, "%" PRIu64 " (0x%0*" PRIx64 ")", value, static_cast<int>(bits / 4), value);
  return buf;
}

// "Name = value" for every converted number; runs of equal array entries share a line.
std::vector<std::string> valueLines(const char* function, const uint8_t* bytes) {
  // The lookup result is dereferenced directly, so function has to name a row of the table
  // exactly.
  const auto fields = qxtest::endian::flatten(*qxtest::endian::findLayout(function));
  std::vector<std::string> out;
  for (size_t i = 0; i < fields.size();) {
    const FlatField& f = fields[i];
    const uint64_t v = valueAt(bytes, f);
    const size_t bracket = f.name.rfind('[');
    size_t j = i + 1;
    if (bracket != std::string::npos) {
      const std::string array = f.name.substr(0, bracket);
      // Comparing up to and including the bracket keeps a run from spilling into another array
      // whose name merely starts the same. Runs rely on flatten's offset order, which puts the
      // elements of an array side by side.
      while (j < fields.size() && fields[j].name.compare(0, bracket + 1, array + "[") == 0 &&
             valueAt(bytes, fields[j]) == v)
        ++j;
    }
    std::string name = f.name;
    if (j > i + 1) {
      const std::string& last = fields[j - 1].name;
      // Drops the closing bracket and appends the last index: Params[1] to Params[3], all zero in
      // the example event, become Params[1..3].
      name = f.name.substr(0, f.name.size() - 1) + ".." + last.substr(last.rfind('[') + 1);
    }
    out.push_back("  " + name + " = " + describe(v, f.bits));
    i = j;
  }
  return out;
}

template <typename Record>
bool write(const std::string& dir, const char* file, const char* function, const Record& record,
           const std::string& origin) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  std::vector<std::string> comments = {
      std::string(qxtest::endian::findLayout(function)->record) + ", " + std::to_string(sizeof record) +
          " bytes, little-endian wire form (" + function + ").",
      origin,
      "Written by qx_endian_fixture_dump (check: ctest -R endian.fixtures_reproducible); its numbers:",
  };
  for (std::string& line : valueLines(function, bytes)) comments.push_back(std::move(line));
  std::ofstream out(dir + "/" + file);
  out << qxtest::endian::formatHexFixture(comments, bytes, sizeof record);
  // Also catches a file that could not be opened, for example because the directory does not
  // exist; the stream does not create it.
  if (!out) {
    std::fprintf(stderr, "qx_endian_fixture_dump: cannot write %s/%s\n", dir.c_str(), file);
    return false;
  }
  return true;
}

// Pads with zeros and cuts longer text. Text that exactly fills the field gets no terminator.
void putText(QX_U8* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// The enclosure that holds the example's expander 0x20 and its four disks.
Enclosure_Info exampleEnclosure() {
  Enclosure_Info e;
  // Clears the bytes not set below as well, because write puts the whole struct into the fixture.
  std::memset(&e, 0, sizeof e);
  e.Link.Parent.DevID = 0x20;  // the expander
  e.Link.Parent.DevType = qxsim::kDevExpander;
  e.Link.Parent.PhyCnt = 1;
  e.Link.Parent.PhyID[0] = 11;
  e.Link.Parent.EnclosureID = 0x30;
  e.Link.Self.DevID = 0x30;
  e.Link.Self.DevType = 6;
  // Kept as single bytes, the address has no entry in the table and is not reversed. LogicalID
  // below spells its first four bytes.
  const uint8_t sas[8] = {0x50, 0x01, 0xE2, 0xC0, 0x00, 0x00, 0x30, 0x3E};
  std::memcpy(e.Link.Self.SAS_Address, sas, sizeof sas);
  e.Link.Self.EnclosureID = 0x30;
  e.AdapterID = 0;
  e.Status = 1;
  putText(e.LogicalID, sizeof e.LogicalID, "5001E2C0");
  putText(e.VendorID, sizeof e.VendorID, "VORLINX");
  putText(e.ProductID, sizeof e.ProductID, "QX-ENC-12");
  putText(e.RevisionLevel, sizeof e.RevisionLevel, "0100");
  e.ExpanderCount = 1;
  // Every slot is marked unused before the first is filled; the other way round would erase the
  // expander.
  for (unsigned i = 0; i < QX_ENC_MAX_EXPANDERS; ++i) e.ExpanderIDs[i] = QX_ID_NONE;
  e.ExpanderIDs[0] = 0x20;
  e.target = 0x3E;
  return e;
}

// The rebuild of the example's mirror (VD 1) at 42 %: class 1, code 76.
DriverEvent exampleEvent() {
  DriverEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.TimeStamp = 1577836800;  // 2020-01-01 00:00:00 UTC
  ev.SequenceNo = 0x00012345;
  // The class sits above the low 16 bits and the code within them: 65536 + 76 = 65612, or
  // 0x0001004C.
  ev.EventID = 1u << 16 | 76;
  ev.Severity = 1;
  ev.AdapterID = 0;
  ev.DeviceID = 1;
  ev.Params[0] = 42;
  return ev;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  // The structs are written as they lie in memory, so on a big-endian host the numbers would
  // contradict the little-endian label in the file.
  if constexpr (std::endian::native != std::endian::little) {
    std::fprintf(stderr,
                 "qx_endian_fixture_dump: the emulator's records are in host order; run it on a "
                 "little-endian host\n");
    return 1;
  }
  const std::string dir = argv[1];
  qxsim::Storage storage;
  qxsim::addExampleStorage(storage);
  // Both lists stay in named variables because disk and vd point into them until the last write.
  const auto disks = storage.hdInfoRecords();
  const auto vds = storage.ldInfoRecords();
  const HD_Info* disk = nullptr;
  for (const HD_Info& d : disks)
    if (d.Link.Self.DevID == 0x40) disk = &d;
  const LD_Info* vd = nullptr;
  for (const LD_Info& v : vds)
    if (v.ID == 0) vd = &v;
  if (disk == nullptr || vd == nullptr) {
    std::fprintf(stderr, "qx_endian_fixture_dump: the example storage lacks disk 0x40 or VD 0\n");
    return 1;
  }
  // Using &= rather than a short-circuiting && means that a failed file does not stop the later
  // ones from being written.
  bool ok = true;
  ok &= write(dir, "adapter_info.hex", "SWAP_ADAPTER_INFO",
              qxsim::buildAdapterInfo(qxsim::AdapterDescription{}),
              "The emulator's default adapter (F0 01 answer).");
  ok &= write(dir, "hd_info.hex", "SWAP_HD_INFO", *disk,
              "Disk 0x40 of the emulator's example storage (behind expander 0x20, enclosure 0x30).");
  ok &= write(dir, "ld_info.hex", "SWAP_LD_INFO", *vd,
              "VD 0 of the emulator's example storage (RAID 5 \"data\").");
  ok &= write(dir, "enclosure_info.hex", "SWAP_ENCLOSURE_INFO", exampleEnclosure(),
              "Built from values (the emulator has no enclosure records yet): the example's enclosure 0x30.");
  ok &= write(dir, "driver_event.hex", "SWAP_DRIVEREVENT", exampleEvent(),
              "Built from values (the emulator has no event records yet): VD 1 rebuild 42 % done.");
  return ok ? 0 : 1;
}

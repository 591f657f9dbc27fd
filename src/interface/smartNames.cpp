// Names of the SMART attributes: one row per ID the tables know, the HDD name
// and the SSD one (null: the same); every other ID is "Unknown". The padding
// is part of the names.
#include "interface/smartNames.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qx {

namespace {
// Spreads a sparse list of rows into two tables with a slot for each of the 256 IDs, one table for
// hard disks and one for SSDs. The tables are built once, on the first lookup, which first gives
// all slots the default text and then lets the rows overwrite their own. After that a lookup is a
// plain index by ID in the table the flag picks, with no search and no failure case. Nothing
// writes to the tables once they are built.
struct NameRow {
  QX_U8 id;
  // Must not be null: the constructor passes it to put, which calls strlen on it, and it also
  // stands in for a null ssd. IDs with a name just in the SSD table, such as 170, therefore spell
  // out "Unknown" here.
  const char* hdd;
  const char* ssd;
};

// The order of the rows does not matter, as each is stored by its ID. If an ID were listed twice,
// the later row would win. An ID without a row, such as 14, keeps the default text in both tables.
constexpr NameRow kNames[] = {
    {0, "Invalid            ", nullptr},
    {1, "Read Error Rate    ", nullptr},
    {2, "Throughput         ", nullptr},
    {3, "Spin-Up Time       ", nullptr},
    {4, "Start/Stop Count   ", nullptr},
    {5, "Reallocated Sectors ", nullptr},
    {6, "Read channel margin", nullptr},
    {7, "Seek Error Rate    ", nullptr},
    {8, "Seek timer          ", nullptr},
    {9, "Power-On Hours Count", nullptr},
    {10, "Spin Retry Count    ", nullptr},
    {11, "Calibration retry   ", nullptr},
    {12, "Power Cycle Count   ", nullptr},
    {13, "Soft read error rate", nullptr},
    {170, "Unknown", "Grown Bad Blocks"},
    {171, "Unknown", "Program Fail Count(Total)"},
    {172, "Unknown", "Erase Fail Count(Total)"},
    {173, "Unknown", "Average Program/Erase Count"},
    {174, "Unknown", "Unexpected Power Loss Count"},
    {175, "Unknown", "Program Fail Count(Worst)"},
    {176, "Unknown", "Erase Fail Count(Worst)"},
    {177, "Unknown", "Wear Leveling Count"},
    {178, "Unknown", "Used Reserved Blocks(Worst)"},
    {179, "Unknown", "Used Reserved Blocks(Total)"},
    {180, "Used Reserved Block(Total)", "Unused Reserved Block"},
    {181, "Invalid              ", "Program Fail Count (Total)"},
    {182, "Invalid              ", "Erase Fail Count (Total)"},
    {183, "SATA Downshift Error", "Runtime Bad Block (Total)"},
    {184, "End-to-End error    ", "End-to-End Data Errors Corrected"},
    {185, "Head Stability      ", nullptr},
    {186, "OpVibration Detection", nullptr},
    {187, "Reported Uncorrectable", "Uncorrectable Error Count"},
    {188, "Command Timeout      ", nullptr},
    {189, "High Fly Writes      ", nullptr},
    {190, "Temperature Diff     ", "Airflow Temperature"},
    {191, "G-sense error rate  ", nullptr},
    {192, "Power-off retract   ", "Unsafe Shutdown Count"},
    {193, "Load/Unload cycle   ", nullptr},
    {194, "HDA temperature     ", "SSD Temperature     "},
    {195, "ECC recovered       ", "ECC Error Rate"},
    {196, "Reallocation count  ", nullptr},
    {197, "Current pending     ", "Current Pending Sector Count"},
    {198, "Offline scan wrong  ", "Uncorrectable Sector Count"},
    {199, "UDMA CRC error rate ", "CRC Error Count"},
    {200, "Write error rate    ", nullptr},
    {201, "Soft read error rate", nullptr},
    {202, "Address Mark errors", nullptr},
    {203, "Run out cancel      ", nullptr},
    {204, "Soft ECC correction  ", nullptr},
    {205, "Thermal asperity rate", nullptr},
    {206, "Flying height        ", nullptr},
    {207, "Spin high current    ", nullptr},
    {208, "Spin buzz            ", nullptr},
    {209, "Offline seek        ", nullptr},
    {210, "Vibration During Write", nullptr},
    {211, "Vibration During Write", nullptr},
    {212, "Shock During Write", nullptr},
    {220, "Disk shift          ", nullptr},
    {221, "G-sense error rate  ", nullptr},
    {222, "Loaded hours        ", nullptr},
    {223, "Load/unload retry   ", nullptr},
    {224, "Load friction       ", nullptr},
    {225, "Load/Unload cycle   ", nullptr},
    {226, "Load-in time        ", nullptr},
    {227, "Torque amplification", nullptr},
    {228, "Power-off retract   ", nullptr},
    {229, "Invalid             ", nullptr},
    {230, "GMR head amplitude  ", nullptr},
    {231, "Temperature         ", "Vendor Specific"},
    {232, "Endurance Remaining ", "Available Reserved Space"},
    {233, "Power-On Hours", "NAND GB written"},
    {234, "Unknown", "Vendor Specific"},
    {235, "Unknown", "POR Recovery Count"},
    {240, "Head flying hours   ", nullptr},
    {241, "Total LBAs Written  ", "Total Host Written  "},
    {242, "Total LBAs Read     ", "Total Host Read     "},
    {243, "Invalid             ", nullptr},
    {244, "Invalid             ", nullptr},
    {245, "Invalid             ", nullptr},
    {246, "Invalid             ", nullptr},
    {247, "Invalid             ", nullptr},
    {248, "Invalid             ", nullptr},
    {249, "Invalid             ", nullptr},
    {250, "Read error retry rate", nullptr},
    {251, "Invalid             ", nullptr},
    {252, "Invalid             ", nullptr},
    {253, "Invalid             ", nullptr},
    {254, "Free Fall Protection", nullptr},
};

constexpr char kUnknown[] = "Unknown";

// Names cut to what SMART_INFO holds, by table and ID.
struct NameTables {
  // Two tables of 256 names of 32 bytes each, 16 KiB together. The braces zero them, so the bytes
  // behind the default text are already terminators.
  std::array<std::array<char, kSmartNameSize>, 256> hdd{}, ssd{};
  NameTables() {
    // The defaults must go in before the rows, or they would overwrite the real names. Copying
    // sizeof kUnknown bytes takes the terminator along.
    for (auto* table : {&hdd, &ssd})
      for (auto& name : *table) std::memcpy(name.data(), kUnknown, sizeof kUnknown);
    for (const NameRow& r : kNames) {
      put(hdd[r.id], r.hdd);
      put(ssd[r.id], r.ssd ? r.ssd : r.hdd);
    }
  }
  // Replaces a slot's text. Clearing it first removes whatever a longer earlier text left behind,
  // and copying at most 31 bytes keeps the last byte zero, so the result is terminated. The SSD
  // name of ID 184 has 32 characters and loses its final "d"; a shorter name fits whole.
  static void put(std::array<char, kSmartNameSize>& to, const char* name) {
    to.fill(0);
    std::memcpy(to.data(), name, std::min(std::strlen(name), kSmartNameSize - 1));
  }
};

// A static local is built on the first call, and C++ makes that safe when several threads arrive
// at once. It lives until the program ends.
const NameTables& tables() {
  static const NameTables t;
  return t;
}
}  // namespace

// Returns a pointer into the shared table, not a copy, so the caller must not free it. It is never
// null.
const char* inter_SmartAttributeName(QX_U8 id, bool ssd) {
  return (ssd ? tables().ssd : tables().hdd)[id].data();
}

}  // namespace qx

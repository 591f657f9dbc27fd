// Event messages: every text of the event vocabulary, the sense tail, the cut
// at 127 characters, and the time text under each hardware-clock convention.
#include <gtest/gtest.h>

#include <qxapi/event.h>
#include <qxapi/status.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "function/utcTime/utcTime.h"
#include "support/library_fixture.h"
#include "support/test_names.h"

namespace event_message_test {
namespace {

// Checks the text and the time that QX_EVT_FormatMessage() makes from an event. A table row is
// turned into an Event by eventOf(), formatted() runs the library on it and returns the text, and
// the test compares that with the row's expected string. The background activities are built from
// leads and endings in a loop instead of being written out. The time tests add a started library,
// a clock file and a fixed time zone, because the time text depends on them while the message text
// is checked without any of these.
struct MessageCase {
  std::string what;
  QX_U16 cls;
  QX_U16 code;
  QX_U16 device;
  // Rows may give fewer than four values and the rest become zero: {8, 3} means P2 and P3 are 0.
  // In class 1 a P3 of 1 turns "Virtual Disk" into "Tandrel" for some of the codes, though not for
  // code 5.
  QX_U32 params[4];
  std::string expected;
  // The members from here on have defaults, so they stand last and most rows can leave them out. A
  // row that needs a later one has to spell out those before it, as the sense rows do with "0, 0".
  QX_U8 adapterId = 0;
  // Shows up in the text of the lost-events message, where it is the current number (120) beside
  // the last one from P2 (56).
  QX_U32 sequenceNo = 0;
  std::vector<QX_U8> sense = {};
  // Given explicitly where the length must disagree with the data: 5 with twelve serial bytes cuts
  // the serial to "QX738", and 40 with thirty bytes checks that no more than 30 are read.
  QX_U8 senseLength = 0xFF;  // 0xFF: the size of sense
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failing
// row would be shown as the raw bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.what; }

// Builds the event as the adapter's data would arrive, with a fixed severity and time stamp. Tests
// that care about those two overwrite them in the returned copy.
Event eventOf(const MessageCase& c) {
  Event e;
  // Clears the fields that no row sets, and the sense bytes past the row's data, so that a result
  // cannot depend on what was on the stack.
  std::memset(&e, 0, sizeof e);
  e.Class = c.cls;
  e.Code = c.code;
  e.DeviceID = c.device;
  e.AdapterID = c.adapterId;
  e.SequenceNo = c.sequenceNo;
  e.Severity = 3;
  // Friday 4 December 2015, 09:05:01 UTC; the time cases below rely on the same moment.
  e.TimeStamp = 1449219901;
  // Copied as bytes from the field's offset, so nothing is assumed about how Params is aligned
  // inside Event.
  std::memcpy(reinterpret_cast<QX_U8*>(&e) + offsetof(Event, Params), c.params, sizeof c.params);
  // The empty check matters because data() of an empty vector may be null, which memcpy must not
  // get even for zero bytes. The copy stops at 30 bytes, the size of the sense field, however long
  // the row's vector is.
  if (!c.sense.empty()) std::memcpy(e.SenseData, c.sense.data(), c.sense.size() < 30 ? c.sense.size() : 30);
  // The length is set apart from the copy above, so it may be smaller or larger than the number of
  // bytes really copied. The value 0xFF is taken as the marker and therefore cannot itself be
  // tested as a length.
  e.SenseDataLength = c.senseLength == 0xFF ? static_cast<QX_U8>(c.sense.size()) : c.senseLength;
  return e;
}

// Formats one event and returns its text. The fill is what the caller's record holds beforehand:
// with a nonzero fill, a text the library fails to terminate runs on into the fill and the
// comparison fails.
std::string formatted(const Event& e, char fill = '\0') {
  Event_Message m;
  std::memset(&m, fill, sizeof m);
  // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and so do not
  // compile in a function that returns a string.
  EXPECT_EQ(QX_EVT_FormatMessage(&e, &m), QX_STATUS_SUCCESS);
  // strnlen gives the full field size when it meets no terminator, so a result below that size
  // proves there is one.
  EXPECT_LT(strnlen(m.msg, sizeof m.msg), sizeof m.msg) << "the text ends inside the field";
  // The length is bounded again here, because after a failed check above the function goes on and
  // must still not read past the field.
  return std::string(m.msg, strnlen(m.msg, sizeof m.msg));
}

// Twelve characters that the "adapter detected" event carries in its sense bytes. There they are
// shown as text inside the sentence, and no hexadecimal tail follows.
const std::vector<QX_U8> kSerial = {'Q', 'X', '7', '3', '8', '0', 'A', '0', '0', '0', '0', '1'};

// Gives n distinct sense bytes starting at 0xA0, so a dropped, repeated or swapped byte shows in
// the tail. Thirty bytes end at 0xBD and eighteen at 0xB1. In the cut case the sentence takes 75
// characters and each byte three more: seventeen bytes reach 126, and the "B" of the eighteenth is
// the 127th and last.
std::vector<QX_U8> counting(size_t n) {
  std::vector<QX_U8> v;
  // The cast keeps the low eight bits, so from the 97th byte on the values would start again at
  // 0x00.
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<QX_U8>(0xA0 + i));
  return v;
}

// The hand-written texts. Arguments: DeviceID, then P0 to P3.
const MessageCase kCases[] = {
    // adapter events
    {"adapter smart enabled", 0, 0, 1, {}, "SMART has been enabled"},
    {"adapter smart disabled", 0, 1, 1, {}, "SMART has been disabled"},
    {"adapter buzzer enabled", 0, 2, 1, {}, "Buzzer has been enabled"},
    {"adapter buzzer disabled", 0, 3, 1, {}, "Buzzer has been disabled"},
    {"adapter auto rebuild enabled", 0, 4, 1, {}, "Auto-rebuild has been enabled"},
    {"adapter auto rebuild disabled", 0, 5, 1, {}, "Auto-rebuild has been disabled"},
    {"adapter media patrol rate", 0, 6, 1, {}, "Media patrol rate has been changed"},
    {"adapter copy back enabled", 0, 7, 1, {}, "Copy back has been enabled"},
    {"adapter copy back disabled", 0, 8, 1, {}, "Copy back has been disabled"},
    {"adapter detected with serial",
     0,
     9,
     3,
     {},
     "Adapter 3 with serial number QX7380A00001 is detected",
     0,
     0,
     kSerial},
    {"adapter detected serial cut at its length",
     0,
     9,
     3,
     {},
     "Adapter 3 with serial number QX738 is detected",
     0,
     0,
     kSerial,
     5},
    {"adapter detected without serial", 0, 9, 3, {}, "Adapter 3 is detected, serial number not available"},
    {"adapter bbu ecc", 0, 10, 1, {}, "Battery backup unit found an ECC error"},
    {"adapter dirty data flushed", 0, 11, 1, {8, 3}, "Auto dirty data flushed 3/8"},
    {"adapter flush starts", 0, 12, 1, {}, "Auto starts flush dirty data"},
    {"adapter flush finishes", 0, 13, 1, {}, "Auto finish flush dirty data"},
    {"adapter page ecc", 0, 14, 1, {}, "Page data has an ECC error and can not be flushed"},
    {"adapter non cache mode", 0, 15, 2, {}, "Adapter 2 run as non-cache mode, cause: lacks enough memory"},
    {"adapter removed", 0, 16, 2, {}, "Adapter 2 has been removed"},
    {"adapter detected again", 0, 17, 2, {}, "Adapter 2 is detected"},
    {"adapter events lost",
     0,
     65535,
     0,
     {0, 0, 56},
     "Event(s) lost. Current seqNum 120, last seqNum 56",
     0,
     120},
    {"adapter unlisted", 0, 18, 1, {}, "Unknown adapter event code 18"},
    // virtual-disk events
    {"vd offline", 1, 0, 2, {}, "Virtual Disk 2 is offline"},
    {"tandrel offline", 1, 0, 2, {0, 0, 0, 1}, "Tandrel 2 is offline"},
    {"vd online", 1, 1, 2, {}, "Virtual Disk 2 is online"},
    {"vd created", 1, 2, 2, {}, "Virtual Disk 2 is created"},
    {"tandrel created", 1, 2, 2, {0, 0, 0, 1}, "Tandrel 2 is created"},
    {"vd deleted", 1, 3, 2, {}, "Virtual Disk 2 is deleted"},
    {"vd degraded", 1, 4, 2, {}, "Virtual Disk 2 is degraded"},
    {"vd lost redundancy", 1, 5, 2, {0, 0, 0, 1}, "Virtual Disk 2 lost a redundancy disk"},
    {"vd cache mode", 1, 6, 2, {}, "Cache mode on Virtual Disk 2 has been changed"},
    {"tandrel cache mode", 1, 6, 2, {0, 0, 0, 1}, "Cache mode on Tandrel 2 has been changed"},
    {"vd sync succeeded", 1, 7, 2, {}, "Synchronization on Virtual Disk 2 succeeded"},
    {"vd sync failed ends in a blank", 1, 8, 2, {}, "Synchronization on Virtual Disk 2 failed "},
    {"vd imported", 1, 9, 2, {4}, "virtual disk 2 has been imported into disk array 4"},
    {"vd consistency check progress", 1, 26, 1, {40}, "Consistency check on Virtual Disk 1 is 40% done"},
    {"tandrel consistency fix", 1, 30, 1, {0, 0, 0, 1}, "Consistency fix on Tandrel 1 started"},
    {"vd fast init aborted", 1, 44, 1, {}, "Fast initialization on Virtual Disk 1 aborted"},
    {"vd background init auto paused",
     1,
     58,
     2,
     {},
     "Background initialization on virtual disk 2 auto paused"},
    {"vd foreground init auto resumed",
     1,
     69,
     2,
     {},
     "Foreground initialization on virtual disk 2 auto resumed"},
    {"vd rebuild started", 1, 70, 3, {}, "Rebuild disk on virtual disk 3 started"},
    {"tandrel init data progress", 1, 76, 3, {10, 0, 0, 1}, "Initialization data on Tandrel 3 is 10% done"},
    {"tandrel rebuild paused", 1, 72, 3, {0, 0, 0, 1}, "Rebuild disk on virtual disk 3 paused"},
    {"vd rebuild completed", 1, 75, 3, {}, "Rebuild disk on virtual disk 3 completed"},
    {"vd migration failed", 1, 87, 0, {}, "Migration on virtual disk 0 failed"},
    {"vd copy back auto paused", 1, 98, 4, {}, "Copy back on virtual disk 4 is auto paused"},
    {"vd inconsistent lba high",
     1,
     100,
     1,
     {0x2, 0xABCD},
     "Consistency check/fix on virtual disk 1 found inconsistent LBA 0x20000abcd"},
    {"vd inconsistent lba low",
     1,
     100,
     1,
     {0, 0xABCD},
     "Consistency check/fix on virtual disk 1 found inconsistent LBA 0xabcd"},
    {"vd unlisted 10", 1, 10, 1, {}, "Unknown VD event code 10"},
    {"vd unlisted 19", 1, 19, 1, {}, "Unknown VD event code 19"},
    {"vd unlisted state one", 1, 21, 1, {}, "Unknown VD event code 21"},
    {"vd unlisted state one of rebuild", 1, 71, 1, {0, 0, 0, 1}, "Unknown VD event code 71"},
    {"vd unlisted above 100", 1, 101, 1, {}, "Unknown VD event code 101"},
    // physical-disk events
    {"pd unplugged", 2, 0, 5, {}, "Physical disk 5 is unplugged"},
    {"pd plugged", 2, 1, 5, {}, "Physical disk 5 is plugged in"},
    {"pd set down", 2, 2, 5, {}, "Physical disk 5 is set down"},
    {"pd timed out", 2, 3, 5, {}, "Request to physical disk 5 is timed out"},
    {"pd read write error", 2, 4, 5, {}, "Physical disk 5 read write error."},
    {"pd smart started two blanks", 2, 5, 5, {}, "Physical disk 5  S.M.A.R.T started"},
    {"pd error fixed", 2, 6, 5, {}, "Physical disk 5 error being fixed"},
    {"pd assigned spare", 2, 9, 5, {}, "Physical disk 5 has been assigned as spare drive"},
    {"pd unset spare", 2, 10, 5, {}, "Physical disk 5 has been unset as spare drive"},
    {"pd smart threshold", 2, 11, 5, {}, "SMART has over threshold on physical disk 5"},
    {"pd smart polling", 2, 12, 5, {}, "SMART polling failed on physical disk 5"},
    {"pd bad block table 80", 2, 13, 5, {}, "Bad block table on physical disk 5 is 80% full"},
    {"pd bad block table full", 2, 14, 5, {}, "Bad block table on physical disk 5 is full"},
    {"pd bad block reassigned", 2, 15, 5, {}, "Bad block reassigned on physical disk 5"},
    {"pd cache mode", 2, 16, 5, {}, "Cache mode of physical disk 5 has been changed"},
    {"pd patrol started", 2, 17, 5, {}, "Media Patrol on physical disk 5 started"},
    {"pd patrol paused", 2, 19, 5, {}, "Media Patrol on physical disk 5 paused"},
    {"pd patrol resumed", 2, 20, 5, {}, "Media Patrol on physical disk 5 resumed"},
    {"pd patrol aborted", 2, 21, 5, {}, "Media Patrol on physical disk 5 aborted"},
    {"pd patrol completed", 2, 22, 5, {}, "Media Patrol on physical disk 5 completed"},
    {"pd patrol progress", 2, 23, 5, {70}, "Media Patrol on physical disk 5 is 70% done"},
    {"pd patrol failed", 2, 24, 5, {}, "Media Patrol on physical disk 5 failed"},
    {"pd patrol auto paused", 2, 25, 5, {}, "Media Patrol on physical disk 5 is auto paused"},
    {"pd patrol auto resumed", 2, 26, 5, {}, "Media Patrol on physical disk 5 is auto resumed"},
    {"pd command failed",
     2,
     36,
     5,
     {0x28, 3, 0x11, 0},
     "Command [0x28] on physical disk 5 failed. Sense key=0x3, ASC=0x11, ASCQ=0x0"},
    {"pd bad sector detected",
     2,
     37,
     5,
     {0x1, 0x2000, 8, 0x10},
     "Bad Sector is detected on disk 5 at LBA 0x100002000, count=8, flag=0x00000010."},
    {"pd bad sector fixed",
     2,
     38,
     5,
     {0, 0x2000, 8, 0x10},
     "Bad Sector is fixed on disk 5 at LBA 0x000002000, count=8, flag=0x00000010."},
    {"pd set free", 2, 54, 5, {}, "Physical disk 5 has been set as free disk"},
    {"pd plain disk on aes port",
     2,
     55,
     5,
     {},
     "Physical disk 5 offline caused by plain disk on AES enabled port"},
    {"pd crypto disk on plain port",
     2,
     56,
     5,
     {},
     "Physical disk 5 offline caused by crypto disk on AES disable port"},
    {"pd cipher mismatch",
     2,
     57,
     5,
     {},
     "Physical disk 5 offline caused by cipher is mismatch between disk and port"},
    {"pd spare used", 2, 59, 5, {0x107, 2}, "Spare disk 7 used by disk array 2"},
    {"pd spare information", 2, 59, 5, {0, 2}, "Spare disk information changed"},
    {"pd unlisted 7", 2, 7, 5, {}, "Unknown PD event code 7"},
    {"pd unlisted 18", 2, 18, 5, {}, "Unknown PD event code 18"},
    {"pd unlisted 58", 2, 58, 5, {}, "Unknown PD event code 58"},
    {"pd unlisted 60", 2, 60, 5, {}, "Unknown PD event code 60"},
    // port multiplier, expander and unnamed families
    {"pm any", 3, 4, 1, {}, "Unknown PM event class: code = 4"},
    {"expander plugged", 4, 0, 1, {}, "Expander 1 is plugged in"},
    {"expander unplugged", 4, 1, 1, {}, "Expander 1 is unplugged"},
    {"expander unlisted", 4, 2, 1, {}, "Unknown expander event code 2"},
    {"mdd any", 5, 7, 1, {}, "Unknown MDD event class: code = 7"},
    {"bsl any", 6, 0, 1, {}, "Unknown BSL event class: code = 0"},
    {"sas any", 7, 3, 1, {}, "Unknown SAS event class: code = 3"},
    {"enclosure any", 8, 9, 1, {}, "Unknown Enclosure event class: code = 9"},
    {"cache any", 11, 1, 1, {}, "Unknown Cache event class: code = 1"},
    // battery events
    {"battery 0", 9, 0, 0, {}, "Battery present"},
    {"battery 1", 9, 1, 0, {}, "Battery not present"},
    {"battery 2", 9, 2, 0, {}, "New battery detecte"},
    {"battery 3", 9, 3, 0, {}, "Battery needs to be replaced"},
    {"battery 4", 9, 4, 0, {}, "Battery has been replaced"},
    {"battery 5", 9, 5, 0, {}, "Battery is removed"},
    {"battery 6", 9, 6, 0, {}, "Battery relearn started"},
    {"battery 7", 9, 7, 0, {}, "Battery relearn in progress"},
    {"battery 8", 9, 8, 0, {}, "Battery relearn completed"},
    {"battery 9", 9, 9, 0, {}, "Battery relearn timed out"},
    {"battery 10", 9, 10, 0, {}, "Battery relearn pending: Battery is under charge"},
    {"battery 11", 9, 11, 0, {}, "Battery relearn postponed"},
    {"battery 12", 9, 12, 0, {}, "Battery relearn will start in 4 days"},
    {"battery 13", 9, 13, 0, {}, "Battery relearn will start in 2 days"},
    {"battery 14", 9, 14, 0, {}, "Battery relearn will start in 1 day"},
    {"battery 15", 9, 15, 0, {}, "Battery relearn will start in 5 hours"},
    {"battery 16", 9, 16, 0, {}, "Battery is discharging"},
    {"battery 17", 9, 17, 0, {}, "Battery started charging"},
    {"battery 18", 9, 18, 0, {}, "Battery completed charging"},
    {"battery 19", 9, 19, 0, {}, "Battery/charger problems detected"},
    {"battery 20", 9, 20, 0, {}, "Battery capacity is below threshold"},
    {"battery 21", 9, 21, 0, {}, "Battery capacity is above threshold"},
    {"battery 22", 9, 22, 0, {}, "Battery temperature is low"},
    {"battery 23", 9, 23, 0, {}, "Battery temperature back to normal"},
    {"battery 24", 9, 24, 0, {}, "Battery temperature is high"},
    {"battery 25", 9, 25, 0, {}, "Battery voltage is low"},
    {"battery 26", 9, 26, 0, {}, "Battery voltage back to normal"},
    {"battery 27", 9, 27, 0, {}, "Battery voltage is high"},
    {"battery 28",
     9,
     28,
     0,
     {},
     "Battery status is abnormal, VDs with auto-cache are now in write through mode"},
    {"battery 29",
     9,
     29,
     0,
     {},
     "Battery status back to normal, VDs with auto-cache are now in write back mode"},
    {"battery 30", 9, 30, 0, {}, "Battery stop charging"},
    {"battery 31", 9, 31, 0, {}, "Battery stop discharging"},
    {"battery 32", 9, 32, 0, {}, "Battery change charge threshold"},
    {"battery 33", 9, 33, 0, {}, "Battery change voltage warning threshold"},
    {"battery 34", 9, 34, 0, {}, "Battery change temperature warning threshold"},
    {"battery unlisted", 9, 35, 0, {}, "Unknown battery event code 35"},
    // flash events
    {"flash erase", 10, 1, 0, {}, "Flash Erase Failed"},
    {"flash recover", 10, 3, 0, {}, "Flash Recover Failed"},
    {"flash write 15", 10, 15, 0, {}, "Normal flash write operation failed"},
    {"flash write 16", 10, 16, 0, {}, "Normal flash write operation failed"},
    {"flash update ok", 10, 17, 0, {}, "Update image succeeded"},
    {"flash backup ok", 10, 18, 0, {}, "Backup image succeeded"},
    {"flash update failed", 10, 19, 0, {}, "Update image failed"},
    {"flash backup failed", 10, 20, 0, {}, "Backup image failed"},
    {"flash generation invalid", 10, 21, 0, {}, "Image generation invalid"},
    {"flash both invalid", 10, 22, 0, {}, "Dual Images generation both invalid"},
    {"flash header corrupted", 10, 23, 0, {}, "Image Header corrupted (Signature invalid)"},
    {"flash data invalid", 10, 24, 0, {}, "Image Data in Flash is invalid"},
    {"flash all invalid", 10, 25, 0, {}, "Image Data and Header are all invalid"},
    {"flash unlisted", 10, 2, 0, {}, "Unknown Flash event class: code = 2"},
    // miscellaneous events
    {"misc bga rate", 12, 1, 0, {30}, "Background activity rate changed to 30%"},
    {"misc multi bit ecc",
     12,
     5,
     0,
     {2, 0xBEEF, 1},
     "Multi-bit ECC error: count = 2, address = 0xBEEF, module ID = 1"},
    {"misc single bit ecc", 12, 6, 0, {9}, "Single-bit ECC error: count = 9"},
    {"misc shutdown", 12, 7, 0, {}, "Shutdown command received from host"},
    {"misc pd missing at boot",
     12,
     16,
     3,
     {},
     "Physical disk missing from virtual disk 3 configuration at boot"},
    {"misc vd offline at boot", 12, 17, 3, {}, "Virtual disk 3 missing drives and went offline at boot"},
    {"misc vd missing at boot", 12, 18, 3, {}, "Virtual disk 3 missing at boot"},
    {"misc configuration missing", 12, 19, 3, {}, "Previous configuration completely missing at boot"},
    {"misc too small rebuild", 12, 20, 6, {}, "Physical disk 6 too small to be used for auto-rebuild"},
    {"misc too small copy back", 12, 21, 6, {}, "Physical disk 6 too small to be used for copy back"},
    {"misc sync rate", 12, 22, 0, {50}, "Synchronization rate has been changed to 50%"},
    {"misc init rate", 12, 23, 0, {51}, "Initialization rate has been changed to 51%"},
    {"misc rebuild rate", 12, 24, 0, {52}, "Rebuild rate has been changed to 52%"},
    {"misc migration rate", 12, 25, 0, {53}, "Migration rate has been changed to 53%"},
    {"misc copyback rate", 12, 26, 0, {54}, "Copyback rate has been changed to 54%"},
    {"misc patrol rate", 12, 27, 0, {55}, "Media patrol rate has been changed to 55%"},
    {"misc buzzer mute", 12, 28, 0, {}, "Adapter buzzer set to mute"},
    {"misc unlisted", 12, 2, 0, {}, "Unknown miscellaneous event: code = 2"},
    // arrays
    {"array created", 13, 0, 1, {}, "Array 1 is created"},
    {"array deleted", 13, 1, 1, {}, "Array 1 is deleted"},
    // environment events
    {"env temperature pass", 15, 0, 2, {}, "Temperature check pass"},
    {"env high temperature", 15, 1, 2, {}, "Adapter is high temperature"},
    {"env critical temperature", 15, 2, 2, {}, "Adapter is critical temperature, immediate action requested"},
    {"env fan pass", 15, 3, 2, {}, "Fan check pass"},
    {"env defective fan", 15, 4, 2, {}, "Defective fan 2 found"},
    {"env absent fan", 15, 5, 2, {}, "Absent fan 2 found"},
    {"env power alert", 15, 6, 2, {}, "Adapter 1 power supply alert", 1},
    {"env power optimal", 15, 7, 2, {}, "Adapter 1 power supply is optimal", 1},
    {"env mute pressed", 15, 8, 2, {}, "Adapter 1 mute is pressed", 1},
    {"env identification pressed", 15, 9, 2, {}, "Adapter 1 identification is pressed", 1},
    {"env identification on", 15, 10, 2, {}, "Adapter 1 identification is on", 1},
    {"env identification off", 15, 11, 2, {}, "Adapter 1 identification is off", 1},
    {"env intrusion opened", 15, 12, 2, {}, "Adapter 1 intrusion is opened", 1},
    {"env intrusion closed", 15, 13, 2, {}, "Adapter 1 intrusion is closed", 1},
    // classes without a family
    {"class 14", 14, 3, 0, {}, "WARNING: Unknown event class 14, code 3"},
    {"class 16", 16, 0, 0, {}, "WARNING: Unknown event class 16, code 0"},
    {"class 65535", 65535, 65535, 0, {}, "WARNING: Unknown event class 65535, code 65535"},
    // sense tails
    {"sense tail after the text", 4, 0, 1, {}, "Expander 1 is plugged in0A FF 00 ", 0, 0, {0x0A, 0xFF, 0x00}},
    {"sense length above 30 reads 30 bytes",
     9,
     0,
     0,
     {},
     "Battery present"
     "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB BC BD ",
     0,
     0,
     counting(30),
     40},
    {"command failed with 18 sense bytes is cut at 127",
     2,
     36,
     5,
     {0x28, 3, 0x11, 0},
     "Command [0x28] on physical disk 5 failed. Sense key=0x3, ASC=0x11, ASCQ=0x0"
     "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0 B",
     0,
     0,
     counting(18)},
};

// Built on the plain gtest fixture and not on LibraryTest: the texts are made without starting the
// library or an adapter.
class EventMessageText : public ::testing::TestWithParam<MessageCase> {};

TEST_P(EventMessageText, IsTheVocabularysText) {
  const MessageCase& c = GetParam();
  // Filled bytes show a text that keeps what the caller's record held.
  EXPECT_EQ(formatted(eventOf(c), 'x'), c.expected);
}

// The last argument makes the test names. gtest requires them to be unique within the suite and to
// hold no blanks, so two rows must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Vocabulary, EventMessageText, ::testing::ValuesIn(kCases), qxtest::NamedByWhat());

// The codes without a text leave the caller's field as it was; sense bytes follow what it holds there.
struct NoTextCase {
  const char* what;
  QX_U16 cls, code;
  std::vector<QX_U8> sense;
  std::optional<std::string> before;  // the caller's text in the field; none: 128 bytes of 'x', no NUL
  std::optional<std::string> after;   // the field's text afterwards; none: untouched
};
void PrintTo(const NoTextCase& c, std::ostream* os) { *os << c.what; }
const NoTextCase kNoText[] = {
    {"array code 2", 13, 2, {}, std::nullopt, std::nullopt},
    {"environment code 14", 15, 14, {}, "caller's", std::nullopt},
    {"sense after the caller's text", 13, 2, {0xAB, 0xCD}, "caller: ", "caller: AB CD "},
    {"sense after environment codes", 15, 20, {0x01}, "", "01 "},
    {"sense after a field without an end", 13, 7, {0x01}, std::nullopt, std::string(127, 'x')},
};

class EventMessageNoText : public ::testing::TestWithParam<NoTextCase> {};

TEST_P(EventMessageNoText, KeepsTheCallersField) {
  const NoTextCase& c = GetParam();
  MessageCase m{"", c.cls, c.code, 1, {}, ""};
  m.sense = c.sense;
  const Event e = eventOf(m);
  Event_Message msg;
  std::memset(&msg, 'x', sizeof msg);
  if (c.before) std::memcpy(msg.msg, c.before->c_str(), c.before->size() + 1);
  Event_Message original;
  std::memcpy(&original, &msg, sizeof msg);
  ASSERT_EQ(QX_EVT_FormatMessage(&e, &msg), QX_STATUS_SUCCESS);
  EXPECT_EQ(msg.Class, c.cls) << "the record is filled";
  if (!c.after) {
    EXPECT_EQ(0, std::memcmp(msg.msg, original.msg, sizeof msg.msg)) << "untouched";
  } else {
    ASSERT_LT(strnlen(msg.msg, sizeof msg.msg), sizeof msg.msg);
    EXPECT_EQ(std::string(msg.msg), *c.after);
  }
  EXPECT_EQ(0, std::memcmp(msg.reserved, original.reserved, sizeof msg.reserved)) << "reserved not written";
}

INSTANTIATE_TEST_SUITE_P(Codes, EventMessageNoText, ::testing::ValuesIn(kNoText), qxtest::NamedByWhat());

// The background activities: every lead with every ending.
struct Lead {
  // The first code of the activity; the event code is this plus a state from 0 to 9. For example
  // 70 + 6 is code 76, the progress of a rebuild.
  QX_U16 base;
  const char* text;     // for VD 7 with P3 0
  const char* tandrel;  // for VD 7 with P3 1
};
// For bases 50, 60, 80 and 90 both texts are the same, which states that P3 has no influence
// there. For base 70 the whole lead changes and not just the name of the disk.
const Lead kLeads[] = {
    {20, "Consistency check on Virtual Disk 7", "Consistency check on Tandrel 7"},
    {30, "Consistency fix on Virtual Disk 7", "Consistency fix on Tandrel 7"},
    {40, "Fast initialization on Virtual Disk 7", "Fast initialization on Tandrel 7"},
    {50, "Background initialization on virtual disk 7", "Background initialization on virtual disk 7"},
    {60, "Foreground initialization on virtual disk 7", "Foreground initialization on virtual disk 7"},
    {70, "Rebuild disk on virtual disk 7", "Initialization data on Tandrel 7"},
    {80, "Migration on virtual disk 7", "Migration on virtual disk 7"},
    {90, "Copy back on virtual disk 7", "Copy back on virtual disk 7"},
};
// Indexed by state, so the order is part of the meaning. State 1 has no text in any activity; its
// null entry must never be appended to a string, and the loop below handles that state before it
// gets here. The 33 of the progress ending is the P0 that the loop passes.
const char* const kEndings[] = {" started",        nullptr,           " paused",      " resumed",
                                " aborted",        " completed",      " is 33% done", " failed",
                                " is auto paused", " is auto resumed"};

// Goes through 8 leads, 10 states and 2 values of P3, which makes 160 texts. The expected text is
// put together from the tables, with the irregular combinations handled one by one in the loop.
TEST(EventMessageBackground, EveryLeadWithEveryEnding) {
  for (const Lead& lead : kLeads) {
    for (QX_U16 state = 0; state < 10; ++state) {
      for (QX_U32 p3 : {0u, 1u}) {
        // The name and the expected text stay empty because this case is not a table row: the text
        // is worked out below. P0 is 33 for all states, and a text other than progress must not
        // show it.
        MessageCase c{"", 1, static_cast<QX_U16>(lead.base + state), 7, {33, 0, 0, p3}, ""};
        std::string expected;
        // An unlisted code names itself and nothing else, so the text is the same for both values
        // of P3: code 71 gives "Unknown VD event code 71" each time.
        if (state == 1) {
          expected = "Unknown VD event code " + std::to_string(c.code);
        } else {
          // Paused keeps the rebuild's lead; the initialisations drop the "is" of the auto endings.
          expected = p3 == 1 ? lead.tandrel : lead.text;
          // Changes the result only when P3 is 1. Code 72 then reads "Rebuild disk on virtual disk
          // 7 paused", whereas its neighbour 73 reads "Initialization data on Tandrel 7 resumed".
          if (lead.base == 70 && state == 2) expected = "Rebuild disk on virtual disk 7";
          // Covers the background and foreground initialisations only. The fast one, base 40,
          // keeps the regular ending, so code 48 reads "Fast initialization on Virtual Disk 7 is
          // auto paused".
          const bool init = lead.base == 50 || lead.base == 60;
          // Code 58 becomes "Background initialization on virtual disk 7 auto paused", without
          // "is". The conditions are tried in order, and whatever matches neither of them takes
          // the ending from the table.
          expected += init && state == 8   ? " auto paused"
                      : init && state == 9 ? " auto resumed"
                                           : kEndings[state];
        }
        // A failure does not end the loops, so one run lists each wrong combination; the code and
        // P3 are printed because the strings alone may not tell which one it was.
        EXPECT_EQ(formatted(eventOf(c)), expected) << "code " << c.code << " P3 " << p3;
      }
    }
  }
}

// Looks at the fields next to the text: which of them are carried over from the event, which bytes
// are left alone, and what happens when a pointer is null.
TEST(EventMessageFields, IdentityIsCopiedAndNullIsRefused) {
  // The values differ from one another, so a field copied from the wrong place shows up. The
  // sequence number has four different bytes, which would also reveal a wrong byte order or a copy
  // that is too short.
  MessageCase c{"", 2, 1, 4, {}, "", 6, 0x01020304};
  Event e = eventOf(c);
  // Different from the 3 that eventOf() puts in, so the check below cannot pass on that fixed
  // value.
  e.Severity = 5;
  Event_Message m;
  // A pattern that the event's own values do not contain: a field the library leaves unwritten
  // keeps it and fails its check, while the reserved bytes must keep it to pass.
  std::memset(&m, 0x5A, sizeof m);
  // Fatal on failure, since the field checks after it mean nothing when the record was not filled.
  ASSERT_EQ(QX_EVT_FormatMessage(&e, &m), QX_STATUS_SUCCESS);
  EXPECT_EQ(m.Class, 2);
  EXPECT_EQ(m.Code, 1);
  EXPECT_EQ(m.SequenceNo, 0x01020304u);
  EXPECT_EQ(m.Severity, 5);
  EXPECT_EQ(m.AdapterID, 6);
  for (QX_U8 b : m.reserved) EXPECT_EQ(b, 0x5A) << "reserved bytes are not written";
  // Each pointer is null in turn while the other is valid, so a test of just one of them in the
  // library would not be enough to pass both lines.
  EXPECT_EQ(QX_EVT_FormatMessage(nullptr, &m), QX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QX_EVT_FormatMessage(&e, nullptr), QX_STATUS_INVALID_PARAMETER);
}

// Time texts under a fixed zone three hours east of UTC and the POSIX locale.
struct TimeCase {
  std::string what;
  // A missing file is a case of its own and gives the undetermined convention, which shows local
  // time just as a clock in UTC does.
  const char* clockFile;  // nullptr: no file
  QX_U16 cls;
  QX_U16 code;
  // Unsigned, so it can go past 0x7FFFFFFF, the largest value of a signed 32-bit time.
  QX_U32 stamp;
  // The layout of asctime without its newline. A day below ten is padded with a blank, hence the
  // two blanks in "Dec  4".
  const char* expected;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.what; }

// The stamp 1449219901 is 09:05:01 in UTC and 12:05:01 in the test's zone, so the hour alone tells
// which conversion was used. With UTC=false the stamp is shown without a zone shift, except for
// class 0, code 9. The stamp 0x80000000 is one second past the signed 32-bit range and must not
// turn into a date in 1901.
const TimeCase kTimeCases[] = {
    {"hardware clock in local time shows utc", "UTC=false\n", 2, 1, 1449219901, "Fri Dec  4 09:05:01 2015"},
    {"hardware clock in utc shows local time", "UTC=true\n", 2, 1, 1449219901, "Fri Dec  4 12:05:01 2015"},
    {"no clock file shows local time", nullptr, 2, 1, 1449219901, "Fri Dec  4 12:05:01 2015"},
    {"adapter detected is always local", "UTC=false\n", 0, 9, 1449219901, "Fri Dec  4 12:05:01 2015"},
    {"stamp above the signed range", "UTC=false\n", 2, 1, 0x80000000u, "Tue Jan 19 03:14:08 2038"},
};

// LibraryTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base and make the fixture
// ambiguous.
class EventMessageTime : public qxtest::LibraryTest, public ::testing::WithParamInterface<TimeCase> {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The names of days and months follow the locale, and the expected texts are in English.
    setlocale(LC_ALL, "C");
    // The test's own process environment: the library only asks the C library for local time.
    setenv("TZ", "XST-3", 1);
    // Makes the C library take over the new TZ at once; localtime_r, for one, need not look at the
    // variable again. In the POSIX notation the sign counts hours west of UTC, so "XST-3" lies
    // three hours east, and without a second name it has no summer time.
    tzset();
  }
  void TearDown() override {
    LibraryTest::TearDown();
    // Unsetting the variable is not enough by itself: the C library keeps the zone it last read
    // until the tzset() after it, and later tests would still get the three hours.
    unsetenv("TZ");
    tzset();
  }
};

TEST_P(EventMessageTime, FollowsTheHardwareClock) {
  const TimeCase& c = GetParam();
  // Written before the library starts, so the setting is in place whenever it is read.
  if (c.clockFile) m.platform().writeFile("/etc/sysconfig/clock", c.clockFile);
  startOne();
  // A 32-bit time_t cannot hold a stamp above 0x7FFFFFFF, so the case has no meaningful result on
  // such a platform. The skip leaves the test body here.
  if (sizeof(time_t) < 8 && c.stamp > 0x7FFFFFFFu) GTEST_SKIP() << "32-bit time_t";
  MessageCase mc{"", c.cls, c.code, 1, {}, ""};
  Event e = eventOf(mc);
  // Replaces the fixed stamp from eventOf(), which would otherwise be used for all rows.
  e.TimeStamp = c.stamp;
  // Not called m as in the other tests, because m is the fixture's machine here and would be
  // hidden.
  Event_Message msg;
  ASSERT_EQ(QX_EVT_FormatMessage(&e, &msg), QX_STATUS_SUCCESS);
  EXPECT_STREQ(msg.time, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Clock, EventMessageTime, ::testing::ValuesIn(kTimeCases), qxtest::NamedByWhat());

}  // namespace
}  // namespace event_message_test

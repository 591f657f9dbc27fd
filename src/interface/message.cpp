// Event messages: the time and the English text of each event.
#include <qxapi/event.h>
#include <qxapi/status.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "function/event/eventMessage.h"
#include "function/utcTime/utcTime.h"
#include "interface/familyFrame.h"
#include "interface/interface.h"

namespace qx {

namespace {
// Characters that fit in the 128-byte msg field beside its terminating NUL. It bounds the text
// itself, so every copy into the field adds one byte to it.
constexpr size_t kMessageLength = 127;
// Upper limit on the sense bytes used per event, whatever length the event reports. Printed as a
// tail, 30 bytes take 90 characters, because each becomes two hex digits and a space.
constexpr QX_U8 kSenseMax = 30;

// The attribute has the compiler check the arguments against a literal format string. The one call
// with a non-literal format, in pdMessage, goes without that check.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a stack buffer and returns a copy. Output beyond 255 characters is cut silently,
// which costs nothing here because fill_event_message later keeps at most 127.
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have needed, so n may exceed the buffer size.
  // Only its sign is used: negative means an encoding error and gives an empty string, otherwise
  // buf is terminated.
  return n < 0 ? std::string() : std::string(buf);
}

int dev(const Event& e) { return static_cast<int>(e.DeviceID); }
// Parameters are printed as the adapter's 32-bit values.
unsigned param(const Event& e, int i) {
  // The value is copied out by byte offset, so neither the alignment nor the declared element type
  // of Params matters. The index is not checked here; the callers pass 0 to 3.
  QX_U32 v;
  std::memcpy(&v, reinterpret_cast<const QX_U8*>(&e) + offsetof(Event, Params) + 4 * i, sizeof v);
  return v;
}
// Signed view of the same 32 bits for %d: a stored 0xFFFFFFFF prints as -1.
int iparam(const Event& e, int i) { return static_cast<int>(param(e, i)); }

// Holds the fixed texts only. A null result sends adapterMessage on to its own switch, which
// covers the codes that need values from the event and the unknown ones.
const char* adapterText(QX_U16 code) {
  switch (code) {
    case 0:
      return "SMART has been enabled";
    case 1:
      return "SMART has been disabled";
    case 2:
      return "Buzzer has been enabled";
    case 3:
      return "Buzzer has been disabled";
    case 4:
      return "Auto-rebuild has been enabled";
    case 5:
      return "Auto-rebuild has been disabled";
    case 6:
      return "Media patrol rate has been changed";
    case 7:
      return "Copy back has been enabled";
    case 8:
      return "Copy back has been disabled";
    case 10:
      return "Battery backup unit found an ECC error";
    case 12:
      return "Auto starts flush dirty data";
    case 13:
      return "Auto finish flush dirty data";
    case 14:
      return "Page data has an ECC error and can not be flushed";
    default:
      return nullptr;
  }
}

// senseLength is both input and output: code 9 uses up the sense bytes as a serial number and sets
// it to 0, while the other codes leave it for the hex tail that fill_event_message appends.
std::string adapterMessage(const Event& e, QX_U8& senseLength) {
  if (const char* t = adapterText(e.Code)) return t;
  switch (e.Code) {
    case 9: {
      if (senseLength == 0) return format("Adapter %d is detected, serial number not available", dev(e));
      const char* sense = reinterpret_cast<const char*>(e.SenseData);
      // The serial need not be NUL-terminated. It ends at the first NUL or after senseLength
      // bytes, whichever comes first: "AB12" followed by two NULs with length 6 gives "AB12".
      const std::string serial(sense, strnlen(sense, senseLength));
      senseLength = 0;  // the serial stands in the text, not as a hex tail
      return format("Adapter %d with serial number %s is detected", dev(e), serial.c_str());
    }
    case 11:
      // The parameters are printed in reverse order: the amount done is parameter 1 and the total
      // is parameter 0, so 200 and 50 in slots 0 and 1 read "50/200".
      return format("Auto dirty data flushed %d/%d", iparam(e, 1), iparam(e, 0));
    case 15:
      return format("Adapter %d run as non-cache mode, cause: lacks enough memory", dev(e));
    case 16:
      return format("Adapter %d has been removed", dev(e));
    case 17:
      return format("Adapter %d is detected", dev(e));
    case 65535:
      // The current number comes from the event's own SequenceNo, the last one from parameter 2.
      return format("Event(s) lost. Current seqNum %d, last seqNum %d", static_cast<int>(e.SequenceNo),
                    iparam(e, 2));
    default:
      return format("Unknown adapter event code %d", e.Code);
  }
}

// Builds the text from two halves of the code: the tens select the activity and the last digit its
// state. Code 46 on device 3 with 55 in parameter 0 gives base 40 and state 6, so "Fast
// initialization on Virtual Disk 3 is 55% done". vdMessage calls it with codes 20 to 99 only.
std::string backgroundMessage(const Event& e, const char* word) {
  const int base = e.Code / 10 * 10;
  const int state = e.Code % 10;
  // No activity has a text for state 1, so 21, 31 and so on up to 91 leave here before a lead is
  // built.
  if (state == 1) return format("Unknown VD event code %d", e.Code);
  std::string lead;
  switch (base) {
    case 20:
      lead = format("Consistency check on %s %d", word, dev(e));
      break;
    case 30:
      lead = format("Consistency fix on %s %d", word, dev(e));
      break;
    case 40:
      lead = format("Fast initialization on %s %d", word, dev(e));
      break;
    case 50:
      lead = format("Background initialization on virtual disk %d", dev(e));
      break;
    case 60:
      lead = format("Foreground initialization on virtual disk %d", dev(e));
      break;
    case 70:
      // Codes 70 to 79 serve two activities, told apart by parameter 3. The paused code 72 takes
      // the rebuild wording whatever that parameter holds.
      lead = param(e, 3) == 1 && state != 2 ? format("Initialization data on Tandrel %d", dev(e))
                                            : format("Rebuild disk on virtual disk %d", dev(e));
      break;
    case 80:
      lead = format("Migration on virtual disk %d", dev(e));
      break;
    default:
      // Given the caller's range, only base 90 arrives here.
      lead = format("Copy back on virtual disk %d", dev(e));
      break;
  }
  // Affects just the auto paused and auto resumed wording: code 58 ends in " auto paused", code 28
  // in " is auto paused".
  const bool initialization = base == 50 || base == 60;
  switch (state) {
    case 0:
      return lead + " started";
    case 2:
      return lead + " paused";
    case 3:
      return lead + " resumed";
    case 4:
      return lead + " aborted";
    case 5:
      return lead + " completed";
    case 6:
      return lead + format(" is %d%% done", iparam(e, 0));
    case 7:
      return lead + " failed";
    case 8:
      return lead + (initialization ? " auto paused" : " is auto paused");
    default:
      // State 9 only: state 1 has already returned and the other digits have cases of their own.
      return lead + (initialization ? " auto resumed" : " is auto resumed");
  }
}

std::string vdMessage(const Event& e) {
  // Parameter 3 decides what the device is called. Texts that spell out "virtual disk" themselves
  // ignore this word.
  const char* word = param(e, 3) == 1 ? "Tandrel" : "Virtual Disk";
  switch (e.Code) {
    case 0:
      return format("%s %d is offline", word, dev(e));
    case 1:
      return format("%s %d is online", word, dev(e));
    case 2:
      return format("%s %d is created", word, dev(e));
    case 3:
      return format("%s %d is deleted", word, dev(e));
    case 4:
      return format("%s %d is degraded", word, dev(e));
    case 5:
      return format("Virtual Disk %d lost a redundancy disk", dev(e));
    case 6:
      return format("Cache mode on %s %d has been changed", word, dev(e));
    case 7:
      return format("Synchronization on %s %d succeeded", word, dev(e));
    case 8:
      return format("Synchronization on %s %d failed ", word, dev(e));
    case 9:
      return format("virtual disk %d has been imported into disk array %d", dev(e), iparam(e, 0));
    case 100:
      // The LBA is 64 bits wide, with its high half in parameter 0 and its low half in parameter
      // 1. The low half is padded to eight digits so the halves join correctly: 1 and 0x2A print
      // as 0x10000002a. With a zero high half the shorter form below prints 0x2a.
      if (param(e, 0) != 0)
        return format("Consistency check/fix on virtual disk %d found inconsistent LBA 0x%x%08x", dev(e),
                      param(e, 0), param(e, 1));
      return format("Consistency check/fix on virtual disk %d found inconsistent LBA 0x%x", dev(e),
                    param(e, 1));
    default:
      // Codes 10 to 19 and those above 100 belong to no activity and fall through to the unknown
      // text.
      if (e.Code >= 20 && e.Code <= 99) return backgroundMessage(e, word);
      return format("Unknown VD event code %d", e.Code);
  }
}

// Class 2 texts whose one argument is DeviceID.
const char* pdText(QX_U16 code) {
  // These are format strings, not finished texts: pdMessage passes each one through format with a
  // single int. An entry must therefore hold exactly one %d, and a literal percent sign must be
  // doubled, as in the 80%% text.
  switch (code) {
    case 0:
      return "Physical disk %d is unplugged";
    case 1:
      return "Physical disk %d is plugged in";
    case 2:
      return "Physical disk %d is set down";
    case 3:
      return "Request to physical disk %d is timed out";
    case 4:
      return "Physical disk %d read write error.";
    case 5:
      return "Physical disk %d  S.M.A.R.T started";
    case 6:
      return "Physical disk %d error being fixed";
    case 9:
      return "Physical disk %d has been assigned as spare drive";
    case 10:
      return "Physical disk %d has been unset as spare drive";
    case 11:
      return "SMART has over threshold on physical disk %d";
    case 12:
      return "SMART polling failed on physical disk %d";
    case 13:
      return "Bad block table on physical disk %d is 80%% full";
    case 14:
      return "Bad block table on physical disk %d is full";
    case 15:
      return "Bad block reassigned on physical disk %d";
    case 16:
      return "Cache mode of physical disk %d has been changed";
    case 17:
      return "Media Patrol on physical disk %d started";
    case 19:
      return "Media Patrol on physical disk %d paused";
    case 20:
      return "Media Patrol on physical disk %d resumed";
    case 21:
      return "Media Patrol on physical disk %d aborted";
    case 22:
      return "Media Patrol on physical disk %d completed";
    case 24:
      return "Media Patrol on physical disk %d failed";
    case 25:
      return "Media Patrol on physical disk %d is auto paused";
    case 26:
      return "Media Patrol on physical disk %d is auto resumed";
    case 54:
      return "Physical disk %d has been set as free disk";
    case 55:
      return "Physical disk %d offline caused by plain disk on AES enabled port";
    case 56:
      return "Physical disk %d offline caused by crypto disk on AES disable port";
    case 57:
      return "Physical disk %d offline caused by cipher is mismatch between disk and port";
    default:
      return nullptr;
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string pdMessage(const Event& e) {
  // The format is chosen at run time, so the compiler's warning about non-literal formats is
  // switched off around this line. Nothing but the strings in pdText guarantees that the argument
  // matches.
  if (const char* t = pdText(e.Code)) return format(t, dev(e));
#pragma GCC diagnostic pop
  switch (e.Code) {
    case 23:
      return format("Media Patrol on physical disk %d is %d%% done", dev(e), iparam(e, 0));
    case 36:
      // Parameter 0 is the command and is printed before the disk; the sense key, ASC and ASCQ
      // follow from parameters 1 to 3.
      return format("Command [0x%x] on physical disk %d failed. Sense key=0x%x, ASC=0x%x, ASCQ=0x%x",
                    param(e, 0), dev(e), param(e, 1), param(e, 2), param(e, 3));
    case 37:
      // Both LBA halves are printed even when the high one is zero, unlike in vdMessage: 0 and
      // 0x2A give 0x00000002a. The count is read as signed, the flag as raw hex.
      return format("Bad Sector is detected on disk %d at LBA 0x%x%08x, count=%d, flag=0x%08x.", dev(e),
                    param(e, 0), param(e, 1), iparam(e, 2), param(e, 3));
    case 38:
      return format("Bad Sector is fixed on disk %d at LBA 0x%x%08x, count=%d, flag=0x%08x.", dev(e),
                    param(e, 0), param(e, 1), iparam(e, 2), param(e, 3));
    case 59:
      // The whole of parameter 0 is tested, but only its low byte is the disk number: 0x0105 names
      // disk 5, and 0x0100 still counts as present and names disk 0. DeviceID plays no part in
      // this event.
      if (param(e, 0) != 0)
        return format("Spare disk %d used by disk array %d", static_cast<int>(param(e, 0) & 0xFF),
                      iparam(e, 1));
      return "Spare disk information changed";
    default:
      return format("Unknown PD event code %d", e.Code);
  }
}

// The position in the array is the event code, so order matters: code 0 is the first text and code
// 22 is "Battery temperature is low". Inserting or removing an entry anywhere but at the end
// shifts the meaning of the codes after it.
const char* const kBatteryTexts[] = {
    "Battery present",
    "Battery not present",
    "New battery detecte",
    "Battery needs to be replaced",
    "Battery has been replaced",
    "Battery is removed",
    "Battery relearn started",
    "Battery relearn in progress",
    "Battery relearn completed",
    "Battery relearn timed out",
    "Battery relearn pending: Battery is under charge",
    "Battery relearn postponed",
    "Battery relearn will start in 4 days",
    "Battery relearn will start in 2 days",
    "Battery relearn will start in 1 day",
    "Battery relearn will start in 5 hours",
    "Battery is discharging",
    "Battery started charging",
    "Battery completed charging",
    "Battery/charger problems detected",
    "Battery capacity is below threshold",
    "Battery capacity is above threshold",
    "Battery temperature is low",
    "Battery temperature back to normal",
    "Battery temperature is high",
    "Battery voltage is low",
    "Battery voltage back to normal",
    "Battery voltage is high",
    "Battery status is abnormal, VDs with auto-cache are now in write through mode",
    "Battery status back to normal, VDs with auto-cache are now in write back mode",
    "Battery stop charging",
    "Battery stop discharging",
    "Battery change charge threshold",
    "Battery change voltage warning threshold",
    "Battery change temperature warning threshold",
};

std::string batteryMessage(const Event& e) {
  // The limit follows the array, so a text appended at the end is picked up without a change here.
  // With the present 35 entries, codes from 35 up are unknown.
  if (e.Code < std::size(kBatteryTexts)) return kBatteryTexts[e.Code];
  return format("Unknown battery event code %d", e.Code);
}

// The known codes are sparse, and no text here uses DeviceID or the parameters; the gaps, such as
// 2 and 4 to 14, get the unknown text with the code number.
std::string flashMessage(const Event& e) {
  switch (e.Code) {
    case 1:
      return "Flash Erase Failed";
    case 3:
      return "Flash Recover Failed";
    case 15:
    case 16:
      return "Normal flash write operation failed";
    case 17:
      return "Update image succeeded";
    case 18:
      return "Backup image succeeded";
    case 19:
      return "Update image failed";
    case 20:
      return "Backup image failed";
    case 21:
      return "Image generation invalid";
    case 22:
      return "Dual Images generation both invalid";
    case 23:
      return "Image Header corrupted (Signature invalid)";
    case 24:
      return "Image Data in Flash is invalid";
    case 25:
      return "Image Data and Header are all invalid";
    default:
      return format("Unknown Flash event class: code = %d", e.Code);
  }
}

// The rate messages take their percentage from parameter 0, while the disk messages take their
// number from DeviceID.
std::string miscMessage(const Event& e) {
  switch (e.Code) {
    case 1:
      return format("Background activity rate changed to %d%%", iparam(e, 0));
    case 5:
      return format("Multi-bit ECC error: count = %d, address = 0x%X, module ID = %d", iparam(e, 0),
                    param(e, 1), iparam(e, 2));
    case 6:
      return format("Single-bit ECC error: count = %d", iparam(e, 0));
    case 7:
      return "Shutdown command received from host";
    case 16:
      return format("Physical disk missing from virtual disk %d configuration at boot", dev(e));
    case 17:
      return format("Virtual disk %d missing drives and went offline at boot", dev(e));
    case 18:
      return format("Virtual disk %d missing at boot", dev(e));
    case 19:
      return "Previous configuration completely missing at boot";
    case 20:
      return format("Physical disk %d too small to be used for auto-rebuild", dev(e));
    case 21:
      return format("Physical disk %d too small to be used for copy back", dev(e));
    case 22:
      return format("Synchronization rate has been changed to %d%%", iparam(e, 0));
    case 23:
      return format("Initialization rate has been changed to %d%%", iparam(e, 0));
    case 24:
      return format("Rebuild rate has been changed to %d%%", iparam(e, 0));
    case 25:
      return format("Migration rate has been changed to %d%%", iparam(e, 0));
    case 26:
      return format("Copyback rate has been changed to %d%%", iparam(e, 0));
    case 27:
      return format("Media patrol rate has been changed to %d%%", iparam(e, 0));
    case 28:
      return "Adapter buzzer set to mute";
    default:
      return format("Unknown miscellaneous event: code = %d", e.Code);
  }
}

// DeviceID is a fan number in this class, so the messages that name the adapter use AdapterID
// instead.
std::string environmentMessage(const Event& e) {
  const int adapterId = e.AdapterID;
  switch (e.Code) {
    case 0:
      return "Temperature check pass";
    case 1:
      return "Adapter is high temperature";
    case 2:
      return "Adapter is critical temperature, immediate action requested";
    case 3:
      return "Fan check pass";
    case 4:
      return format("Defective fan %d found", dev(e));
    case 5:
      return format("Absent fan %d found", dev(e));
    case 6:
      return format("Adapter %d power supply alert", adapterId);
    case 7:
      return format("Adapter %d power supply is optimal", adapterId);
    case 8:
      return format("Adapter %d mute is pressed", adapterId);
    case 9:
      return format("Adapter %d identification is pressed", adapterId);
    case 10:
      return format("Adapter %d identification is on", adapterId);
    case 11:
      return format("Adapter %d identification is off", adapterId);
    case 12:
      return format("Adapter %d intrusion is opened", adapterId);
    default:
      // Stands for code 13 alone, because chooseText passes on no code above 13. Widening that
      // check without adding cases here would report new codes as a closed intrusion.
      return format("Adapter %d intrusion is closed", adapterId);
  }
}

// The chosen text; none for the classes and codes that have no text.
std::optional<std::string> chooseText(const Event& e, QX_U8& senseLength) {
  // Most classes answer an unknown code with a text that shows the number. Class 13 beyond codes 0
  // and 1, and class 15 beyond 13, return nothing instead, which makes fill_event_message keep the
  // caller's text. Class 14 has no case and gets the warning in the default branch.
  switch (e.Class) {
    case 0:
      return adapterMessage(e, senseLength);
    case 1:
      return vdMessage(e);
    case 2:
      return pdMessage(e);
    case 3:
      return format("Unknown PM event class: code = %d", e.Code);
    case 4:
      if (e.Code == 0) return format("Expander %d is plugged in", dev(e));
      if (e.Code == 1) return format("Expander %d is unplugged", dev(e));
      return format("Unknown expander event code %d", e.Code);
    case 5:
      return format("Unknown MDD event class: code = %d", e.Code);
    case 6:
      return format("Unknown BSL event class: code = %d", e.Code);
    case 7:
      return format("Unknown SAS event class: code = %d", e.Code);
    case 8:
      return format("Unknown Enclosure event class: code = %d", e.Code);
    case 9:
      return batteryMessage(e);
    case 10:
      return flashMessage(e);
    case 11:
      return format("Unknown Cache event class: code = %d", e.Code);
    case 12:
      return miscMessage(e);
    case 13:
      if (e.Code == 0) return format("Array %d is created", dev(e));
      if (e.Code == 1) return format("Array %d is deleted", dev(e));
      return std::nullopt;
    case 15:
      if (e.Code <= 13) return environmentMessage(e);
      return std::nullopt;
    default:
      return format("WARNING: Unknown event class %d, code %d", e.Class, e.Code);
  }
}
}  // namespace

void fill_event_time(const Event& event, char (&text)[64]) {
  const time_t stamp = static_cast<time_t>(event.TimeStamp);
  // The adapter detected event is exempt from the clock convention below: its stamp is converted
  // to the host's time zone whatever UTCStatus returns.
  const bool adapterDetected = event.Class == 0 && event.Code == 9;
  struct tm broken {};
  bool ok;
  // gmtime_r applies no zone shift, so the stamp's own clock reading is printed: stamp 0 gives
  // midnight on 1 January 1970. UTCStatus reads 0 until QX_API_Initialize has stored the result of
  // its check.
  if (!adapterDetected && UTCStatus() == kUTCStatusLocal) {
    ok = gmtime_r(&stamp, &broken) != nullptr;
  } else {
    // POSIX does not require localtime_r to load the time zone settings itself, so they are loaded
    // first.
    tzset();
    ok = localtime_r(&stamp, &broken) != nullptr;
  }
  // strftime returns 0 when the result does not fit and then leaves the buffer contents
  // unspecified, so that case and a failed conversion both yield an empty string.
  if (!ok || std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &broken) == 0) text[0] = '\0';
}

void fill_event_message(const Event& event, char (&msg)[128]) {
  // This local copy is capped first and then handed to chooseText, which may set it to 0. The loop
  // below must therefore use it, not the event's own length.
  QX_U8 senseLength = event.SenseDataLength > kSenseMax ? kSenseMax : event.SenseDataLength;
  std::optional<std::string> chosen = chooseText(event, senseLength);
  // Without a text the caller's own stays, and the sense bytes follow it (read up to its end in the field).
  if (!chosen && senseLength == 0) return;
  // The caller's text is copied before msg is overwritten, and its length is bounded because the
  // field might hold no NUL.
  std::string text = chosen ? std::move(*chosen) : std::string(msg, strnlen(msg, sizeof msg));
  // Each byte adds three characters, so 0x70 and 0x00 append "70 00 ". The length is tested before
  // a byte is added, so the text can pass the limit by up to two characters.
  for (QX_U8 i = 0; i < senseLength && text.size() < kMessageLength; ++i)
    text += format("%02X ", event.SenseData[i]);
  // Cuts such an overrun, and a caller's text that filled all 128 bytes: 126 characters plus "1F "
  // make 129 and are cut to 127, ending in "1".
  if (text.size() > kMessageLength) text.resize(kMessageLength);
  // Copies the terminator too, at most 128 bytes. Whatever stood in msg beyond it remains.
  std::memcpy(msg, text.c_str(), text.size() + 1);
}

// The message is updated, not cleared. Its msg field is also an input for events without a text,
// so the caller must have given it a defined content beforehand.
void fillEventMessage(const Event& event, Event_Message& message) {
  message.AdapterID = event.AdapterID;
  message.Class = event.Class;
  message.Code = event.Code;
  message.SequenceNo = event.SequenceNo;
  message.Severity = event.Severity;
  fill_event_time(event, message.time);
  fill_event_message(event, message.msg);
}

}  // namespace qx

extern "C" QX_API QX_U8 QX_EVT_FormatMessage(const Event* pEvent, PEvent_Message pMessage) {
  // The check must precede the call below, which dereferences both pointers.
  if (qx::family::missing(pEvent, pMessage)) return QX_STATUS_INVALID_PARAMETER;
  qx::fillEventMessage(*pEvent, *pMessage);
  // Codes without a known text and times that cannot be converted also end in success; they show
  // only in the text fields.
  return QX_STATUS_SUCCESS;
}

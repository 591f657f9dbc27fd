// The one place that turns a status code into text.
#include <qxapi/status.h>

namespace {

// Maps a status number to a fixed English text. The same number can mean different things
// depending on who reported it, so the library and the adapter each have their own switch, and the
// public function picks one by the source. Both switches return null for a number they do not
// list, and the public function then puts a general text in its place. All texts are string
// literals, so nothing is allocated and the pointers stay valid.
const char* libraryText(QX_U8 status) {
  // A new library code needs its own case here, or callers get the general text. Two constants
  // with the same value cannot both be listed, because duplicate case labels do not compile.
  switch (status) {
    case QX_STATUS_SUCCESS:
      return "success";
    case QX_STATUS_FAILURE:
      return "general failure";
    case QX_STATUS_NO_MEMORY:
      return "out of memory";
    case QX_STATUS_REQUEST_TOO_LARGE:
      return "request does not fit the adapter's transfer limit";
    case QX_STATUS_START_NOT_SUPPORTED:
      return "list start not supported by the adapter";
    case QX_STATUS_INVALID_PARAMETER:
      return "parameter out of range";
    case QX_STATUS_INVALID_VD:
      return "invalid VD ID";
    case QX_STATUS_INVALID_START:
      return "invalid start index";
    case QX_STATUS_NO_ADAPTER:
      return "no such adapter";
    case QX_STATUS_NOT_SUPPORTED:
      return "not supported by the adapter";
    case QX_STATUS_SSD_COMMAND_PHASE:
      return "SSD diagnostic command phase failed";
    case QX_STATUS_SSD_DATA_PHASE:
      return "SSD diagnostic data phase failed";
    case QX_STATUS_SSD_STATUS_PHASE:
      return "SSD diagnostic status phase failed";
    case QX_STATUS_SSD_BUSY:
      return "SSD diagnostic busy";
    case QX_STATUS_SSD_FAILED:
      return "SSD diagnostic failed";
    case QX_STATUS_AES_PORT_NOT_EVALUATED:
      return "AES port change not evaluated";
    case QX_STATUS_MEMBER_COUNT:
      return "member count not allowed";
    case QX_STATUS_NO_TANDREL_VD:
      return "no Tandrel VD found";
    case QX_STATUS_DISK_KIND:
      return "disk kind not allowed";
    case QX_STATUS_PARITY_COUNT:
      return "parity count not allowed";
    case QX_STATUS_NAME_REJECTED:
      return "name rejected";
    case QX_STATUS_DISK_MIX:
      return "disk mix not allowed";
    case QX_STATUS_SECTOR_SIZES_DIFFER:
      return "sector sizes differ";
    case QX_STATUS_STATE_CHANGE:
      return "disk state change not allowed";
    case QX_STATUS_ACTION_NOT_ALLOWED:
      return "action not allowed";
    case QX_STATUS_FLASH_TYPE:
      return "flash type not accepted";
    case QX_STATUS_FLASH_ACTION:
      return "flash action not accepted";
    case QX_STATUS_VD_HOLDS_OS:
      return "VD holds the operating system";
    case QX_STATUS_DISK_HOLDS_OS:
      return "disk holds the operating system";
    case QX_STATUS_NO_RAID:
      return "no RAID support";
    case QX_STATUS_MIGRATION_RUNNING:
      return "migration under way";
    case QX_STATUS_BAD_REQUEST_COUNT:
      return "bad request count";
    case QX_STATUS_NO_MEMORY_REQUEST:
      return "out of memory (working request)";
    case QX_STATUS_MICROCODE_OPEN:
      return "microcode file not opened";
    case QX_STATUS_MICROCODE_INVALID:
      return "microcode file not valid";
    case QX_STATUS_NO_DEVICE:
      return "no device";
    case QX_STATUS_FLASH_BUFFER:
      return "flash buffer transfer failed";
    case QX_STATUS_FLASH_IMAGE:
      return "flash image or version not found";
    case QX_STATUS_DEVICE_GONE:
      return "device gone";
    case QX_STATUS_NOT_PERFORMED:
      return "not performed";
    default:
      return nullptr;
  }
}

// Kept apart from the library codes because an adapter number may equal a library number with
// another meaning; in one switch the two would collide. The "adapter: " prefix tells the reader
// which side reported the condition.
const char* adapterText(QX_U8 status) {
  switch (status) {
    // Success is listed in both switches, so it reads the same whichever source the caller names.
    case QX_STATUS_SUCCESS:
      return "success";
    case QX_ADAPTER_STATUS_SIZE_CONVERTED:
      return "adapter: size to be converted";
    case QX_ADAPTER_STATUS_SSD_REPEAT:
      return "adapter: repeat the SSD diagnostic command";
    case QX_ADAPTER_STATUS_EXT_INFO_USABLE:
      return "adapter: extended disk information usable";
    case QX_ADAPTER_STATUS_ENC_BUFFER_SMALL:
      return "adapter: enclosure page buffer too small";
    case QX_ADAPTER_STATUS_ENC_PAGE_UNAVAILABLE:
      return "adapter: enclosure page not available";
    default:
      return nullptr;
  }
}

}  // namespace

// A source other than QX_STATUS_FROM_ADAPTER is treated as the library. The result is never null,
// so callers can print it without a check, and they must not free it.
extern "C" QX_API const char* QX_StatusText(QX_U8 status, QX_STATUS_SOURCE source) {
  const char* text = source == QX_STATUS_FROM_ADAPTER ? adapterText(status) : libraryText(status);
  if (text) return text;
  // Reached when the chosen switch does not know the number. The text does not contain the number,
  // so a caller who needs it must print it as well.
  return source == QX_STATUS_FROM_ADAPTER ? "adapter status" : "unknown library status";
}

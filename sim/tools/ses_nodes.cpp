/*
 * Presents the enclosures of the emulated adapters as SCSI generic nodes and answers the ioctls
 * made on them. sesNodes() collects and numbers them, presentSesNodes() adds the matching sysfs
 * entries and device nodes, and serveSesIoctl() then works from a single SesNode. SG_IO is
 * dispatched on the operation code in the CDB. A command the device refuses still makes the ioctl
 * return 0, with CHECK CONDITION and sense data in the header; -1 with an errno means a malformed
 * header or an unknown request. Nodes point at the machine's adapters, so the machine must outlive
 * them.
 */
#include "ses_nodes.h"

#include <scsi/sg.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <qxsim/adapter.h>
#include <qxsim/enclosure.h>

namespace qxsim::tools {

namespace {

constexpr int kSgVersion = 30536;  // the sg driver version the host reports
constexpr uint8_t kPeripheralSes = 0x0D;
constexpr uint8_t kGood = 0, kCheckCondition = 2;
constexpr uint8_t kIllegalRequest = 0x05;

// Texts the library's scanners keep (vendor, model): an SES node must match none of them.
bool scannerKeeps(const std::string& vendor, const std::string& model) {
  // These are searched as case-sensitive substrings, so a longer model that merely contains one of
  // them matches too.
  static const char* const models[] = {"Cmdport",     "7730-4e2c",     "K5xx Config",
                                       "K7xx Config", "TB40xx Config", "Virtual Device"};
  if (vendor.find("Vorlinx") != std::string::npos) return true;
  for (const char* m : models)
    if (model.find(m) != std::string::npos) return true;
  return false;
}

// Pads with spaces or cuts, as the fixed-width INQUIRY fields need: "QXSIM" at width 8 gets three
// trailing spaces.
std::string fitted(std::string s, size_t width) {
  s.resize(width, ' ');
  return s;
}

uint16_t big16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct Exchange {
  // A reference to the caller's header, so results set through an Exchange land there directly.
  sg_io_hdr_t& io;
  const uint8_t* cdb;

  // Sends @data (at most what the CDB and the buffer allow) to the host.
  void dataIn(const std::vector<uint8_t>& data, size_t allocation) {
    // The shortest of the three wins. A 36-byte answer with an allocation length of 96 and a
    // 64-byte buffer copies 36 bytes and leaves a residual of 28. sgIo() has already refused a
    // null buffer with a length.
    const size_t n = std::min({data.size(), allocation, size_t{io.dxfer_len}});
    if (n > 0) std::memcpy(io.dxferp, data.data(), n);
    io.resid = static_cast<int>(io.dxfer_len - n);
  }
  void good() {
    io.status = kGood;
    io.masked_status = 0;
  }
  // CHECK CONDITION with fixed-format sense.
  void check(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::array<uint8_t, 18> sense{};
    sense[0] = 0x70;
    sense[2] = key;
    // Counts the bytes that follow byte 7, which makes the 18 of the whole array.
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    const size_t n = std::min<size_t>(sense.size(), io.mx_sb_len);
    if (n > 0 && io.sbp) std::memcpy(io.sbp, sense.data(), n);
    io.sb_len_wr = static_cast<unsigned char>(n);
    io.status = kCheckCondition;
    // The masked form is the SCSI status shifted right by one bit, so CHECK CONDITION appears here
    // as 1.
    io.masked_status = kCheckCondition >> 1;
    io.driver_status = 0x08;  // DRIVER_SENSE
    io.info |= SG_INFO_CHECK;
    // No data moved, so the whole transfer length is residual.
    io.resid = static_cast<int>(io.dxfer_len);
  }
  // A direction other than these three, such as SG_DXFER_TO_FROM_DEV, with a length above zero
  // satisfies none of the tests and gets refused by the commands that use them.
  bool reads() const { return io.dxfer_direction == SG_DXFER_FROM_DEV && io.dxfer_len > 0; }
  bool writes() const { return io.dxfer_direction == SG_DXFER_TO_DEV && io.dxfer_len > 0; }
  bool none() const { return io.dxfer_direction == SG_DXFER_NONE || io.dxfer_len == 0; }
};

void inquiry(const SesNode& node, Exchange& x) {
  const size_t allocation = big16(x.cdb + 3);
  // An INQUIRY without a data phase passes only if it also asks for zero bytes.
  if (!x.reads() && !(x.none() && allocation == 0)) return x.check(kIllegalRequest, 0x24, 0);
  if (x.cdb[1] & 0x01) {
    std::vector<uint8_t> page;
    if (x.cdb[2] == 0x00) {
      // The list of supported pages, with its count of 3 before it; it has to stay in step with
      // the branches below.
      page = {kPeripheralSes, 0x00, 0, 3, 0x00, 0x80, 0x83};
    } else if (x.cdb[2] == 0x80) {
      const std::string serial =
          "ENC" + std::to_string(node.adapter->index()) + "-" + std::to_string(node.enclosure);
      page = {kPeripheralSes, 0x80, 0, static_cast<uint8_t>(serial.size())};
      page.insert(page.end(), serial.begin(), serial.end());
    } else if (x.cdb[2] == 0x83) {
      // The logical ID of the configuration page as an NAA designator.
      const auto config = node.adapter->withFirmware(
          [&](FirmwareState&) { return sesPage(*node.adapter, node.enclosure, 0x01); });
      // The identifier copied below sits in bytes 12 to 19, so a shorter page cannot supply it.
      if (config.size() < 20) return x.check(kIllegalRequest, 0x24, 0);
      // The page length 12 is a four-byte descriptor header plus the eight-byte identifier; the
      // header says binary, NAA, eight bytes.
      page = {kPeripheralSes, 0x83, 0, 12, 0x01, 0x03, 0x00, 0x08};
      page.insert(page.end(), config.begin() + 12, config.begin() + 20);
    } else {
      return x.check(kIllegalRequest, 0x24, 0);
    }
    x.good();
    x.dataIn(page, allocation);
    return;
  }
  // Without the EVPD bit a page code has no meaning and must be zero.
  if (x.cdb[2] != 0) return x.check(kIllegalRequest, 0x24, 0);
  std::vector<uint8_t> std(36, 0);
  std[0] = kPeripheralSes;
  std[2] = 0x06;  // SPC-4
  std[3] = 0x02;
  // The additional length counts what follows byte 4: 36 - 5 = 31.
  std[4] = 31;
  std[6] = 0x40;  // ENCSERV
  const std::string text = fitted(node.vendor, 8) + fitted(node.model, 16) + fitted(node.revision, 4);
  // The three padded texts make 8 + 16 + 4 = 28 bytes and fill bytes 8 to 35 exactly.
  std::memcpy(std.data() + 8, text.data(), 28);
  x.good();
  x.dataIn(std, allocation);
}

void receiveDiagnostic(const SesNode& node, Exchange& x) {
  const size_t allocation = big16(x.cdb + 3);
  if (!x.reads()) return x.check(kIllegalRequest, 0x24, 0);
  // The page code counts only when the PCV bit is set; otherwise page 0 is returned.
  const uint8_t code = (x.cdb[1] & 0x01) ? x.cdb[2] : 0x00;
  const std::vector<uint8_t> page = node.adapter->withFirmware(
      [&](FirmwareState&) { return sesPage(*node.adapter, node.enclosure, code); });
  if (page.empty()) return x.check(kIllegalRequest, 0x24, 0);
  x.good();
  x.dataIn(page, allocation);
}

void sendDiagnostic(const SesNode& node, Exchange& x) {
  const size_t length = big16(x.cdb + 3);
  if (length == 0) {
    if (!x.none()) return x.check(kIllegalRequest, 0x24, 0);
    return x.good();  // a self test: nothing to do
  }
  // The buffer must hold the full parameter list, because the page is read below by the CDB's
  // length and not by the buffer's. Bit 0x10 (PF) marks the data as a standard page.
  if (!x.writes() || length > x.io.dxfer_len || !(x.cdb[1] & 0x10)) return x.check(kIllegalRequest, 0x24, 0);
  const auto* page = static_cast<const uint8_t*>(x.io.dxferp);
  if (page[0] != 0x02 && page[0] != 0x05)
    return x.check(kIllegalRequest, 0x26, 0);  // control and threshold out
  const uint8_t status = node.adapter->withFirmware(
      [&](FirmwareState&) { return applyControlPage(*node.adapter, node.enclosure, page, length); });
  if (status != 0) return x.check(kIllegalRequest, 0x26, 0);  // invalid field in parameter list
  x.good();
  // The buffer may be longer than the list: 64 bytes with a list of 40 leave a residual of 24.
  x.io.resid = static_cast<int>(x.io.dxfer_len - length);
}

int sgIo(const SesNode& node, sg_io_hdr_t& io, int& err) {
  // Six bytes is the least a CDB has, and the handlers read up to its byte 4.
  if (io.interface_id != 'S' || io.cmd_len < 6 || !io.cmdp) {
    err = EINVAL;
    return -1;
  }
  if (io.dxfer_len > 0 && !io.dxferp) {
    err = EFAULT;
    return -1;
  }
  // Callers may reuse a header, so results of an earlier command are cleared before the handlers
  // set their own.
  io.status = io.masked_status = io.msg_status = 0;
  io.sb_len_wr = 0;
  io.host_status = io.driver_status = 0;
  io.resid = 0;
  io.duration = 0;
  io.info = 0;
  Exchange x{io, io.cmdp};
  switch (io.cmdp[0]) {
    case 0x00:  // TEST UNIT READY
      x.good();
      break;
    case 0x12:
      inquiry(node, x);
      break;
    case 0x1C:
      receiveDiagnostic(node, x);
      break;
    case 0x1D:
      sendDiagnostic(node, x);
      break;
    default:
      x.check(kIllegalRequest, 0x20, 0);  // invalid command operation code
  }
  err = 0;
  return 0;
}

}  // namespace

std::vector<SesNode> sesNodes(Machine& machine, const Presentation& shown) {
  std::set<unsigned> used;
  for (const auto& d : shown.devices)
    if (::major(d.device) == kSgMajor) used.insert(::minor(d.device));
  std::vector<SesNode> out;
  // Runs on across adapters and never goes back: if 0, 1 and 3 are taken, the first three
  // enclosures get 2, 4 and 5.
  unsigned next = 0;
  for (size_t i = 0; i < machine.adapterCount(); ++i) {
    Adapter& a = machine.adapter(i);
    // The descriptions are copied out inside the firmware call, and the nodes are built from the
    // copies afterwards.
    const auto infos = a.withFirmware([&](FirmwareState&) {
      std::vector<Enclosure_Info> v;
      for (uint16_t id : enclosureIds(a)) v.push_back(enclosureInfo(a, id));
      return v;
    });
    for (const Enclosure_Info& e : infos) {
      while (used.count(next)) ++next;
      SesNode n;
      n.sgIndex = next++;
      n.path = "/dev/sg" + std::to_string(n.sgIndex);
      n.device = makedev(kSgMajor, n.sgIndex);
      n.adapter = &a;
      n.enclosure = e.Link.Self.DevID;
      auto text = [](const QX_U8* field, size_t size) {
        std::string s(reinterpret_cast<const char*>(field), size);
        // The fields need not end in a NUL, so the string is built from the full width and then
        // cut at the first NUL, if there is one.
        s = s.substr(0, s.find('\0'));
        // For a field of blanks find_last_not_of() gives npos, and npos + 1 wraps to 0, so the
        // whole text is erased.
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
      };
      n.vendor = text(e.VendorID, 8);
      n.model = text(e.ProductID, 16);
      n.revision = text(e.RevisionLevel, 4);
      // Vendor and model are replaced together, even if just one matched, while the revision
      // stays.
      if (scannerKeeps(n.vendor, n.model)) {
        n.vendor = "QXSIM";
        n.model = "SES ENCLOSURE";
      }
      out.push_back(std::move(n));
    }
  }
  return out;
}

void presentSesNodes(const std::vector<SesNode>& nodes, Presentation& p) {
  for (const SesNode& n : nodes) {
    // Uses the same index as the node's path and minor number, so the sysfs entry and the device
    // node belong together.
    const std::string dir = "/sys/class/scsi_generic/sg" + std::to_string(n.sgIndex);
    p.directories.push_back(dir);
    p.files.push_back({dir + "/device/type", std::to_string(kPeripheralSes) + "\n"});
    p.files.push_back({dir + "/device/vendor", n.vendor + "\n"});
    p.files.push_back({dir + "/device/model", n.model + "\n"});
    p.devices.push_back({n.path, n.device});
  }
}

int serveSesIoctl(const SesNode& node, unsigned long request, void* arg, int& err) {
  err = 0;
  switch (request) {
    case SG_IO:
      return sgIo(node, *static_cast<sg_io_hdr_t*>(arg), err);
    case SG_GET_VERSION_NUM: {
      const int version = kSgVersion;
      std::memcpy(arg, &version, sizeof version);
      return 0;
    }
    case SG_EMULATED_HOST: {
      // Zero tells the caller that this is a real SCSI host and not an emulated one.
      const int no = 0;
      std::memcpy(arg, &no, sizeof no);
      return 0;
    }
    default:
      err = ENOTTY;
      return -1;
  }
}

}  // namespace qxsim::tools

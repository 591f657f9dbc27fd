// sysfs identification of SCSI generic nodes: get_value and the two node
// filters of discovery.
//
// Input: a count byte n (0-10 nodes), a u16 of flags (bit i: node i has no
// vendor file, bit i+5 no model file, for the first five), then for each
// node its vendor and its model text (u16 length + bytes). A directory
// "host0" without "sg" in its name holds the last texts too.
// Checks: get_value gives the file's first line, without its line feed and
// cut to 255 characters, and fails only for a missing or empty file; the
// virtual-device and ATAPI filters keep exactly the nodes the rules name,
// in directory order, the ATAPI filter at most eight.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "link/scanner/linux/scanner.h"
#include "support/fuzz_support.h"
#include "util/util.h"

namespace {

using qxtest::fuzz::platform;

constexpr const char* kDir = "/sys/class/scsi_generic";
constexpr size_t kValueLength = 256;

struct Node {
  std::string name;
  bool hasVendor, hasModel;
  std::string vendor, model;
};

// What reading the first line of @content into @max bytes should give;
// false when nothing can be read.
bool firstLine(bool exists, const std::string& content, std::string& line, size_t max = kValueLength) {
  line.clear();
  if (!exists || content.empty()) return false;
  size_t n = std::min(content.size(), max - 1);
  size_t nl = content.find('\n');
  if (nl != std::string::npos && nl < n) n = nl + 1;
  line = content.substr(0, n);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qxtest::fuzz::Reader in(data, size);
  const unsigned count = in.u8() % 11;
  const unsigned missing = in.u16();
  std::vector<Node> nodes;
  for (unsigned i = 0; i < count; ++i) {
    Node n{"sg" + std::to_string(i), !(missing & (1u << i)), !(missing & (1u << (i + 5))), "", ""};
    if (i >= 5) n.hasVendor = n.hasModel = true;
    n.vendor = in.text();
    n.model = in.text();
    nodes.push_back(n);
  }
  const std::string other = in.rest();

  std::error_code ec;
  std::filesystem::remove_all(platform().realPath(kDir), ec);
  platform().makeDirectories(kDir);
  for (const auto& n : nodes) {
    std::string dir = std::string(kDir) + "/" + n.name + "/device";
    platform().makeDirectories(dir);
    if (n.hasVendor) platform().writeFile(dir + "/vendor", n.vendor);
    if (n.hasModel) platform().writeFile(dir + "/model", n.model);
  }
  platform().writeFile(std::string(kDir) + "/host0/device/vendor", "Vorlinx");
  platform().writeFile(std::string(kDir) + "/host0/device/model", other);

  // get_value against the rule, with the size discovery uses and small ones.
  for (const auto& n : nodes) {
    std::string dir = std::string(kDir) + "/" + n.name + "/device";
    for (const auto& [base, exists, content] :
         {std::tuple{"vendor", n.hasVendor, n.vendor}, std::tuple{"model", n.hasModel, n.model}}) {
      for (size_t max : {kValueLength, size_t{2}, size_t{17}}) {
        std::string want, got = "stale";
        bool ok = firstLine(exists, content, want, max);
        QX_FUZZ_CHECK(qx::get_value(dir, base, got, max) == (ok ? 0 : 1));
        QX_FUZZ_CHECK(got == want);
      }
    }
  }

  // The filters, in the directory order the platform reports.
  std::vector<std::string> order;
  platform().listDirectory(kDir, order);
  std::vector<std::string> wantVirtual, wantAtapi;
  for (const auto& name : order) {
    if (name.find("sg") == std::string::npos) continue;
    const Node* node = nullptr;
    for (const auto& n : nodes)
      if (n.name == name) node = &n;
    QX_FUZZ_CHECK(node != nullptr);
    std::string vendor, model;
    bool hasVendor = firstLine(node->hasVendor, node->vendor, vendor);
    bool hasModel = firstLine(node->hasModel, node->model, model);
    if (hasModel && contains(model, "Virtual Device")) wantVirtual.push_back(name);
    if (hasVendor && hasModel && wantAtapi.size() < 8 &&
        (contains(vendor, "Vorlinx") || contains(model, "Cmdport") || contains(model, "7730-4e2c") ||
         contains(model, "K5xx Config") || contains(model, "K7xx Config") ||
         contains(model, "TB40xx Config")))
      wantAtapi.push_back(name);
  }
  QX_FUZZ_CHECK(qx::getVirtualSCSIDevice_V2() == wantVirtual);
  QX_FUZZ_CHECK(qx::getPeltoDevice_V2() == wantAtapi);
  return 0;
}

// qxcli spare usage: the size of the spares in use and the free spares.
#include <qxapi/event.h>
#include <qxapi/status.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "command.h"

namespace qxcli {
namespace spare_commands {
namespace {

constexpr unsigned kGrowths = 3;

uint64_t gibOf(const QX_U64& v) { return static_cast<uint64_t>(v.high) << 32 | v.low; }

// The adapter's spare list, with room for every disk it may have; grown when the library finds it too small.
std::vector<QX_U8> spareList(QX_U8 id) {
  const Adapter_Info info = infoOf(id);
  size_t entries = info.MaxHD_Ext > info.MaxHD ? info.MaxHD_Ext : info.MaxHD;
  if (entries < 16) entries = 16;
  for (unsigned attempt = 0;; ++attempt) {
    std::vector<QX_U8> list(16 + 16 * entries, 0);
    const QX_U32 size = static_cast<QX_U32>(list.size());
    std::memcpy(list.data(), &size, sizeof size);
    const QX_U8 status = QX_Spare_GetCurrentInfo(id, reinterpret_cast<PCurrent_Spare_List>(list.data()));
    if (status == QX_STATUS_NO_MEMORY && attempt < kGrowths && entries < 0x10000) {
      entries *= 4;
      continue;
    }
    check(status, fmt::format("reading the spare usage of adapter {}", id));
    return list;
  }
}

// The library's text of the same usage, as an application shows it with a spare event.
std::string usageText(QX_U8 id) {
  DriverEvent e;
  std::memset(&e, 0, sizeof e);
  e.SequenceNo = 0;
  Additional_EventManagement_add(id, &e);
  std::vector<char> msg(1024, 0);
  for (unsigned attempt = 0;; ++attempt) {
    const QX_U32 length =
        Additional_EventManagement_pickupMsgN(id, 0, msg.data(), static_cast<QX_U32>(msg.size()));
    if (length < msg.size() || attempt == kGrowths)
      return std::string(msg.data(), strnlen(msg.data(), msg.size()));
    // Cut: take it again with room for the whole text.
    msg.assign(length + 1, 0);
    Additional_EventManagement_add(id, &e);
  }
}

Row usageRow(QX_U8 id) {
  const std::vector<QX_U8> list = spareList(id);
  Current_Spare_List head;
  std::memcpy(&head, list.data(), sizeof head);
  const size_t room = (list.size() - 16) / 16;
  const size_t count = head.spare_count < room ? head.spare_count : room;
  Block free{"free_spares", "Free spares", Layout::Columns, {}, "No free spares."};
  for (size_t i = 0; i < count; ++i) {
    Current_Spare_Info s;
    std::memcpy(&s, list.data() + 16 + 16 * i, sizeof s);
    free.rows.push_back({"",
                         {number("disk", "Disk", s.free_spare_id),
                          number("size_gib", "Size", gibOf(s.free_spare_size), "GiB")}});
  }
  Row row{
      fmt::format("Adapter {}", id),
      {adapterField(id), number("used_spare_gib", "Spare size in use", gibOf(head.total_spare_size), "GiB"),
       number("free_spare_count", "Free spares", static_cast<int64_t>(count)),
       text("message", "Message", usageText(id))}};
  row.children.push_back(std::move(free));
  return row;
}

Document usage(const Args& args) {
  std::vector<Row> rows;
  for (QX_U8 id : args.adapters()) rows.push_back(usageRow(id));
  return Document().records("spare_usage", std::move(rows), "No adapters.");
}

}  // namespace
}  // namespace spare_commands

std::vector<CommandEntry> spareCommands() {
  using namespace spare_commands;
  return {{{"spare", "usage"},
           "Show the size of the spares in use and the free spares",
           {{"ID", "Adapter ID, or all (the default without --adapter)", Value::Adapters}},
           usage}};
}

}  // namespace qxcli

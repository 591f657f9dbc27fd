// soak - many management processes at once on one machine, some killed at
// random: WORKERS processes each initialise the library once and then, until
// the time is up, list disks and VDs, read events, change the adapter's
// host-kept rebuild rate and create and delete small mirrors over disks they
// all share (so the OS check walks blocks and VDs that others delete
// meanwhile). Every SPACING seconds on average one of them is killed with
// SIGKILL, wherever it is (holding a lock, writing the settings file), and a
// new one takes its place.
//
// Fails (exit 1, each fault named) when a process crashes or exits on its
// own, when a call takes longer than one lock bound, when a creation fails
// with a status other than "no room" or a deletion or a read fails at all,
// or when the storage (every VD's blocks are its own, no block names a VD
// that is gone) or the settings file (sections and key lines only, each
// key once per section) does not hold together afterwards. Paces itself
// with sleeps, so its cost is the library's and the emulator's work.
//   soak SECONDS [WORKERS] [SPACING]     (defaults: 16 workers, 2 seconds)
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <qxapi/qxapi.h>

#include "function/SystemDisk/systemDisk.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace soak {
namespace {

constexpr double kLockBoundSeconds = 5.0;
constexpr QX_U8 kAdapter = 0;
constexpr QX_U16 kDisks = 8;
constexpr size_t kMostOwnVds = 2;
constexpr QX_U8 kNoRoom = 7;
constexpr QX_U16 kPageRecords = 32;

// What every worker reports, in memory shared by the whole run.
struct Counts {
  std::atomic<unsigned> calls, creates, createdNoRoom, deletes, reads, settings;
  std::atomic<unsigned> faults;
  std::atomic<unsigned long long> slowestMicros;
};
struct Shared {
  std::atomic<int> stop;
  Counts counts;
};
Shared* shared = nullptr;

double now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleepSeconds(double s) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - ts.tv_sec) * 1e9);
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void fault(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fault(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "FAULT [%d]: %s\n", static_cast<int>(getpid()), text);
  if (shared) ++shared->counts.faults;
}

// Times one library call; a call longer than one lock bound is a fault.
template <typename F>
QX_U8 timed(const char* what, F call) {
  const double start = now();
  const QX_U8 status = call();
  const double took = now() - start;
  ++shared->counts.calls;
  const auto micros = static_cast<unsigned long long>(took * 1e6);
  unsigned long long seen = shared->counts.slowestMicros.load();
  while (micros > seen && !shared->counts.slowestMicros.compare_exchange_weak(seen, micros)) {
  }
  if (took > kLockBoundSeconds) fault("%s took %.2f s, longer than one lock bound", what, took);
  return status;
}

// A whole list, walked as the library's own helpers walk it.
template <typename Record>
QX_U8 listAll(QX_U8 (*list)(QX_U8, PInfo_Request), std::vector<Record>& out) {
  out.clear();
  return qx::inter_WalkList<Record>(
      kPageRecords, [&](PInfo_Request req) { return list(kAdapter, req); },
      [&](const Record& r) {
        out.push_back(r);
        return true;
      });
}

std::string nameOf(const LD_Info& v) {
  return std::string(reinterpret_cast<const char*>(v.Name),
                     strnlen(reinterpret_cast<const char*>(v.Name), 16));
}

// The VDs of worker @slot (named "S<slot>-...").
std::vector<QX_U16> ownVds(int slot, QX_U8& status) {
  std::vector<LD_Info> vds;
  status = timed("listing the VDs", [&] { return listAll<LD_Info>(QX_LD_GetInfo, vds); });
  std::vector<QX_U16> own;
  const std::string prefix = "S" + std::to_string(slot) + "-";
  for (const LD_Info& v : vds)
    if (nameOf(v).rfind(prefix, 0) == 0) own.push_back(v.ID);
  return own;
}

int worker(int slot, unsigned seed) {
  std::mt19937 random(seed);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  QX_API_Initialize();
  if (QX_Adapter_GetCount() < 1) {
    fault("worker %d found no adapter", slot);
    return 1;
  }
  unsigned made = 0;
  QX_U8 status = 0;
  // What an earlier worker of this slot left when it was killed is this one's to delete.
  for (QX_U16 id : ownVds(slot, status))
    timed("deleting a VD left behind", [&] { return QX_LD_Delete(kAdapter, id, 0); });
  while (!shared->stop.load()) {
    const int pick = static_cast<int>(random() % 100);
    if (pick < 30) {
      std::vector<QX_U16> own = ownVds(slot, status);
      if (status != QX_STATUS_SUCCESS) fault("listing the VDs: status %u", status);
      if (own.size() < kMostOwnVds) {
        Create_LD_Param p;
        std::memset(&p, 0, sizeof p);
        p.RaidMode = 0x01;
        p.HDCount = 2;
        p.StripeBlockSize = 64;
        p.CachePolicy = 0x01;
        const QX_U16 first = static_cast<QX_U16>(random() % kDisks);
        const QX_U16 second = static_cast<QX_U16>((first + 1 + random() % (kDisks - 1)) % kDisks);
        std::memcpy(&p.HDIDs[0], &first, sizeof first);
        std::memcpy(&p.HDIDs[1], &second, sizeof second);
        const std::string name = "S" + std::to_string(slot) + "-" + std::to_string(made++);
        std::memcpy(p.Name, name.data(), std::min<size_t>(name.size(), sizeof p.Name - 1));
        const QX_U64 size{100, 0};  // MiB, the smallest size the library takes
        std::memcpy(&p.Size, &size, sizeof size);
        p.ReservedForApp = 1;
        status = timed("creating a VD", [&] { return QX_LD_Create(kAdapter, &p); });
        ++shared->counts.creates;
        if (status == kNoRoom)
          ++shared->counts.createdNoRoom;
        else if (status != QX_STATUS_SUCCESS)
          fault("creating a mirror over disks %u and %u: status %u it did not earn", first, second, status);
      } else {
        const QX_U16 id = own[random() % own.size()];
        status = timed("deleting a VD", [&] { return QX_LD_Delete(kAdapter, id, 0); });
        ++shared->counts.deletes;
        if (status != QX_STATUS_SUCCESS) fault("deleting its own VD %u: status %u", id, status);
      }
    } else if (pick < 85) {
      std::vector<HD_Info> disks;
      std::vector<LD_Info> vds;
      QX_U8 got = 0;
      Event events[16];
      if (chance(40))
        status = timed("listing the disks", [&] { return listAll<HD_Info>(QX_PD_GetHDInfo, disks); });
      else if (chance(60))
        status = timed("listing the VDs", [&] { return listAll<LD_Info>(QX_LD_GetInfo, vds); });
      else
        status = timed("reading events", [&] { return QX_EVT_GetEvent(kAdapter, 16, &got, events); });
      ++shared->counts.reads;
      if (status != QX_STATUS_SUCCESS) fault("a read failed: status %u", status);
    } else {
      Adapter_Config_V2 config;
      QX_U8 count = 0;
      status =
          timed("reading the configuration", [&] { return QX_Adapter_GetConfig(kAdapter, &count, &config); });
      if (status == QX_STATUS_SUCCESS) {
        config.RebuildRate = static_cast<QX_U8>(1 + random() % 99);
        status = timed("changing the configuration", [&] { return QX_Adapter_SetConfig(kAdapter, &config); });
      }
      ++shared->counts.settings;
      if (status != QX_STATUS_SUCCESS) fault("changing the rebuild rate: status %u", status);
    }
    sleepSeconds(0.08 + (random() % 120) / 1000.0);
  }
  QX_API_Finalize();
  return 0;
}

pid_t spawn(int slot, unsigned seed) {
  const pid_t pid = fork();
  if (pid == 0) _exit(worker(slot, seed));
  return pid;
}

// The storage holds together: every VD's blocks are listed as its own, no block names a VD that is gone.
void checkStorage() {
  std::vector<LD_Info> vds;
  std::vector<BLOCK_INFO> blocks;
  if (listAll<LD_Info>(QX_LD_GetInfo, vds) != QX_STATUS_SUCCESS ||
      listAll<BLOCK_INFO>(QX_BLK_GetInfo, blocks) != QX_STATUS_SUCCESS) {
    fault("the storage cannot be listed afterwards");
    return;
  }
  std::map<QX_U16, QX_U16> owner;
  for (const BLOCK_INFO& b : blocks) owner[b.ID] = b.LDID;
  std::set<QX_U16> ids;
  for (const LD_Info& v : vds) {
    ids.insert(v.ID);
    for (unsigned i = 0; i < v.HDCount && i < QX_LD_MAX_BLOCKS; ++i) {
      QX_U16 b;
      std::memcpy(&b, reinterpret_cast<const QX_U8*>(&v) + offsetof(LD_Info, BlockIDs) + 2 * i, sizeof b);
      auto o = owner.find(b);
      if (o == owner.end() || o->second != v.ID) fault("VD %u names block %u, which is not its own", v.ID, b);
    }
  }
  for (const BLOCK_INFO& b : blocks)
    if (b.LDID != 0xFF && b.LDID != 0xFFFF && !ids.count(b.LDID))
      fault("block %u names VD %u, which is gone", b.ID, b.LDID);
  for (const LD_Info& v : vds)
    if (QX_LD_Delete(kAdapter, v.ID, 0) != QX_STATUS_SUCCESS)
      fault("VD %u cannot be deleted afterwards", v.ID);
}

// The settings file holds together: headers and key lines only, each key once per section.
void checkSettings() {
  std::ifstream in("/etc/vorlinx/cli/qxcli.ini");
  if (!in) {
    fault("no settings file afterwards");
    return;
  }
  std::string line, section;
  std::map<std::string, std::set<std::string>> keys;
  unsigned lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty()) continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos || keys.count(line.substr(1, close - 1)))
        fault("settings line %u: a header that is broken or repeated: %s", lineNo, line.c_str());
      section = line.substr(1, close - 1);
      keys[section];
      continue;
    }
    const size_t eq = line.find('=');
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    const bool number = !value.empty() && value.find_first_not_of(" 0123456789") == std::string::npos &&
                        value.find_first_of("0123456789") != std::string::npos;
    if (section.empty() || eq == std::string::npos || !number ||
        !keys[section].insert(line.substr(0, eq)).second)
      fault("settings line %u does not hold together: %s", lineNo, line.c_str());
  }
  if (!keys.count("CONTROLL-0")) fault("the settings file lost [CONTROLL-0]");
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  using namespace soak;
  if (argc < 2) {
    std::fprintf(stderr, "usage: soak SECONDS [WORKERS] [SPACING]\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const int workers = argc > 2 ? std::atoi(argv[2]) : 16;
  const double spacing = argc > 3 ? std::atof(argv[3]) : 2.0;
  void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 2;
  shared = new (page) Shared{};
  std::mt19937 random(static_cast<unsigned>(getpid()));
  std::map<pid_t, int> slots;
  for (int s = 0; s < workers; ++s) slots[spawn(s, random())] = s;
  unsigned kills = 0;
  const double end = now() + seconds;
  double nextKill = now() + spacing * (0.5 + (random() % 1000) / 1000.0);
  auto reap = [&](bool block) {
    int st = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &st, block ? 0 : WNOHANG)) > 0) {
      const auto s = slots.find(pid);
      if (s == slots.end()) continue;
      const int slot = s->second;
      slots.erase(s);
      if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) continue;  // ours: respawned by the killer
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || !shared->stop.load())
        fault("worker %d ended by itself (%s %d)", slot, WIFSIGNALED(st) ? "signal" : "exit",
              WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st));
      if (!shared->stop.load()) slots[spawn(slot, random())] = slot;
      if (block && slots.empty()) return;
    }
  };
  while (now() < end) {
    sleepSeconds(0.05);
    reap(false);
    if (now() < nextKill || slots.empty()) continue;
    auto victim = slots.begin();
    std::advance(victim, random() % slots.size());
    const pid_t pid = victim->first;
    const int slot = victim->second;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    slots.erase(victim);
    ++kills;
    slots[spawn(slot, random())] = slot;
    nextKill = now() + spacing * (0.5 + (random() % 1000) / 1000.0);
  }
  shared->stop = 1;
  reap(true);
  QX_API_Initialize();
  checkStorage();
  checkSettings();
  QX_API_Finalize();
  const Counts& c = shared->counts;
  std::printf(
      "soak: %.0f s, %d workers, %u killed; %u calls (slowest %.1f ms): %u creations (%u without room), %u "
      "deletions, %u reads, %u setting changes; %u faults\n",
      seconds, workers, kills, c.calls.load(), c.slowestMicros.load() / 1000.0, c.creates.load(),
      c.createdNoRoom.load(), c.deletes.load(), c.reads.load(), c.settings.load(), c.faults.load());
  return c.faults.load() == 0 ? 0 : 1;
}

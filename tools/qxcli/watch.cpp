/*
 * Turns repeated polls into progress updates and one final verdict. Each look splits the objects
 * into running ones, whose first and latest looks are kept by object name in a map, and ended
 * ones, which judge turns into Ended records with the help of that memory. A pause, the time limit
 * or a signal leaves the loop by an Error; otherwise it runs until nothing is active. Only then
 * are the ends combined, into an Error if one of them has a reason in why, else into the resulting
 * Document. Clock, waits, signals and output go through vdHooks().
 */
#include "watch.h"

#include <cmath>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "signals.h"
#include "vd_watch.h"

namespace qxcli {
namespace {

// firstAt and firstPercent are the base of the time estimate and start over when the activity code
// changes. last is renewed at each running look and gives judge the word for an activity that has
// ended.
struct Seen {
  double firstAt = 0;
  uint32_t firstPercent = 0;
  uint32_t activity = 0;
  Look last;
};

// What the watch saw of one object at its end.
struct Ended {
  Look look;
  std::string end;  // "completed", "aborted", "failed"
  std::string why;  // for a failed end: what tells it
};

std::string timeLeft(std::optional<double> seconds) {
  if (!seconds) return "-";
  // Adding 0.5 rounds to the nearest second, as the cast truncates: 59.6 gives "1m00s". From an
  // hour on the seconds are dropped: 3725 gives "1h02m".
  const auto s = static_cast<unsigned long long>(*seconds + 0.5);
  return s >= 3600 ? fmt::format("{}h{:02}m", s / 3600, s / 60 % 60)
                   : fmt::format("{}m{:02}s", s / 60, s % 60);
}

// "the rebuild of VD 1"
std::string activityOf(const Look& l, const std::string& word) {
  return word.empty() || word == "none" ? fmt::format("the activity of {}", l.object)
                                        : fmt::format("the {} of {}", word, l.object);
}

// The end of an activity that runs no more, from its end state and its object's final state.
Ended judge(const Look& now, const Seen* seen) {
  Ended e{now, "completed", {}};
  // A record may name no activity once it has ended, so the word from the last running look is
  // preferred and also stored for the result rows.
  const std::string word = seen ? seen->last.activityWord : now.activityWord;
  e.look.activityWord = word;
  if (!now.present) {
    e.end = "failed";
    e.why = fmt::format("{} is gone", now.object);
    return e;
  }
  uint32_t state = now.state;
  // An adapter that clears the state with the activity leaves the last one seen to tell.
  if (state != kStateAborted && state != kStateFailed && state != kStateCompleted && seen)
    if (seen->last.state == kStateAborted || seen->last.state == kStateFailed) state = seen->last.state;
  // The end state decides first, then the object's own condition, as in "the rebuild of VD 1
  // ended, but VD 1 is offline". If neither tells of trouble, why stays empty, which the caller
  // takes as success.
  if (state == kStateAborted) {
    e.end = "aborted";
    e.why = fmt::format("{} was aborted", activityOf(now, word));
  } else if (state == kStateFailed) {
    e.end = "failed";
    e.why = fmt::format("{} failed", activityOf(now, word));
  } else if (!now.failed.empty()) {
    e.end = "failed";
    e.why = fmt::format("{} ended, but {}", activityOf(now, word), now.failed);
  }
  return e;
}

nlohmann::ordered_json stateJson(uint32_t value, const std::string& name) {
  return {{"value", value}, {"name", name}};
}

}  // namespace

Document watchActivities(const Args& args, const Poll& poll, bool named) {
  VdHooks& h = vdHooks();
  std::ostream& out = h.out ? *h.out : std::cout;
  const std::string command = fmt::format("{}", fmt::join(args.command().path, " "));
  // JSON output is never redrawn, as control codes would break its one object per line.
  const bool redraw = !h.json && h.redraws();
  const double interval = static_cast<double>(args.number("--interval"));
  const bool timed = args.has("--timeout");
  const uint64_t timeout = timed ? args.number("--timeout") : 0;
  const double started = h.clock();
  std::map<std::string, Seen> seen;
  std::vector<Ended> ended;
  bool drawn = false;
  // A redrawn line leaves the cursor at its end, so a newline is due before other text. Clearing
  // drawn makes a second call harmless.
  auto endLine = [&] {
    if (redraw && drawn) out << '\n';
    drawn = false;
  };
  for (bool first = true;; first = false) {
    if (!first) h.sleep(interval);
    // Tested after the wait and before the poll, so a signal during the wait causes no further
    // read.
    if (h.interrupted()) {
      endLine();
      const int signal = DeferredSignals::pending();
      // Signal 2 (SIGINT) stands in when none is pending though the hook reports one, giving 130;
      // SIGTERM gives 143.
      Failure f = failure(static_cast<ExitCode>(128 + (signal ? signal : 2)), Source::Tool,
                          "stopped following: the activity goes on");
      throw Error(std::move(f));
    }
    const double now = h.clock();
    std::vector<const Look*> running;
    // running holds pointers into this vector, so it must stay unchanged until the look is done.
    const std::vector<Look> looks = poll();
    for (const Look& l : looks) {
      auto s = seen.find(l.object);
      // Aborted and failed end an activity even while its code is still set; completed does so
      // only once the code is 0.
      const bool ends = !l.present || l.activity == 0 || l.state == kStateAborted || l.state == kStateFailed;
      if (ends) {
        // Judged when the watch saw it run, or when the command started it.
        if (s != seen.end() || (first && named)) {
          Ended e = judge(l, s != seen.end() ? &s->second : nullptr);
          // A named object with nothing running, no completed state and no reason had no activity
          // to judge, so it must not be called completed.
          if (s == seen.end() && l.state != kStateCompleted && e.why.empty()) e.end = "none";
          ended.push_back(std::move(e));
        }
        // Forgotten once judged, so that later idle looks do not report the same end again.
        if (s != seen.end()) seen.erase(s);
        continue;
      }
      if (s == seen.end() || s->second.activity != l.activity)
        s = seen.insert_or_assign(l.object, Seen{now, l.percent.value_or(0), l.activity, l}).first;
      s->second.last = l;
      running.push_back(&l);
    }
    for (const Look* l : running) {
      const Seen& v = seen.at(l->object);
      std::optional<double> left;
      const double elapsed = now - v.firstAt;
      const uint32_t percent = l->percent.value_or(0);
      // Progress since the first look is extrapolated: from 20 % to 30 % in 60 s leaves 60 / 10 *
      // 70 = 420 s. Requiring percent above firstPercent rules out division by zero and unsigned
      // wrap-around.
      if (l->percent && percent > v.firstPercent && percent < 100 && elapsed > 0)
        left = elapsed / (percent - v.firstPercent) * (100.0 - percent);
      if (h.json) {
        nlohmann::ordered_json update = l->ids;
        update["activity"] = stateJson(l->activity, l->activityWord);
        update["state"] = stateJson(l->state, l->stateWord);
        update["progress_percent"] =
            l->percent ? nlohmann::ordered_json(*l->percent) : nlohmann::ordered_json();
        update["seconds_left"] =
            left ? nlohmann::ordered_json(std::llround(*left)) : nlohmann::ordered_json();
        out << streamLine(command, "update", update);
      } else {
        const std::string progress =
            l->percent ? fmt::format(", {} %, {} left", *l->percent, timeLeft(left)) : std::string();
        // The carriage return and the erase code clear the old line, so a shorter text leaves no
        // remains.
        out << (redraw ? "\r\x1b[K" : "")
            << fmt::format("{}: {} {}{}", l->object, l->activityWord, l->stateWord, progress)
            << (redraw ? "" : "\n");
        drawn = true;
      }
      // A redrawn line has no newline to push it out, and a reader of a pipe should get each
      // update at once.
      out.flush();
    }
    // A pause by a user holds until a resume: the watch says which command that is.
    for (const Look* l : running)
      if (l->state == kStatePaused) {
        endLine();
        throw Error(failure(ExitCode::WatchEnded, Source::Adapter,
                            fmt::format("{} is paused{}; it waits for: {}", activityOf(*l, l->activityWord),
                                        l->percent ? fmt::format(" at {} %", *l->percent) : "", l->resume)));
      }
    // Comes before the time limit, so an activity that ends in the same look counts as ended, not
    // as timed out.
    if (running.empty()) break;
    // Tested once a look: with a 5 s interval and a 12 s limit the watch stops at about 15 s. Even
    // a limit of 0 allows one look.
    if (timed && now - started >= static_cast<double>(timeout)) {
      endLine();
      std::vector<std::string> going;
      for (const Look* l : running)
        going.push_back(l->percent ? fmt::format("{} ({} %)", activityOf(*l, l->activityWord), *l->percent)
                                   : activityOf(*l, l->activityWord));
      throw Error(
          failure(ExitCode::WatchEnded, Source::Tool,
                  fmt::format("stopped following after {} s: {} goes on", timeout, fmt::join(going, ", "))));
    }
  }
  endLine();
  std::vector<std::string> bad;
  for (const Ended& e : ended)
    if (!e.why.empty()) bad.push_back(e.why);
  // One bad end fails the whole watch, and the message gives the reasons of all bad ends but
  // leaves out those that completed.
  if (!bad.empty())
    throw Error(failure(ExitCode::ActivityFailed, Source::Adapter, fmt::format("{}", fmt::join(bad, "; "))));
  std::vector<Row> rows;
  std::vector<std::string> said;
  for (const Ended& e : ended) {
    Row row{"", {}};
    for (auto i = e.look.ids.begin(); i != e.look.ids.end(); ++i)
      row.fields.push_back({i.key(), i.key(), i.value(), i.value().dump()});
    row.fields.push_back(text("activity", "Activity", e.look.activityWord));
    row.fields.push_back(text("end", "End", e.end));
    rows.push_back(std::move(row));
    said.push_back(e.end == "none" ? fmt::format("no activity runs on {}", e.look.object)
                                   : fmt::format("{} {}", activityOf(e.look, e.look.activityWord), e.end));
  }
  const std::string summary = said.empty() ? "no activity runs" : fmt::format("{}", fmt::join(said, "; "));
  Row row{"", {text("watch", "Watch", summary)}};
  row.fields.back().text = summary;
  Document d;
  d.record("watch", std::move(row));
  // The ends become a table beneath the single "watch" row, which record() must have added just
  // before.
  if (!rows.empty())
    d.blocks.back().rows.front().children.push_back({"ended", "", Layout::Columns, std::move(rows), ""});
  return d;
}

}  // namespace qxcli

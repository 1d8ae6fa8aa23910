/*
 * Judges the health of one server in two steps. healthInputOf reduces a snapshot to a flat
 * HealthInput, with the from... helpers each filling their own part, and evaluateHealth compares
 * those values with the limits without reading the snapshot or a clock itself. healthBefore then
 * ranks the finished entries. HealthInput borrows its names and error text as string views, so the
 * snapshot must stay alive and unchanged until evaluateHealth has built its own strings from them.
 */
#include "web/api/health_rules.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "model/server_data.hpp"

namespace skerry::web {

namespace {

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// An LSN text "X/Y" as one number; nothing when it is not one.
std::optional<uint64_t> lsnValue(std::string_view text) {
  // The halves on both sides of the slash are hexadecimal: "1/A0" gives hi 1 and lo 160, together
  // 4294967456. As single numbers, two positions compare with a plain >.
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  uint64_t hi = 0;
  uint64_t lo = 0;
  const auto a = std::from_chars(text.data(), text.data() + slash, hi, 16);
  const auto b = std::from_chars(text.data() + slash + 1, text.data() + text.size(), lo, 16);
  // Both end pointers must reach the end of their half, because from_chars stops quietly at the
  // first character that is not a hex digit. An empty half fails through ec.
  if (a.ec != std::errc{} || a.ptr != text.data() + slash || b.ec != std::errc{} ||
      b.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return (hi << 32) | lo;
}

// Divides by 1024 until the value is below it or the units run out: 1023 stays "1023 B", 1536
// becomes "1.5 KiB".
std::string bytesText(int64_t bytes) {
  constexpr std::string_view units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", v, units[u]);
}

// Requires d.Standby to be set, which healthInputOf checks before the call.
void fromStandby(HealthInput& in, const model::serverData& d) {
  const auto& s = *d.Standby;
  const auto received = lsnValue(s.ReceivedLSN);
  const auto replayed = lsnValue(s.ReplayedLSN);
  // Behind only while replay has not reached what was received; a standby
  // that is caught up and idle has an old last transaction but no delay.
  if (received && replayed && *received > *replayed && s.LastTxnSeconds) {
    // Measured up to the fetch, not up to now, so the delay does not grow merely because the
    // snapshot ages. A transaction time later than the fetch counts as 0.
    in.replayDelay = std::max(0.0, unixSeconds(d.FetchedAt) - *s.LastTxnSeconds);
  }
}

// An entry may carry a sender, a slot or both. Only the sender with the largest replay lag is
// kept, the first one on a tie, while every inactive slot is collected.
void fromSenders(HealthInput& in, const model::serverData& d) {
  if (!d.WSRS) return;
  for (const auto& e : *d.WSRS) {
    if (e.WS && e.WS->ReplayLagSeconds &&
        (!in.standbyLag || *e.WS->ReplayLagSeconds > *in.standbyLag)) {
      in.standbyLag = e.WS->ReplayLagSeconds;
      // The slot's name is preferred; the client's name stands in for a sender without a slot.
      in.laggingStandby = e.RS ? std::string_view(e.RS->Name) : std::string_view(e.WS->Client);
    }
    if (e.RS && !e.RS->Active) {
      in.inactiveSlots.push_back(
          {e.RS->Name, e.RS->InactiveSinceSeconds.value_or(0), e.RS->RetainedBytes});
    }
  }
}

void fromBackends(HealthInput& in, const model::serverData& d) {
  if (d.BlockedBEs) {
    in.blocked = static_cast<int64_t>(d.BlockedBEs->size());
    for (const auto& b : *d.BlockedBEs) {
      // With >= even a wait of 0 seconds records its pid, since longestBlocked starts at 0. On a
      // tie the later backend wins.
      if (b.SinceSeconds >= in.longestBlocked) {
        in.longestBlocked = b.SinceSeconds;
        in.longestBlockedPid = b.PID;
      }
    }
  }
  if (d.IdlingInTxBEs) {
    for (const auto& b : *d.IdlingInTxBEs) {
      if (!in.oldestIdleInTx || b.SinceSeconds > *in.oldestIdleInTx) {
        in.oldestIdleInTx = b.SinceSeconds;
        in.oldestIdleInTxPid = b.PID;
      }
    }
  }
  if (d.LongQueries && !d.LongQueries->empty()) {
    in.longQueries = static_cast<int64_t>(d.LongQueries->size());
    // The first entry is taken as the longest without comparing the others, so this relies on the
    // list being ordered by duration, longest first.
    in.longestQuery = d.LongQueries->front().DurationSeconds;
    in.longestQueryPid = d.LongQueries->front().PID;
  }
}

// The problem keeps kind as a view, so callers must pass text that outlives it; the calls here
// pass literals.
void add(ServerHealth& h, std::string_view kind, bool critical, std::string text, double value) {
  h.problems.push_back({kind, critical, std::move(text), value});
}

int criticalCount(const ServerHealth& h) {
  return static_cast<int>(std::ranges::count(h.problems, true, &HealthProblem::critical));
}

}  // namespace

std::string_view stateName(HealthState s) {
  // Indexed by the enum's value, so the names must stay in the order in which HealthState declares
  // its states.
  constexpr std::string_view names[] = {"down", "stale", "problems", "pending", "healthy"};
  return names[static_cast<size_t>(s)];
}

std::string ageText(double secs) {
  // Rounds down and lifts negative ages to 0: 59.9 gives "59s", -3 gives "0s" and 7500 gives "2h
  // 5m".
  const auto s = static_cast<int64_t>(std::max(0.0, std::floor(secs)));
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  return fmt::format("{}d {}h", s / 86400, (s % 86400) / 3600);
}

std::string connectCause(std::string_view error) {
  std::vector<std::string_view> lines;
  while (!error.empty()) {
    const size_t end = error.find('\n');
    std::string_view line = error.substr(0, end);
    error = end == std::string_view::npos ? std::string_view() : error.substr(end + 1);
    // Each host that libpq tried begins its own line with this prefix.
    if (line.starts_with("connection to server ")) {
      const size_t failed = line.find(" failed: ");
      // 9 is the length of " failed: ", so the line now starts at the cause itself.
      if (failed != std::string_view::npos) line.remove_prefix(failed + 9);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    // Lines left empty after trimming are dropped here, so they do not use up one of the two lines
    // returned.
    if (!line.empty()) lines.push_back(line);
  }
  std::string out;
  for (size_t i = 0; i < lines.size() && i < 2; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

HealthInput healthInputOf(const model::serverData* data, double now, double staleAfter) {
  HealthInput in;
  in.now = now;
  in.staleAfter = staleAfter;
  // collected is still false here, which evaluateHealth turns into the pending state.
  if (data == nullptr) return in;
  const auto& d = *data;
  in.collected = true;
  in.error = d.Error;
  in.fetchedAt = unixSeconds(d.FetchedAt);
  in.nextAt = unixSeconds(d.NextAt);
  in.downSince = unixSeconds(d.DownSince);
  // The times are filled in before this return because the down entry needs downSince. The
  // remaining inputs keep their "nothing known" values.
  if (!d.Error.empty()) return in;
  if (d.Standby) fromStandby(in, d);
  fromSenders(in, d);
  fromBackends(in, d);
  // The failures since the last success are a difference of two counts: 12 now and 9 at that
  // success give 3. A negative count at success leaves the input at 0.
  if (d.WALFailedAtSuccess >= 0) in.archiveFailures = d.WALFailedCount - d.WALFailedAtSuccess;
  // Each database's live age where the per-database statistics were read, else the
  // cluster's oldest ID as of the last checkpoint.
  if (d.Databases) {
    for (const auto& db : d.Databases->list) {
      if (db.frozenXidAge) in.wraparound.push_back({db.datname, *db.frozenXidAge});
    }
  } else if (d.XIDRangeCount >= 0) {
    in.wraparound.push_back({d.XIDOldestDB, d.XIDRangeCount});
  }
  if (d.Subscribers) {
    for (const auto& s : *d.Subscribers) {
      const double rose =
          s.ErrorsRoseAt.time_since_epoch().count() == 0 ? 0 : unixSeconds(s.ErrorsRoseAt);
      // A subscription counts as running when it has a received LSN.
      in.subscriptions.push_back(
          {s.Name, !s.ReceivedLSN.empty(), s.SyncErrors + s.ApplyErrors, rose});
    }
  }
  return in;
}

ServerHealth evaluateHealth(std::string_view name, const HealthInput& in,
                            const shell::healthConfig& limits) {
  ServerHealth h;
  h.name = std::string(name);
  h.longQueries = in.longQueries;
  if (!in.collected) return h;
  // A server that is down gets this one problem and no other rule is tried.
  if (!in.error.empty()) {
    h.state = HealthState::down;
    h.since = in.downSince;
    add(h, "down", true, connectCause(in.error), in.now - in.downSince);
    return h;
  }
  // With nextAt 1000 and staleAfter 40 the server turns stale after 1040. There is no return here:
  // the rules below still judge the old values, and their problems are listed beside this one.
  if (in.now > in.nextAt + in.staleAfter) {
    h.state = HealthState::stale;
    h.since = in.fetchedAt;
    add(h, "stale", true, fmt::format("no new data for {}", ageText(in.now - in.fetchedAt)),
        in.now - in.fetchedAt);
  }
  const double lagLimit = seconds(limits.ReplicationLag);
  // A lag equal to the limit is still accepted, unlike the limits below, which are reached at
  // equality. A standby that feeds other standbys can get both lag problems.
  if (in.replayDelay && *in.replayDelay > lagLimit) {
    add(h, "replication_lag", false,
        fmt::format("replay {} behind the primary", ageText(*in.replayDelay)), *in.replayDelay);
  }
  if (in.standbyLag && *in.standbyLag > lagLimit) {
    add(h, "replication_lag", false,
        fmt::format("standby {} replays {} behind", in.laggingStandby, ageText(*in.standbyLag)),
        *in.standbyLag);
  }
  if (in.blocked > 0 && in.longestBlocked >= seconds(limits.BlockedFor)) {
    add(h, "blocked", true,
        fmt::format("{} blocked {}, longest {} (pid {})", in.blocked,
                    in.blocked == 1 ? "backend" : "backends", ageText(in.longestBlocked),
                    in.longestBlockedPid),
        in.longestBlocked);
  }
  if (in.oldestIdleInTx && *in.oldestIdleInTx >= seconds(limits.IdleInTransaction)) {
    add(h, "idle_in_transaction", false,
        fmt::format("pid {} idle in transaction for {}", in.oldestIdleInTxPid,
                    ageText(*in.oldestIdleInTx)),
        *in.oldestIdleInTx);
  }
  // The test for more than 0 keeps a limit of 0 from reporting a server without long queries.
  if (in.longQueries > 0 && in.longQueries >= limits.LongQueries) {
    add(h, "long_queries", false,
        fmt::format("{} long-running {}, longest {} (pid {})", in.longQueries,
                    in.longQueries == 1 ? "query" : "queries", ageText(in.longestQuery),
                    in.longestQueryPid),
        static_cast<double>(in.longQueries));
  }
  if (in.archiveFailures > 0 && in.archiveFailures >= limits.ArchiveFailures) {
    add(h, "archiving", true,
        fmt::format("WAL archiving failing: {} {} since the last success", in.archiveFailures,
                    in.archiveFailures == 1 ? "failure" : "failures"),
        static_cast<double>(in.archiveFailures));
  }
  for (const auto& slot : in.inactiveSlots) {
    // A slot whose subscriber or standby reconnects now and then is inactive for moments.
    if (slot.inactiveSeconds > 0 && slot.inactiveSeconds < seconds(limits.InactiveSlotFor))
      continue;
    // Unknown values do not excuse a slot: without a known duration only the WAL size decides, and
    // with neither known the slot is reported.
    if (slot.retainedBytes && *slot.retainedBytes < limits.InactiveSlotWAL) continue;
    std::string text = fmt::format("slot {} inactive", slot.name);
    if (slot.inactiveSeconds > 0) text += " for " + ageText(slot.inactiveSeconds);
    if (slot.retainedBytes) text += ", holds " + bytesText(*slot.retainedBytes) + " of WAL";
    add(h, "inactive_slot", false, std::move(text),
        static_cast<double>(slot.retainedBytes.value_or(0)));
  }
  for (const auto& w : in.wraparound) {
    // Each database at or over the limit gets a problem of its own.
    if (w.age < limits.WraparoundAge) continue;
    std::string text = fmt::format("transaction ID age {}", w.age);
    if (!w.database.empty()) text += fmt::format(" in {}", w.database);
    add(h, "wraparound", true, std::move(text), static_cast<double>(w.age));
  }
  const double window = seconds(limits.SubscriptionErrorWindow);
  for (const auto& s : in.subscriptions) {
    // With a window of 600 s, errors that rose at 1000 count as rising up to and including 1600.
    const bool rising = s.errorsRoseAt > 0 && in.now - s.errorsRoseAt <= window;
    if (!rising && s.running) continue;
    std::string text = fmt::format("subscription {}", s.name);
    if (!s.running) text += " not running";
    // Gives "subscription a: 3 errors, rising" or "subscription a not running, 3 errors, rising".
    if (rising) text += fmt::format("{} {} errors, rising", s.running ? ":" : ",", s.errors);
    add(h, "subscription", !s.running, std::move(text), static_cast<double>(s.errors));
  }
  // Critical problems move to the front; the stable sort keeps the order of the rules within both
  // groups.
  std::ranges::stable_sort(h.problems, std::ranges::greater{}, &HealthProblem::critical);
  // Stale must survive this step, as its own entry in problems would otherwise turn the state into
  // problems.
  if (h.state != HealthState::stale) {
    h.state = h.problems.empty() ? HealthState::healthy : HealthState::problems;
  }
  return h;
}

bool healthBefore(const ServerHealth& a, const ServerHealth& b) {
  // Relies on HealthState being declared from worst to best, so reordering the enum changes the
  // ranking.
  if (a.state != b.state) return a.state < b.state;
  const int ca = criticalCount(a);
  const int cb = criticalCount(b);
  if (ca != cb) return ca > cb;
  if (a.problems.size() != b.problems.size()) return a.problems.size() > b.problems.size();
  return a.name < b.name;
}

}  // namespace skerry::web

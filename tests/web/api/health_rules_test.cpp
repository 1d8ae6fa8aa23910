/*
 * Tests the health rules on plain values with a fixed time, so that limits can be approached to
 * the second. healthInputOf reduces a snapshot to a HealthInput, evaluateHealth turns that and a
 * set of limits into a state with a list of problems, and healthBefore orders the results of
 * several servers. connectCause cuts a connection error down to its cause. The evaluateHealth
 * tests start from a healthy input and change just the fields that a rule reads.
 */
#include "web/api/health_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/server_data.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;

// Unix seconds. The healthInputOf test builds its time points from the same number, so the two
// must change together.
constexpr double now = 1'800'000'000;

// A server that connected 5 s ago and is due again in 25 s.
HealthInput healthy() {
  HealthInput in;
  in.now = now;
  // Without this the input would be judged pending, as the second case below shows.
  in.collected = true;
  in.fetchedAt = now - 5;
  in.nextAt = now + 25;
  return in;
}

// Joins kind and text, so that one comparison covers which rules fired, their wording and their
// order. Severity is not in the strings; it shows through the order alone.
std::vector<std::string> textsOf(const ServerHealth& h) {
  std::vector<std::string> out;
  for (const auto& p : h.problems) out.push_back(std::string(p.kind) + ": " + p.text);
  return out;
}

TEST(evaluateHealth, reportsEachProblemPastItsLimitOnly) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* what;
    // Applied to a fresh healthy() for each case, so the cases do not affect one another.
    std::function<void(HealthInput&)> change;
    HealthState state;
    Texts problems;
  };
  const Case cases[] = {
      {"nothing wrong", [](HealthInput&) {}, HealthState::healthy, {}},
      {"no snapshot yet", [](HealthInput& in) { in.collected = false; }, HealthState::pending, {}},
      {"down: the cause without libpq's prefix, and nothing else",
       [](HealthInput& in) {
         // The message ends in a newline, as libpq's do; the expected text has lost both the
         // prefix and that newline.
         in.error =
             "connection to server at \"127.0.0.1\", port 22605 failed: FATAL:  password "
             "authentication failed for user \"x\"\n";
         in.downSince = now - 300;
         // Three backends blocked for 600 s would be a problem on a reachable server; while it is
         // down they are not reported.
         in.blocked = 3;
         in.longestBlocked = 600;
       },
       HealthState::down,
       {"down: FATAL:  password authentication failed for user \"x\""}},
      {"stale: its next snapshot overdue by more than the refresh and query time-out",
       [](HealthInput& in) {
         // Two different ages: the snapshot is overdue by 95 s, more than the 90 allowed, which
         // makes it stale, but the text counts from the last fetch, 125 s ago, hence 2m 5s.
         in.fetchedAt = now - 125;
         in.nextAt = now - 95;
         in.staleAfter = 90;
       },
       HealthState::stale,
       {"stale: no new data for 2m 5s"}},
      {"overdue but within the allowance",
       [](HealthInput& in) {
         // Overdue by 30 s with 40 allowed, so being late is not yet stale.
         in.nextAt = now - 30;
         in.staleAfter = 40;
       },
       HealthState::healthy,
       {}},
      {"standby replay behind past the limit",
       [](HealthInput& in) { in.replayDelay = 61; },
       HealthState::problems,
       {"replication_lag: replay 1m 1s behind the primary"}},
      {"standby replay behind within the limit",
       [](HealthInput& in) { in.replayDelay = 59; },
       HealthState::healthy,
       {}},
      {"primary's largest standby lag",
       [](HealthInput& in) {
         // 3700 s is 1h 1m 40s; the text keeps the two largest units and drops the 40 s.
         in.standbyLag = 3700;
         in.laggingStandby = "replica_1";
       },
       HealthState::problems,
       {"replication_lag: standby replica_1 replays 1h 1m behind"}},
      {"blocked backends for longer than allowed",
       [](HealthInput& in) {
         // A wait of exactly 30 s is reported, while the 29.9 s of the next case are not.
         in.blocked = 2;
         in.longestBlocked = 30;
         in.longestBlockedPid = 41;
       },
       HealthState::problems,
       {"blocked: 2 blocked backends, longest 30s (pid 41)"}},
      {"blocked only briefly",
       [](HealthInput& in) {
         in.blocked = 1;
         in.longestBlocked = 29.9;
       },
       HealthState::healthy,
       {}},
      {"idle in transaction",
       [](HealthInput& in) {
         in.oldestIdleInTx = 301;
         in.oldestIdleInTxPid = 7;
       },
       HealthState::problems,
       {"idle_in_transaction: pid 7 idle in transaction for 5m 1s"}},
      {"long-running queries",
       [](HealthInput& in) {
         in.longQueries = 2;
         in.longestQuery = 1084;
         in.longestQueryPid = 99;
       },
       HealthState::problems,
       {"long_queries: 2 long-running queries, longest 18m 4s (pid 99)"}},
      {"archiving failing now",
       [](HealthInput& in) { in.archiveFailures = 4; },
       HealthState::problems,
       {"archiving: WAL archiving failing: 4 failures since the last success"}},
      {"inactive slots: unknown retained WAL counts, a small one or a brief pause does not",
       [](HealthInput& in) {
         // Name, seconds inactive, bytes of WAL held, where an empty last value means unknown.
         // "lost_standby" is reported for its 7500 s, or 2h 5m, and "big" for its size although it
         // has been inactive for 0 s. "small" holds just 1 KiB, and "reconnecting" has been away
         // for 5 s. The int64_t keeps the shift from overflowing a 32-bit int: 3 << 30 is
         // 3221225472.
         in.inactiveSlots = {{"lost_standby", 7500, {}},
                             {"small", 60, 1024},
                             {"big", 0, int64_t{3} << 30},
                             {"reconnecting", 5, {}}};
       },
       HealthState::problems,
       {"inactive_slot: slot lost_standby inactive for 2h 5m",
        "inactive_slot: slot big inactive, holds 3.0 GiB of WAL"}},
      {"wraparound age at the limit",
       [](HealthInput& in) {
         // The limit itself counts: 500000000 is reported and one less is not.
         in.wraparound = {{"app", 500'000'000}, {"other", 499'999'999}};
       },
       HealthState::problems,
       {"wraparound: transaction ID age 500000000 in app"}},
      {"subscriptions: not running, errors rising, errors that rose long ago",
       [](HealthInput& in) {
         // Name, running, error count, time the count last rose. A rise 10 or 60 s ago is
         // "rising", one an hour ago is not, so "stopped" is reported without its error and
         // "recovered" not at all. The subscriptions that are not running come first, although
         // "retrying" stands before "stopped" in the input.
         in.subscriptions = {{"crashing", false, 12, now - 10},
                             {"retrying", true, 3, now - 60},
                             {"stopped", false, 1, now - 3600},
                             {"recovered", true, 5, now - 3600}};
       },
       HealthState::problems,
       {"subscription: subscription crashing not running, 12 errors, rising",
        "subscription: subscription stopped not running",
        "subscription: subscription retrying: 3 errors, rising"}},
      {"critical problems before warnings",
       [](HealthInput& in) {
         // The lag is a warning and the failing archiver is critical, so the archiver leads. A
         // single failure also gets the singular word.
         in.replayDelay = 120;
         in.archiveFailures = 1;
       },
       HealthState::problems,
       {"archiving: WAL archiving failing: 1 failure since the last success",
        "replication_lag: replay 2m 0s behind the primary"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HealthInput in = healthy();
    c.change(in);
    const auto h = evaluateHealth("db", in, shell::defaultHealth);
    EXPECT_EQ(h.state, c.state);
    EXPECT_EQ(textsOf(h), c.problems);
  }
}

TEST(evaluateHealth, takesTheConfiguredLimits) {
  shell::healthConfig limits;
  // Both limits differ from the defaults in effect: a lag of 6 s would pass there and two long
  // queries would be reported, so the result below is the reverse of the default one.
  limits.ReplicationLag = 5s;
  limits.LongQueries = 3;
  const auto effective = limits.effective();
  HealthInput in = healthy();
  in.replayDelay = 6;
  in.longQueries = 2;
  EXPECT_EQ(textsOf(evaluateHealth("db", in, effective)),
            (std::vector<std::string>{"replication_lag: replay 6s behind the primary"}));
  // Reaching the limit of 3 is enough, so the long queries now join the replication lag.
  in.longQueries = 3;
  EXPECT_EQ(evaluateHealth("db", in, effective).problems.size(), 2u);
}

TEST(evaluateHealth, downGivesSinceTheFirstFailedCycle) {
  HealthInput in = healthy();
  in.error = "x";
  // The outage is older than the latest fetch, 2 s ago: since is the start of the outage, and the
  // problem's value is its length, 600 s.
  in.downSince = now - 600;
  in.fetchedAt = now - 2;
  const auto h = evaluateHealth("db", in, shell::defaultHealth);
  EXPECT_EQ(h.since, now - 600);
  EXPECT_EQ(h.problems.at(0).value, 600);
}

TEST(connectCause, dropsThePrefixOfEveryHostAndKeepsTwoLines) {
  // Covers the TCP form with a port, the socket form without one, and two hosts tried in turn.
  // Lines are trimmed of their leading tab, and a third line is dropped. Text without the prefix
  // comes back unchanged, and empty text stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"connection to server at \"127.0.0.1\", port 22605 failed: Connection refused\n\tIs the "
       "server running on that host and accepting TCP/IP connections?\n",
       "Connection refused\nIs the server running on that host and accepting TCP/IP connections?"},
      {"connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: FATAL:  role \"x\" does not "
       "exist",
       "FATAL:  role \"x\" does not exist"},
      {"connection to server at \"a\" (10.0.0.1), port 5432 failed: timeout expired\nconnection to "
       "server at \"b\" (10.0.0.2), port 5432 failed: Connection refused\nthird line\n",
       "timeout expired\nConnection refused"},
      {"failed to connect: timeout", "failed to connect: timeout"},
      {"", ""},
  };
  for (const auto& [error, cause] : cases) EXPECT_EQ(connectCause(error), cause) << error;
}

TEST(healthBefore, putsDownThenStaleThenTheWorstFirst) {
  // The flags stand for the problems, true for a critical one; kind, text and value do not matter
  // to this test.
  const auto make = [](std::string name, HealthState state, std::vector<bool> critical) {
    ServerHealth h;
    h.name = std::move(name);
    h.state = state;
    for (bool c : critical) h.problems.push_back({"x", c, "", 0});
    return h;
  };
  std::vector<ServerHealth> list = {
      make("a_fine", HealthState::healthy, {}),
      make("b_two_warnings", HealthState::problems, {false, false}),
      make("c_pending", HealthState::pending, {}),
      make("d_critical", HealthState::problems, {true}),
      make("e_stale", HealthState::stale, {true}),
      make("f_down", HealthState::down, {true}),
      make("g_warning", HealthState::problems, {false}),
      make("a_warning", HealthState::problems, {false}),
  };
  // One critical problem outranks two warnings, and two warnings outrank one. Equal servers go by
  // name: the sort is stable and g_warning stands before a_warning in the input, so the expected
  // order comes from the comparison and not from the input.
  std::ranges::stable_sort(list, healthBefore);
  std::vector<std::string> names;
  for (const auto& h : list) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"f_down", "e_stale", "d_critical", "b_two_warnings",
                                             "a_warning", "g_warning", "c_pending", "a_fine"}));
}

TEST(healthInputOf, readsTheSnapshot) {
  model::serverData d;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  d.FetchedAt = at - 2s;
  d.NextAt = at + 8s;
  d.Standby.emplace();
  // Received is one byte ahead of replayed (0x5000100 against 0x50000FF), enough for the standby
  // to count as behind.
  d.Standby->ReceivedLSN = "0/5000100";
  d.Standby->ReplayedLSN = "0/50000FF";
  // 30 s before now but 28 s before the fetch at now - 2, which is the delay expected below.
  d.Standby->LastTxnSeconds = now - 30;
  // The first entry is an active sender with its slot, the second a slot with no sender. The slot
  // name "s1" is preferred to the client address as the name of the lagging standby, and only the
  // second entry counts as an inactive slot.
  d.WSRS.emplace(2);
  auto& sender = (*d.WSRS)[0];
  sender.WS.emplace();
  sender.WS->Client = "10.0.0.9";
  sender.WS->ReplayLagSeconds = 4.5;
  sender.RS.emplace();
  sender.RS->Name = "s1";
  sender.RS->Active = true;
  auto& slot = (*d.WSRS)[1];
  slot.RS.emplace();
  slot.RS->Name = "gone";
  slot.RS->InactiveSinceSeconds = 90;
  // The first backend keeps its default values, so the count is 2 while the longest wait must be
  // found in the second.
  d.BlockedBEs.emplace(2);
  (*d.BlockedBEs)[1].PID = 12;
  (*d.BlockedBEs)[1].SinceSeconds = 40;
  // Here the longest is the first element, so taking the last one seen would fail.
  d.LongQueries.emplace(2);
  (*d.LongQueries)[0].PID = 5;
  (*d.LongQueries)[0].DurationSeconds = 70;
  (*d.LongQueries)[1].PID = 6;
  (*d.LongQueries)[1].DurationSeconds = 65;
  // Failures since the last success are the difference, 9 - 6 = 3, not the running total.
  d.WALFailedCount = 9;
  d.WALFailedAtSuccess = 6;
  d.XIDRangeCount = 1234;
  d.XIDOldestDB = "app";
  // Sync and apply errors are added up: 1 + 4 = 5. With nothing else set, the subscription reads
  // as not running.
  d.Subscribers.emplace(1);
  (*d.Subscribers)[0].Name = "sub";
  (*d.Subscribers)[0].SyncErrors = 1;
  (*d.Subscribers)[0].ApplyErrors = 4;

  const auto in = healthInputOf(&d, now, 40);
  EXPECT_TRUE(in.collected);
  // Stops the test if the optional is empty, before it is dereferenced.
  ASSERT_TRUE(in.replayDelay);
  EXPECT_DOUBLE_EQ(*in.replayDelay, 28);  // from the cycle's start, not from now
  ASSERT_TRUE(in.standbyLag);
  EXPECT_EQ(in.laggingStandby, "s1");
  ASSERT_EQ(in.inactiveSlots.size(), 1u);
  EXPECT_EQ(in.inactiveSlots[0].name, "gone");
  EXPECT_EQ(in.blocked, 2);
  EXPECT_EQ(in.longestBlockedPid, 12);
  EXPECT_EQ(in.longQueries, 2);
  EXPECT_EQ(in.longestQueryPid, 5);
  EXPECT_EQ(in.archiveFailures, 3);
  ASSERT_EQ(in.wraparound.size(), 1u);
  EXPECT_EQ(in.wraparound[0].age, 1234);
  ASSERT_EQ(in.subscriptions.size(), 1u);
  EXPECT_FALSE(in.subscriptions[0].running);
  EXPECT_EQ(in.subscriptions[0].errors, 5);

  // Caught up: an old last transaction is no delay.
  d.Standby->ReceivedLSN = d.Standby->ReplayedLSN;
  EXPECT_FALSE(healthInputOf(&d, now, 40).replayDelay);
  // A null snapshot is accepted and gives an input that evaluateHealth would call pending.
  EXPECT_FALSE(healthInputOf(nullptr, now, 40).collected);
}

}  // namespace
}  // namespace skerry::web

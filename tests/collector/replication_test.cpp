/*
 * Checks the parts of replication monitoring that work on plain values: telling logical senders by
 * their command, the short texts for senders and slots, the order of the list that joins the two,
 * and the choice of SQL by server version. An entry of that list can hold a sender, a slot, both
 * or neither, which is why its ordering gets the most cases. The small builders below make such
 * entries from just the fields the sort looks at.
 */
#include "collector/replication.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace skerry::collector {
namespace {

// The command must begin with START_REPLICATION, after optional white space and in whatever letter
// case, so the SELECT that merely quotes it is refused. A tab after LOGICAL doesn't count as a
// blank, and neither does the end of the text.
TEST(isLogReg, needsStartReplicationAndABlankedLogical) {
  const std::pair<const char*, bool> cases[] = {
      {"START_REPLICATION SLOT \"s1\" LOGICAL 0/0 (proto_version '4', publication_names '\"p\"')",
       true},
      {"start_replication slot s1 logical 0/0", true},
      {"  \tStart_Replication SLOT s1 Logical 0/0\n", true},
      {"START_REPLICATION 0/3000000 TIMELINE 1", false},
      {"START_REPLICATION SLOT \"phys\" 0/3000000 TIMELINE 1", false},
      // "logical" must stand between blanks.
      {"START_REPLICATION SLOT \"logical\" 0/0", false},
      {"START_REPLICATION SLOT s1 LOGICAL", false},
      {"START_REPLICATION SLOT s1 LOGICAL\t0/0", false},
      {"START_REPLICATION SLOT \"logical_slot\" 0/0", false},
      {"IDENTIFY_SYSTEM logical x", false},
      {"SELECT 'start_replication logical '", false},
      {"", false},
  };
  for (const auto& [command, logical] : cases) EXPECT_EQ(isLogReg(command), logical) << command;
}

// A host that starts with a slash is a socket directory and shows as "(unix)". Port 0 means
// unknown and is left out together with its colon, so an empty host with port 0 gives an empty
// text.
TEST(senderText, showsSocketsAsUnixAndAddsAKnownPort) {
  const struct {
    const char* host;
    int64_t port;
    const char* text;
  } cases[] = {
      {"/tmp", 5432, "(unix):5432"},       {"/var/run/postgresql", 0, "(unix)"},
      {"db1", 5433, "db1:5433"},           {"db1", 0, "db1"},
      {"10.0.0.7", 5432, "10.0.0.7:5432"}, {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(senderText(c.host, c.port), c.text) << c.host;
}

// The slash appears only between two non-empty parts, so a reason without a status stands alone.
TEST(walStatusText, appendsTheInvalidationReason) {
  const struct {
    const char* status;
    const char* reason;
    const char* text;
  } cases[] = {
      {"lost", "wal_removed", "lost/wal_removed"},
      {"", "rows_removed", "rows_removed"},
      {"reserved", "", "reserved"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(walStatusText(c.status, c.reason), c.text);
}

model::wsInfo ws(std::string client, bool logical) {
  model::wsInfo w;
  w.Client = std::move(client);
  w.Logical = logical;
  return w;
}

model::rsInfo rs(std::string name, bool logical) {
  model::rsInfo r;
  r.Name = std::move(name);
  r.Logical = logical;
  return r;
}

model::wsrsInfo sender(std::string client, bool logical) {
  return {ws(std::move(client), logical), std::nullopt};
}

model::wsrsInfo slot(std::string name, bool logical) {
  return {std::nullopt, rs(std::move(name), logical)};
}

// The two flags are separate so that a sender and its slot can disagree about being logical, which
// is needed to see which of them decides the kind.
model::wsrsInfo both(std::string client, bool senderLogical, std::string name, bool slotLogical) {
  return {ws(std::move(client), senderLogical), rs(std::move(name), slotLogical)};
}

// A readable form of an entry: the sender's client and the slot's name.
std::string describe(const model::wsrsInfo& e) {
  std::string text = e.WS ? "ws:" + e.WS->Client : "-";
  text += e.RS ? " rs:" + e.RS->Name : " -";
  return text;
}

// Takes the list by value, since sortWSRS sorts in place, and returns descriptions so that a
// failure prints names instead of raw structs.
std::vector<std::string> sorted(std::vector<model::wsrsInfo> list) {
  sortWSRS(list);
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(describe(e));
  return out;
}

// The kind comes first: sender "b" precedes "a" because "a" is logical. Names count only within a
// kind, and an entry with neither a sender nor a slot goes last.
TEST(sortWSRS, putsPhysicalBeforeLogicalBeforeEmpty) {
  using L = std::vector<std::string>;
  EXPECT_EQ(sorted({sender("a", true), sender("b", false)}), (L{"ws:b -", "ws:a -"}));
  EXPECT_EQ(sorted({sender("b", false), sender("a", false)}), (L{"ws:a -", "ws:b -"}));
  EXPECT_EQ(sorted({slot("d", false), slot("c", false)}), (L{"- rs:c", "- rs:d"}));
  EXPECT_EQ(sorted({{}, slot("z", true), sender("y", false)}), (L{"ws:y -", "- rs:z", "- -"}));
  // The sender decides the kind of an entry that has both.
  EXPECT_EQ(sorted({both("a", true, "s", false), slot("t", false)}), (L{"- rs:t", "ws:a rs:s"}));
  // Client names compare as bytes.
  EXPECT_EQ(sorted({sender("b", false), sender("B", false), sender("\xc3\xa4", false)}),
            (L{"ws:B -", "ws:b -", "ws:\xc3\xa4 -"}));
  EXPECT_EQ(sorted({}), L{});
}

TEST(sortWSRS, givesOneOrderWhateverTheInputOrder) {
  // Senders with slots and a slot without a sender: ordering the first two
  // by client and each against the third by slot name would go round in a
  // circle.
  std::vector<model::wsrsInfo> list = {
      both("b", false, "a", false),
      slot("b", false),
      both("a", false, "c", false),
      slot("a2", false),
      slot("l", true),
      sender("c", false),
      {},
  };
  // The circle would be a before b by client, b (slot a) before the lone slot b, and that slot
  // before a (slot c). It is broken by putting entries with a sender ahead of lone slots of the
  // same kind, and then comparing clients with clients and slot names with slot names.
  const std::vector<std::string> want = {"ws:a rs:c", "ws:b rs:a", "ws:c -", "- rs:a2",
                                         "- rs:b",    "- rs:l",    "- -"};
  std::vector<int> order(list.size());
  // next_permutation visits every order only when it starts from the ascending one. Permuting
  // indices also spares the entries an ordering of their own; the 7 of them give 5040 inputs.
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  do {
    std::vector<model::wsrsInfo> input;
    for (int i : order) input.push_back(list[static_cast<size_t>(i)]);
    // ASSERT ends the test at the first wrong order, where EXPECT could report thousands of them.
    ASSERT_EQ(sorted(input), want);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(replicationQueries, followTheVersionThresholds) {
  // The versions sit on both sides of each threshold, such as 149999 and 150000, so a comparison
  // that is off by one fails. Version 0 must get the same texts as the oldest servers.
  const struct {
    int64_t version;
    bool logicalSlotConflicts;
    bool slotTimes;
    const char* subscriberFilter;  // empty: no subscriber query
    bool subscriberConflicts;
  } cases[] = {
      {0, false, false, "", false},
      {140000, false, false, "", false},
      {149999, false, false, "", false},
      {150000, false, false, "WHERE S.relid IS NULL", false},
      {159999, false, false, "WHERE S.relid IS NULL", false},
      {160000, true, false, "WHERE S.leader_pid IS NULL", false},
      {169999, true, false, "WHERE S.leader_pid IS NULL", false},
      {170000, true, true, "WHERE S.leader_pid IS NULL", false},
      {179999, true, true, "WHERE S.leader_pid IS NULL", false},
      {180000, true, true, "WHERE S.leader_pid IS NULL", true},
      {190000, true, true, "WHERE S.leader_pid IS NULL", true},
  };
  const auto has = [](std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string_view conflicts = conflictsQuery(c.version);
    EXPECT_EQ(has(conflicts, "confl_active_logicalslot"), c.logicalSlotConflicts);
    // Without the logical slot column the deadlock sum is the last one, right before FROM.
    // Matching across the line break shows that no comma is left behind, which would break the
    // statement.
    EXPECT_EQ(has(conflicts, "SUM(confl_deadlock)\nFROM"), !c.logicalSlotConflicts);

    const std::string_view slots = senderSlotQuery(c.version);
    // The text is built from a template, and a marker left in it would reach the server as a
    // syntax error.
    EXPECT_FALSE(has(slots, "@inactive_since@"));
    EXPECT_EQ(has(slots,
                  "    (EXTRACT(EPOCH FROM now()-RS.inactive_since)*1e6)::bigint AS "
                  "inactive_since,\n    RS.invalidation_reason,\n"),
              c.slotTimes);
    // Older servers get constants in the same two places, so the later columns keep their
    // positions and one row reader fits both forms.
    EXPECT_EQ(has(slots, "    NULL AS inactive_since,\n    '',\n"), !c.slotTimes);

    const std::string_view subscribers = subscriberQuery(c.version);
    EXPECT_EQ(subscribers.empty(), *c.subscriberFilter == '\0');
    // An empty text means that there is nothing to run on this version, so the searches below
    // would fail for no reason.
    if (subscribers.empty()) continue;
    EXPECT_TRUE(has(subscribers, c.subscriberFilter));
    EXPECT_EQ(has(subscribers, "SS.confl_multiple_unique_conflicts,"), c.subscriberConflicts);
    // A -1 in the column's place keeps the column count and marks the number as not available,
    // which a 0 would not.
    EXPECT_EQ(has(subscribers, "SS.apply_error_count, -1,"), !c.subscriberConflicts);
  }
}

}  // namespace
}  // namespace skerry::collector

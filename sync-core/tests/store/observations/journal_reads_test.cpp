// The single-row reads around a local object's journal, proposals, lanes,
// bind obligations and reservations.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "store/observations/journal_reads.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
namespace q = journal_read_sql;

class JournalReads : public FreshStoreTest {
 protected:
  static std::string hex(char c) { return "x'" + std::string(64, c) + "'"; }
  // An entry of object "1…" observed as key "a…", generation 2, evidence 3,
  // journal 0x…01, USN `usn`, placement "{}".
  static std::string entry(const std::string& event, int sequence, const std::string& source,
                           const std::string& kind, const std::string& status, const std::string& planned = "NULL",
                           int usn = 5, int durable_order = 0) {
    return loose("INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
                 "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,"
                 "observed_usn,observed_size,observed_modified_100ns,after_placement,planned_operation_id,status,"
                 "observed_unix_ms,durable_order,replay_facts_digest) VALUES('r','" + event + "'," + hex('1') + "," +
                 std::to_string(sequence) + ",'" + source + "','" + kind + "'," + hex('a') +
                 ",2,3,x'0000000000000001'," + std::to_string(usn) + ",0,0,'{}'," + planned + ",'" + status +
                 "',0," + std::to_string(durable_order ? durable_order : sequence) + "," + hex('d') + ");");
  }
  std::optional<OpenJournalCounts> counts() {
    auto c = conn().query_single_row(
        q::count_open_journal_entries,
        {"r", sql::Bytes(32, 0x11), sql::Bytes(32, 0xaa), 2, 3, sql::Bytes{0, 0, 0, 0, 0, 0, 0, 1}, "{}"},
        &read_open_journal_counts);
    EXPECT_TRUE(c) << c.error().describe();
    return c ? std::optional(*c) : std::nullopt;
  }
};

TEST_F(JournalReads, texts_compile_to_their_parameters_and_columns) {
  using Case = StatementShape;
  const Case cases[] = {
      {"planned operation of event", q::planned_operation_of_event, 2, 1},
      {"set planned operation of event", q::set_planned_operation_of_event, 2, 1},
      {"latest planned operation for objects", q::latest_planned_operation_for_objects, 3, 1},
      {"journal entry state", q::journal_entry_state, 2, 5},
      {"journal entry at sequence", q::journal_entry_at_sequence, 3, 7},
      {"journal entry replay facts", q::journal_entry_replay_facts, 2, 6},
      {"planned entry for operation", q::planned_entry_for_operation, 4, 2},
      {"count open journal entries", q::count_open_journal_entries, 7, 3},
      {"proposal local object", q::proposal_local_object, 2, 1},
      {"proposal event", q::proposal_event, 3, 1},
      {"accepted pending proposal", q::accepted_pending_proposal, 3, 1},
      {"proposal with rename entry", q::proposal_with_rename_entry, 3, 9},
      {"bind obligation state", q::bind_obligation_state, 2, 1},
      {"retryable pending bind", q::retryable_pending_bind, 2, 1},
      {"replacement lane of object", q::replacement_lane_of_object, 2, 2},
      {"stable content snapshot", q::stable_content_snapshot, 3, 6},
      {"object reservation", q::object_reservation, 2, 4},
      {"reservation owner and name", q::reservation_owner_and_name, 4, 3},
      {"reservation owner", q::reservation_owner, 4, 2},
      {"conflict attention state", q::conflict_attention_state, 1, 2},
  };
  expect_statement_shapes(conn(), cases);
}

TEST_F(JournalReads, open_entries_count_creations_and_everything_but_quiet_scans) {
  struct Case {
    const char* name;
    std::string rows;
    OpenJournalCounts expected;
  };
  const Case cases[] = {
      {"nothing open", entry("e1", 1, "watcher_scan", "created", "settled"), {0, 0, 0}},
      {"a quiet scan creation", entry("e1", 1, "watcher_scan", "created", "pending"), {1, 1, 0}},
      {"an initial scan is not quiet", entry("e1", 1, "initial_scan", "content_modified", "coalesced"), {1, 0, 1}},
      {"another USN still quiet", entry("e1", 1, "watcher_scan", "metadata_modified", "pending", "NULL", 9), {1, 0, 0}},
      {"no USN", entry("e1", 1, "watcher_scan", "metadata_modified", "pending", "NULL", 0), {1, 0, 1}},
      {"planned and blocked",
       entry("e1", 1, "watcher_scan", "content_modified", "planned", "'op'") +
           entry("e2", 2, "cfapi", "renamed", "blocked") + entry("e3", 3, "watcher_scan", "created", "pending"),
       {3, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.rows);
    EXPECT_EQ(counts(), c.expected);
  }
}

TEST_F(JournalReads, the_latest_planned_operation_ignores_unplanned_entries) {
  exec(entry("e1", 1, "watcher_scan", "content_modified", "planned", "'op-1'", 5, 10) +
       entry("e2", 2, "watcher_scan", "content_modified", "planned", "'op-2'", 5, 20) +
       entry("e3", 3, "watcher_scan", "content_modified", "pending", "NULL", 5, 30));
  const sql::Bytes object(32, 0x11), other(32, 0x22);
  auto latest = conn().query_single_row(q::latest_planned_operation_for_objects, {"r", object, object},
                                        [](const sql::Row& row) { return row.text(0); });
  ASSERT_TRUE(latest) << latest.error().describe();
  EXPECT_EQ(*latest, "op-2");
  auto via_partner = conn().query_single_row(q::latest_planned_operation_for_objects, {"r", other, object},
                                             [](const sql::Row& row) { return row.text(0); });
  EXPECT_EQ(via_partner.value(), "op-2");

  // A planned entry without its operation: one read fails, the other finds none.
  exec(entry("e4", 4, "watcher_scan", "content_modified", "planned"));
  auto plain = conn().query_single_row(q::planned_operation_of_event, {"r", "e4"},
                                       [](const sql::Row& row) { return row.text(0); });
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, sql::DatabaseErrorKind::invalid_column_type);
  auto set = conn().query_single_row(q::set_planned_operation_of_event, {"r", "e4"},
                                     [](const sql::Row& row) { return row.text(0); });
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is_no_rows());
}

TEST_F(JournalReads, retryable_binds_lanes_and_object_reservations) {
  auto obligation = [](const std::string& op, const std::string& state, int attempts, const std::string& failure) {
    return loose("INSERT INTO local_replacement_bind_obligations(root_key,item_id,scope_id,file_update_operation_id,"
                 "echo_revision,authority_generation,old_local_object_id,old_platform_key,old_identity_generation,"
                 "old_validated_usn,new_local_object_id,new_platform_key,new_identity_generation,creation_evidence,"
                 "local_sequence,journal_id,expected_usn,logical_size,fingerprint,state,attempt_count,"
                 "failure_category) VALUES('r','i','s','" + op + "',1,1,zeroblob(32),zeroblob(32),1,1," +
                 "x'" + std::string(64, '2') + "',zeroblob(32),1,0,1,zeroblob(8),1,0,'f','" + state + "'," +
                 std::to_string(attempts) + "," + failure + ");");
  };
  struct Case {
    const char* name;
    std::string rows;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"untried", obligation("up-1", "pending", 0, "NULL"), "up-1"},
      {"tried while the file was in use", obligation("up-1", "pending", 2, "'file_in_use'"), "up-1"},
      {"tried and failed otherwise", obligation("up-1", "pending", 1, "'identity_mismatch'"), std::nullopt},
      {"untried yet failed", obligation("up-1", "pending", 0, "'file_in_use'"), std::nullopt},
      {"completed", obligation("up-1", "completed", 0, "NULL"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.rows);
    auto found = conn().query_single_row(q::retryable_pending_bind, {"r", sql::Bytes(32, 0x22)},
                                         [](const sql::Row& row) { return row.text(0); });
    if (c.found) {
      ASSERT_TRUE(found) << found.error().describe();
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().is_no_rows());
    }
  }

  SetUp();
  exec(loose("INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES('r'," +
             hex('1') + "," + hex('2') + ");"
             "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,"
             "reservation_owner_kind,reservation_owner_id,selected_name,reservation_local_object_id) VALUES"
             "('r','s','p','k1','item','i','a.txt'," + hex('1') + "),('r','s','p','k2','local_object','" +
             std::string(64, '1') + "','b.txt'," + hex('1') + ");"));
  for (const int side : {0x11, 0x22}) {
    const sql::Bytes id(32, static_cast<std::uint8_t>(side));
    auto lane = conn().query_single_row(q::replacement_lane_of_object, {"r", id}, &read_replacement_lane_sides);
    ASSERT_TRUE(lane) << lane.error().describe();
    EXPECT_EQ(lane->old_local_object_id, sql::Bytes(32, 0x11));
    EXPECT_EQ(lane->new_local_object_id, sql::Bytes(32, 0x22));
  }
  auto reservation = conn().query_single_row(q::object_reservation, {"r", sql::Bytes(32, 0x11)},
                                             &read_object_reservation);
  ASSERT_TRUE(reservation) << reservation.error().describe();
  EXPECT_EQ(reservation->collision_key, "k2");
  EXPECT_EQ(reservation->selected_name, "b.txt");
  auto owner = conn().query_single_row(q::reservation_owner_and_name, {"r", "s", "p", "k1"},
                                       &read_reservation_owner_and_name);
  ASSERT_TRUE(owner) << owner.error().describe();
  EXPECT_EQ(owner->owner_kind, "item");
  EXPECT_EQ(owner->selected_name, std::optional<std::string>("a.txt"));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

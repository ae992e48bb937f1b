#include "store/operation_tasks/replacement_bind_checks.h"

#include "store/echo/echo_bind_followups.h"
#include "store/echo/receipt_followups.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/echo/completed_bind_coverage.h"
#include "store/local_objects/dirty_object_bind.h"
#include "store/operation_tasks/replacement_bind_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class ReplacementBindCheckTest : public ReplacementBindStoreTest {
 protected:
  bool satisfied(bool force_endpoint = false, bool relaxed_old_usn = true) {
    auto r = core::check_upload_replacement_bind(store(), as_root("root-a"), as_operation("op-4"), force_endpoint,
                                                 relaxed_old_usn);
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r.value_or(false);
  }
};

TEST_F(ReplacementBindCheckTest, a_carried_out_bind_of_a_deduplicated_upload_is_satisfied) {
  EXPECT_TRUE(satisfied());
  EXPECT_TRUE(satisfied(false, false));
  EXPECT_TRUE(satisfied(true, false));
}

TEST_F(ReplacementBindCheckTest, a_transferred_upload_needs_every_checkpoint_committed) {
  exec("UPDATE operation_attempts SET checkpoint_revision=4;"
       "UPDATE mutation_receipts SET semantic_result=NULL;"
       "INSERT INTO transfer_checkpoints VALUES ('root-a','op-4','part',0,0,10,10,NULL,NULL,1),"
       "('root-a','op-4','part',1,10,20,10,NULL,NULL,1);");
  EXPECT_TRUE(satisfied());
  exec("UPDATE transfer_checkpoints SET committed=0 WHERE segment_ordinal=1");
  EXPECT_FALSE(satisfied());
}

TEST_F(ReplacementBindCheckTest, an_old_object_seen_again_is_accepted_only_with_a_relaxed_usn) {
  exec("UPDATE local_objects SET observed_usn=2 WHERE local_object_id=" + blob(32, 0xa1));
  EXPECT_TRUE(satisfied(false, true));
  // Neither its echo nor a predecessor proves the old side yet.
  EXPECT_FALSE(satisfied(false, false));
}

TEST_F(ReplacementBindCheckTest, an_earlier_attempt_stops_the_proof_unless_it_failed_before_storage) {
  const auto earlier = [&](int retries) {
    reset();
    exec("DELETE FROM operation_attempts;"
         "INSERT INTO operation_attempts VALUES ('root-a','op-4',1,'waiting_retry',2,NULL,5,NULL," +
         std::to_string(retries) +
         ",'preparation_transport_before_storage',0),"
         "('root-a','op-4',2,'succeeded',3,NULL,10,20,0,NULL,0);");
  };
  earlier(2);
  EXPECT_TRUE(satisfied());
  earlier(4);
  EXPECT_FALSE(satisfied());
}

TEST_F(ReplacementBindCheckTest, any_broken_fact_answers_no_and_writes_nothing) {
  const std::string other_tag = blob(16, 0x78);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"no obligation", [&] { exec("DELETE FROM local_replacement_bind_obligations"); }},
      {"obligation pending", [&] { rewrite_obligation({{"state", "'pending'"}, {"completed_usn", "NULL"}}); }},
      {"obligation blocked",
       [&] {
         rewrite_obligation(
             {{"state", "'blocked'"}, {"completed_usn", "NULL"}, {"failure_category", "'usn_mismatch'"}});
       }},
      {"obligation superseded", [&] { rewrite_obligation({{"state", "'superseded'"}, {"completed_usn", "NULL"}}); }},
      {"completed without an attempt", [&] { rewrite_obligation({{"attempt_count", "0"}}); }},
      {"bound before the snapshot's USN", [&] { rewrite_obligation({{"expected_usn", "6"}}); }},
      {"receipt not reconciled", [&] { exec("UPDATE mutation_receipts SET state='acknowledged'"); }},
      {"snapshot superseded", [&] { exec("UPDATE stable_content_snapshots SET snapshot_state='superseded'"); }},
      {"upload still running", [&] { exec("UPDATE operation_attempts SET state='running',finished_unix_ms=NULL"); }},
      {"deduplicated upload with a checkpoint",
       [&] { exec("INSERT INTO transfer_checkpoints VALUES ('root-a','op-4','part',0,0,10,10,NULL,NULL,1)"); }},
      {"new authority generation under another tag",
       [&] {
         exec("INSERT INTO root_authority_generations VALUES ('root-a',2," + x(hex(32, 1)) + "," + x(hex(32, 2)) +
              "," + x(root_dir_hex) + "," + x(hex(32, 3)) + "," + other_tag + ",1,2)");
       }},
      {"registration under another tag", [&] { exec("UPDATE sync_root_platforms SET registration_tag=" + other_tag); }},
      {"successor last seen before the bind",
       [&] { exec("UPDATE local_objects SET observed_usn=4 WHERE local_object_id=" + blob(32, 0xb1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.change();
    const std::string before = tables();
    EXPECT_FALSE(satisfied());
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(ReplacementBindCheckTest, an_upload_whose_lineage_cannot_be_read_is_invalid_stored_data) {
  // Whether a newer edit superseded the upload is asked first; the check
  // cannot go on without that answer, and reports its loss as data it
  // cannot trust rather than as the read that failed.
  exec("DROP TABLE stable_content_snapshots");
  auto r = core::check_upload_replacement_bind(store(), as_root("root-a"), as_operation("op-4"), false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::invalid_stored_data);
}

TEST_F(ReplacementBindCheckTest, open_obligations_are_listed_by_item_within_bounds) {
  auto none = core::read_replacement_bind_obligation(store(), as_root("root-a"), std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_TRUE(none->empty());

  rewrite_obligation({{"state", "'pending'"}, {"completed_usn", "NULL"}});
  auto listed = core::read_replacement_bind_obligation(store(), as_root("root-a"), std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(listed) << listed.error().describe();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().item_id, "item-1");
  EXPECT_EQ(listed->front().file_update_operation_id, "op-4");
  EXPECT_EQ(listed->front().state, core::ReplacementBindState::pending);
  EXPECT_EQ(listed->front().attempt_count, 1);
  std::array<std::uint8_t, 16> fingerprint{};
  fingerprint.fill(0x0f);
  EXPECT_EQ(listed->front().fingerprint, fingerprint);

  auto after = core::read_replacement_bind_obligation(store(), as_root("root-a"), "item-1", std::nullopt, 64);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto of_item = core::read_replacement_bind_obligation(store(), as_root("root-a"), std::nullopt, "item-1", 1);
  ASSERT_TRUE(of_item);
  EXPECT_EQ(of_item->size(), 1u);

  struct Bound {
    const char* name;
    std::optional<std::string> after;
    std::optional<std::string> item;
    std::size_t limit;
  };
  const std::string too_long(1025, 'i');
  for (const Bound& b : {Bound{"limit 0", std::nullopt, std::nullopt, 0},
                         Bound{"limit 65", std::nullopt, std::nullopt, 65},
                         Bound{"empty cursor", "", std::nullopt, 1}, Bound{"empty item", std::nullopt, "", 1},
                         Bound{"item too long", std::nullopt, too_long, 1}}) {
    SCOPED_TRACE(b.name);
    auto r = core::read_replacement_bind_obligation(store(), as_root("root-a"), b.after, b.item, b.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::invalid_stored_data);
  }
}

// The replacing file edited once more (sequence 2, USN 6) after the bind,
// with the item holding what the echo reported.
class EchoReplacementBindTest : public ReplacementBindCheckTest {
 protected:
  void SetUp() override {
    ReplacementBindCheckTest::SetUp();
    edit_again();
  }
  void edit_again() {
    exec("UPDATE mutation_receipts SET semantic_result=NULL;" + journal_entry(2, "6", "'pending'") +
         "UPDATE local_objects SET local_change_sequence=2,observed_usn=6,last_event_id='ev-b1-2' "
         "WHERE local_object_id=" + blob(32, 0xb1) + ";");
  }
  static std::string journal_entry(int sequence, const std::string& usn, const std::string& status) {
    return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
           "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,"
           "replay_facts_digest) VALUES ('root-a','ev-b1-" + std::to_string(sequence) + "'," + blob(32, 0xb1) + "," +
           std::to_string(sequence) + ",'watcher_scan','content_modified'," + blob(32, 0xb2) + ",1,0," + blob(8, 1) +
           "," + usn + ",0,5,NULL,'" + bind_placement + "',NULL,NULL,NULL," + status + ",0," +
           std::to_string(sequence) + ",zeroblob(32));";
  }
  bool ready() {
    auto r = core::check_echo_replacement_bind(store(), as_root("root-a"), as_operation("op-4"));
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r.value_or(false);
  }
};

TEST_F(EchoReplacementBindTest, content_edits_after_the_bind_start_a_follow_up) {
  EXPECT_TRUE(ready());
  // A third edit with a rising USN keeps the run clean.
  exec(journal_entry(3, "7", "'pending'") +
       "UPDATE local_objects SET local_change_sequence=3,observed_usn=7,last_event_id='ev-b1-3' "
       "WHERE local_object_id=" + blob(32, 0xb1));
  EXPECT_TRUE(ready());
}

TEST_F(EchoReplacementBindTest, a_planned_or_out_of_order_edit_or_a_later_snapshot_is_no_follow_up) {
  const auto third = [&](const std::string& usn, const std::string& status) {
    reset();
    edit_again();
    exec(journal_entry(3, usn, status) +
         "UPDATE local_objects SET local_change_sequence=3,observed_usn=7,last_event_id='ev-b1-3' "
         "WHERE local_object_id=" + blob(32, 0xb1));
  };
  third("7", "'pending'");
  exec("UPDATE local_observation_journal SET status='coalesced' WHERE event_id='ev-b1-2'");
  EXPECT_FALSE(ready());
  third("6", "'pending'");  // the USN does not rise from sequence 2 to 3
  EXPECT_FALSE(ready());
  third("7", "'pending'");
  exec("INSERT INTO stable_content_snapshots VALUES ('root-a'," + blob(32, 0xb1) + ",2," + blob(32, 0xb2) +
       ",1,0,'md5'," + blob(16, 0x0e) + ",0,5," + blob(8, 1) + ",6,'stable',NULL,NULL,0)");
  EXPECT_FALSE(ready());
  third("7", "'pending'");
  EXPECT_TRUE(ready());
  exec("UPDATE item_runtime_states SET local_mutation_state='dirty',local_change_sequence=3");
  EXPECT_FALSE(ready());
}

// What follows the echoed update op-4: its own completed bind starts the
// clean follow-up the second edit makes.
TEST_F(EchoReplacementBindTest, an_updates_own_clean_bind_explains_what_followed_it) {
  const auto followed = [&] {
    auto r = core::file_update_followup_uploads(store(), as_root("root-a"), as_operation("op-4"));
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r.value_or(true);
  };
  const std::string before = tables();
  EXPECT_TRUE(followed());
  EXPECT_EQ(tables(), before);
  // The journal's start-up proof asks it on its bare connection alike.
  auto on_connection = core::file_update_followup_uploads(conn(), as_root("root-a"), as_operation("op-4"));
  ASSERT_TRUE(on_connection) << on_connection.error().describe();
  EXPECT_TRUE(*on_connection);
  // Without that, the replacement lanes and follow-up uploads would have to
  // explain it, which they are not yet proven to.
  exec("UPDATE item_runtime_states SET local_mutation_state='dirty',local_change_sequence=2");
  EXPECT_FALSE(followed());
  // The bind obligations of the item: the completed bind onto a file that
  // was edited again is neither confirmed nor settled on its new file.
  auto bound = core::check_echo_bind_obligations(store(), as_root("root-a"), as_operation("op-4"));
  ASSERT_TRUE(bound) << bound.error().describe();
  EXPECT_FALSE(*bound);

  bound = core::check_echo_bind_obligations(conn(), as_root("root-a"), as_operation("op-4"));
  ASSERT_TRUE(bound) << bound.error().describe();
  EXPECT_FALSE(*bound);

  exec("DROP TABLE remote_apply_lease_facts");
  bound = core::check_echo_bind_obligations(store(), as_root("root-a"), as_operation("op-4"));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(bound.error().database.kind, core::StoreErrorKind::sqlite);
  // Asked on the bare connection, the same failure comes back.
  bound = core::check_echo_bind_obligations(conn(), as_root("root-a"), as_operation("op-4"));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(bound.error().database.kind, core::StoreErrorKind::sqlite);
}

// The dirty replacing file 0xb1 as seen from the object: carried by exactly
// one completed bind whose follow-up is clean, and still of the size and time
// the bind covered.
class DirtyObjectBindTest : public EchoReplacementBindTest {
 protected:
  bool settled(std::uint8_t object = 0xb1) {
    auto r = core::dirty_object_bind_settled(store(), as_root("root-a"), core::LocalObjectId(filled<32>(object)));
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r.value_or(false);
  }
  bool covered() {
    auto r = core::completed_bind_covers_object(store(), as_root("root-a"), core::LocalObjectId(filled<32>(0xb1)));
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r.value_or(false);
  }
  void third_edit() {
    exec(journal_entry(3, "7", "'pending'") +
         "UPDATE local_objects SET local_change_sequence=3,observed_usn=7,last_event_id='ev-b1-3' "
         "WHERE local_object_id=" + blob(32, 0xb1));
  }
};

TEST_F(DirtyObjectBindTest, the_one_carrying_bind_with_a_clean_follow_up_settles_and_covers_the_file) {
  EXPECT_TRUE(settled());
  EXPECT_TRUE(covered());
  // The replaced old object is not what the bind carries.
  EXPECT_FALSE(settled(0xa1));
  third_edit();
  EXPECT_TRUE(settled());
  EXPECT_TRUE(covered());
}

TEST_F(DirtyObjectBindTest, a_bind_that_does_not_carry_the_file_as_it_is_settles_nothing) {
  struct Case {
    const char* name;
    std::string change;
    Cols obligation = {};
  };
  const std::string b1 = " WHERE local_object_id=" + blob(32, 0xb1);
  for (const Case& c : {
           Case{"not dirty", "UPDATE local_objects SET dirty_state='clean'" + b1},
           Case{"bind still pending", "", {{"state", "'pending'"}, {"completed_usn", "NULL"}}},
           Case{"bind at the file's latest change", "", {{"local_sequence", "2"}}},
           Case{"link validated after the bind", "UPDATE platform_item_links SET last_validated_usn=6"},
           Case{"echo revision not applied", "UPDATE item_runtime_states SET applied_revision=5"},
           Case{"remote action pending", "UPDATE item_runtime_states SET pending_remote_action='metadata'"},
           Case{"link on another generation", "UPDATE platform_item_links SET identity_generation=2"},
           Case{"item tombstoned", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'"},
           Case{"item content differs", "UPDATE sync_tree_items SET content_hash='fp-5' WHERE item_id='item-1'"},
           // Two completed binds onto the file leave it ambiguous.
           Case{"second bind",
                "PRAGMA foreign_keys=OFF;INSERT INTO local_replacement_bind_obligations SELECT root_key,item_id,scope_id,'op-9',"
                "echo_revision,authority_generation,old_local_object_id,old_platform_key,old_identity_generation,"
                "old_validated_usn,new_local_object_id,new_platform_key,new_identity_generation,creation_evidence,"
                "local_sequence,journal_id,expected_usn,logical_size,fingerprint,state,attempt_count,"
                "failure_category,completed_usn FROM local_replacement_bind_obligations"},
       }) {
    SCOPED_TRACE(c.name);
    reset();
    edit_again();
    ASSERT_TRUE(settled());
    if (!c.obligation.empty()) rewrite_obligation(c.obligation);
    if (!c.change.empty()) exec(c.change);
    EXPECT_FALSE(settled());
    EXPECT_FALSE(covered());
  }
}

TEST_F(DirtyObjectBindTest, an_observation_after_the_bind_of_another_size_or_time_is_not_covered) {
  // Journal facts are immutable: the second edit is written with the other
  // size or time in place of the fixture's 0 bytes at time 5.
  for (const char* seen : {",9,5,", ",0,6,"}) {
    SCOPED_TRACE(seen);
    reset();
    std::string entry = journal_entry(2, "6", "'pending'");
    entry.replace(entry.find(",0,5,NULL,"), 5, seen);
    exec("UPDATE mutation_receipts SET semantic_result=NULL;" + entry +
         "UPDATE local_objects SET local_change_sequence=2,observed_usn=6,last_event_id='ev-b1-2' "
         "WHERE local_object_id=" + blob(32, 0xb1));
    third_edit();
    EXPECT_TRUE(settled());
    EXPECT_FALSE(covered());
  }
}

TEST_F(DirtyObjectBindTest, a_failed_read_is_a_load_failure) {
  exec("DROP TABLE local_replacement_bind_obligations");
  for (auto r : {core::dirty_object_bind_settled(store(), as_root("root-a"), core::LocalObjectId(filled<32>(0xb1))),
                 core::completed_bind_covers_object(store(), as_root("root-a"),
                                                    core::LocalObjectId(filled<32>(0xb1)))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::sqlite);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

// Recording a platform's rename, move or delete callback: the main roads,
// one row per refusal, and that every refusal leaves the file as it was.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/delete_refusal_detail.h"
#include "model/operation/diagnostic_probe.h"
#include "model/random_source.h"
#include "store/db/change_counter.h"
#include "store/echo/observation_sequence_reservation.h"
#include "store/echo/same_content_claims.h"
#include "store/roots/observation_sequence.h"
#include "store/roots/preoperation_proposal.h"
#include "support/schema_db.h"
#include "store/roots/delete_journal_rows.h"
#include "support/settled_callback_rows.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::file_key_hex;
using test::folder_key_hex;
using test::folder_object_hex;
using test::folder_token_hex;
using test::hex;
using test::journal_entry;
using test::object_id_hex;
using test::placement_json;
using test::root_dir_hex;
using test::tag_hex;
using test::token_hex;
using test::x;

using test::callback_identity_blob;
using test::file_callback;
using test::folder_callback;
using test::settled_callback_rows;

// Computed outside this code (Python's hashlib) over the framing the
// rename test names.
constexpr const char* golden_rename_digest = "d531d046ee3736a4c81d92168d8b6ec4bdbe3dbf36f6eddc8074dc7e2454e283";

const std::string b_txt_at_top = placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex);
const std::string a_txt_in_docs = placement_json("docs/a.txt", "a.txt", "platform_directory", folder_key_hex, 555);

class PreoperationProposals : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(settled_callback_rows());
  }

  std::expected<RecordedPreoperationProposal, ProposalFailure> record(const PreoperationProposalRequest& r,
                                                                      std::int64_t authority_generation = 1) {
    return record_preoperation_proposal(store(), RootKey::from("root-a").value(), authority_generation, r,
                                        held_);
  }

  void expect_reopens() {
    store_.reset();
    auto reopened = create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(reopened) << reopened.error().describe();
    store_.emplace(std::move(*reopened));
  }

  SameContentClaimRegistry held_;
};

TEST_F(PreoperationProposals, a_rename_within_the_parent_writes_one_entry_and_one_accepted_proposal) {
  auto recorded = record(file_callback(PreoperationKind::rename, "b.txt"));
  ASSERT_TRUE(recorded) << static_cast<int>(recorded.error().kind) << " " << int(recorded.error().reason);
  EXPECT_EQ(recorded->recorded_kind, PreoperationKind::rename);
  EXPECT_EQ(recorded->sequence, 5);
  EXPECT_EQ(recorded->identity_generation, 3u);
  EXPECT_FALSE(recorded->is_directory);
  // Computed outside this code: SHA-256 over "preoperation-v1", the root key,
  // 32 x 0xc1, 32 x 0x0a, sequence 5 big-endian, "rename" and both placements.
  EXPECT_EQ(recorded->proposal_id,
            "preoperation-proposal-" + std::string(golden_rename_digest));
  EXPECT_EQ(text("SELECT kind||'|'||status||'|'||source||'|'||sequence||'|'||durable_order||'|'||after_placement"
                 " FROM local_observation_journal"),
            "renamed|pending|cfapi|5|1|" + b_txt_at_top);
  EXPECT_EQ(text("SELECT proposal_kind||'|'||decision_state||'|'||completion_state||'|'||destination_placement||'|'||"
                 "(deadline_unix_ms-created_unix_ms)||'|'||event_id FROM preoperation_proposals"),
            "rename|accepted|pending|" + b_txt_at_top + "|2000|preoperation-event-" + golden_rename_digest);
  EXPECT_EQ(text("SELECT next_local_observation_order||'' FROM sync_roots"), "2");
  expect_reopens();
}

TEST_F(PreoperationProposals, the_recorded_kind_follows_the_places_not_the_request) {
  struct Case {
    const char* name;
    PreoperationKind requested;
    const char* target;
    PreoperationKind recorded;
    std::string destination;
  };
  const Case cases[] = {
      {"move into docs", PreoperationKind::move, "docs/a.txt", PreoperationKind::move, a_txt_in_docs},
      {"rename that changes the parent", PreoperationKind::rename, "docs\\a.txt", PreoperationKind::move,
       a_txt_in_docs},
      {"move that keeps the parent", PreoperationKind::move, "/b.txt", PreoperationKind::rename, b_txt_at_top},
      {"own name again", PreoperationKind::rename, "a.txt", PreoperationKind::rename,
       placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorded = record(file_callback(c.requested, c.target));
    ASSERT_TRUE(recorded) << int(recorded.error().kind) << " " << int(recorded.error().reason);
    EXPECT_EQ(recorded->recorded_kind, c.recorded);
    EXPECT_EQ(text("SELECT destination_placement FROM preoperation_proposals"), c.destination);
    EXPECT_EQ(text("SELECT kind FROM local_observation_journal"),
              c.recorded == PreoperationKind::move ? "moved" : "renamed");
    remove_store_file();
    StoreFileTest::SetUp();
    exec(settled_callback_rows());
  }
}

TEST_F(PreoperationProposals, a_file_delete_is_recorded_without_a_destination) {
  auto recorded = record(file_callback(PreoperationKind::deletion, std::nullopt));
  ASSERT_TRUE(recorded) << int(recorded.error().kind) << " " << int(recorded.error().reason);
  EXPECT_EQ(recorded->recorded_kind, PreoperationKind::deletion);
  EXPECT_EQ(recorded->sequence, 5);
  EXPECT_EQ(text("SELECT kind||'|'||coalesce(after_placement,'none')||'|'||before_placement"
                 " FROM local_observation_journal"),
            "deleted|none|" + placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex));
  EXPECT_EQ(text("SELECT proposal_kind||'|'||coalesce(destination_placement,'none')||'|'||"
                 "coalesce(sealed_upload_operation_id,'none') FROM preoperation_proposals"),
            "delete|none|none");
  expect_reopens();
}

TEST_F(PreoperationProposals, two_callbacks_take_consecutive_durable_orders) {
  ASSERT_TRUE(record(file_callback(PreoperationKind::rename, "b.txt")));
  auto folder = record(folder_callback(PreoperationKind::rename, "papers"));
  ASSERT_TRUE(folder) << int(folder.error().kind) << " " << int(folder.error().reason);
  EXPECT_TRUE(folder->is_directory);
  EXPECT_EQ(text("SELECT group_concat(durable_order,',') FROM (SELECT durable_order FROM local_observation_journal"
                 " ORDER BY durable_order)"),
            "1,2");
  EXPECT_EQ(text("SELECT next_local_observation_order||'' FROM sync_roots"), "3");
  expect_reopens();
}

TEST_F(PreoperationProposals, the_same_callback_twice_is_refused_and_writes_nothing_more) {
  ASSERT_TRUE(record(file_callback(PreoperationKind::rename, "b.txt")));
  const std::string before = test::image(conn());
  auto again = record(file_callback(PreoperationKind::rename, "b.txt"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ProposalFailureKind::refused);
  EXPECT_EQ(again.error().reason, 3);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(PreoperationProposals, a_retry_after_a_lost_commit_acknowledgement_is_refused_as_already_recorded) {
  conn().report_next_commit_failed_for_testing();
  auto first = record(file_callback(PreoperationKind::rename, "b.txt"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ProposalFailureKind::store_error);
  EXPECT_EQ(first.error().error.database.operation, StoreOperation::commit);
  auto retry = record(file_callback(PreoperationKind::rename, "b.txt"));
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().reason, 3);
  EXPECT_EQ(text("SELECT count(*)||'' FROM preoperation_proposals"), "1");
  EXPECT_EQ(text("SELECT count(*)||'' FROM local_observation_journal"), "1");
}

TEST_F(PreoperationProposals, a_temporary_rename_of_a_dirty_file_is_taken_in_place) {
  exec("UPDATE local_objects SET dirty_state='dirty' WHERE kind='file';");
  auto recorded = record(file_callback(PreoperationKind::rename, "a.txt.tmp"));
  ASSERT_TRUE(recorded) << int(recorded.error().kind) << " " << int(recorded.error().reason);
  EXPECT_EQ(recorded->recorded_kind, PreoperationKind::rename);
}

// Every refusal, invalid request and unresolved destination leaves the file
// byte for byte as it was.
TEST_F(PreoperationProposals, every_failure_leaves_the_store_unchanged) {
  struct Case {
    const char* name;
    std::string setup;
    PreoperationProposalRequest request;
    ProposalFailureKind kind;
    std::uint8_t reason;
    std::int64_t authority_generation = 1;
  };
  auto with = [](PreoperationProposalRequest r, auto change) {
    change(r);
    return r;
  };
  using K = PreoperationKind;
  using F = ProposalFailureKind;
  const auto rename_to_b = file_callback(K::rename, "b.txt");
  const std::string second_object =
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "pending_revision,platform_identity_generation) VALUES ('root-a','item-2','scope-1',1,'active','present',"
      "'online_only','clean','none','none','unspecified',NULL,1);"
      "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0x0b)) + "," +
      x(test::key_hex(PlatformKeyKind::file, 0x4c)) + ",1,100,NULL,NULL,'file','present','clean','item-2','scope-1','" +
      b_txt_at_top + "',5,0,1,NULL,NULL,NULL,NULL,'ev-2',0,3);";
  const std::string many_children =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<255)"
      " INSERT INTO sync_tree_items SELECT 'root-a','child-'||i,'scope-root','scope-1','file','c'||i||'.txt',1,0,0,"
      "1,1,'fp' FROM n;";
  const Case cases[] = {
      {"authority generation not active", "", rename_to_b, F::refused, 1, 2},
      {"registration tag differs", "", with(rename_to_b, [](auto& r) { r.placeholder_identity = callback_identity_blob(0x11, 3, 0x78); }),
       F::refused, 2},
      {"no object behind the link", "", with(rename_to_b, [](auto& r) { r.placeholder_identity = callback_identity_blob(0x12, 3); }),
       F::refused, 5},
      {"delete of an unsettled object", "UPDATE item_runtime_states SET pending_remote_action='content' WHERE item_id='item-1';",
       file_callback(K::deletion, std::nullopt), F::refused, 5},
      {"rename of an unsettled object", "UPDATE item_runtime_states SET applied_revision=7 WHERE item_id='item-1';",
       rename_to_b, F::refused, 5},
      {"a later journal entry exists",
       "INSERT INTO local_observation_journal VALUES ('root-a','ev-later'," + x(object_id_hex) + ",5,'watcher_scan',"
       "'metadata_modified'," + x(file_key_hex) + ",3,100,NULL,NULL,5,0,NULL,'" +
       placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex) + "',NULL,NULL,NULL,'settled',0,7," +
       x(hex(32, 1)) + ");",
       rename_to_b, F::refused, 5},
      {"object generation differs from the link",
       "UPDATE platform_item_links SET identity_generation=4 WHERE item_id='item-1';",
       with(rename_to_b, [](auto& r) { r.placeholder_identity = callback_identity_blob(0x11, 4); }), F::refused, 14},
      {"expected local change differs", "", with(rename_to_b, [](auto& r) { r.expected_local_change_sequence = 3; }),
       F::refused, 15},
      {"expected remote revision differs", "", with(rename_to_b, [](auto& r) { r.expected_remote_revision = 9; }),
       F::refused, 15},
      {"directory flag on a file", "", with(rename_to_b, [](auto& r) { r.is_directory = true; }), F::refused, 16},
      {"dirty file to a lasting name", "UPDATE local_objects SET dirty_state='dirty' WHERE kind='file';", rename_to_b,
       F::refused, 17},
      {"move that renames", "", file_callback(K::move, "docs/c.txt"), F::refused, 20},
      {"folder into itself", "", folder_callback(K::move, "docs/docs"), F::refused, 22},
      {"another object holds the name", second_object, rename_to_b, F::refused, 23},
      {"a reservation holds the name",
       "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','b.txt','item','item-9',NULL,'b.txt');",
       rename_to_b, F::refused, 24},
      {"a remote child holds the name",
       "INSERT INTO sync_tree_items VALUES ('root-a','item-3','scope-root','scope-1','file','B.TXT',1,0,0,1,1,'fp');",
       rename_to_b, F::refused, 25},
      {"more than 256 live children", many_children, rename_to_b, F::refused, 26},
      {"sequence would overflow",
       "UPDATE local_objects SET local_change_sequence=9223372036854775807 WHERE kind='file';", rename_to_b,
       F::refused, 27},
      {"folder delete while sealing is unavailable", "", folder_callback(K::deletion, std::nullopt), F::store_error, 0},
      {"not a placeholder blob", "", with(rename_to_b, [](auto& r) { r.placeholder_identity.pop_back(); }), F::invalid, 0},
      {"observed time too late", "",
       with(rename_to_b, [](auto& r) { r.observed_unix_ms = std::numeric_limits<std::int64_t>::max() - 1999; }),
       F::invalid, 0},
      {"rename without a target", "", file_callback(K::rename, std::nullopt), F::invalid, 0},
      {"target under an unknown folder", "", file_callback(K::move, "nowhere/a.txt"), F::destination_unresolved, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) exec(c.setup);
    const std::string before = test::image(conn());
    auto r = record(c.request, c.authority_generation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().reason, c.reason);
    EXPECT_EQ(test::image(conn()), before);
    remove_store_file();
    StoreFileTest::SetUp();
    exec(settled_callback_rows());
  }
}

// Refusals that need more than rows: a same-content claim in flight on the
// object, a parent the name cannot be reserved under, and a proposal row
// that would not lie above the fence this open set.
TEST_F(PreoperationProposals, a_held_object_an_unreservable_parent_and_the_fence_refuse) {
  {
    auto token = held_.try_claim({"root-a", *LocalObjectId::from_bytes(std::vector<std::uint8_t>(32, 0x0a))});
    ASSERT_TRUE(token);
    const std::string before = test::image(conn());
    auto r = record(file_callback(PreoperationKind::deletion, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProposalFailureKind::refused);
    EXPECT_EQ(r.error().reason, 7);
    EXPECT_EQ(test::image(conn()), before);
  }
  {
    exec("UPDATE item_runtime_states SET applied_revision=0 WHERE item_id='scope-root';");
    const std::string before = test::image(conn());
    auto r = record(file_callback(PreoperationKind::rename, "b.txt"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProposalFailureKind::refused);
    EXPECT_EQ(r.error().reason, 21);
    EXPECT_EQ(test::image(conn()), before);
    exec("UPDATE item_runtime_states SET applied_revision=1 WHERE item_id='scope-root';");
  }
  auto conn2 = sql::Connection::open(dir_.file("sync-state.sqlite"), sql::OpenMode::read_write);
  ASSERT_TRUE(conn2);
  StateStore fenced(std::move(*conn2), 1'000'000, std::make_shared<StoreChangeCounter>(), os_random_source());
  const std::string before = test::image(conn());
  auto r = record_preoperation_proposal(fenced, RootKey::from("root-a").value(), 1,
                                        file_callback(PreoperationKind::rename, "b.txt"), held_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProposalFailureKind::refused);
  EXPECT_EQ(r.error().reason, 28);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(PreoperationProposals, a_folder_under_its_own_accepted_delete_seal_is_refused_with_a_description) {
  const std::string docs = placement_json("docs", "docs", "root_anchor", root_dir_hex);
  exec("INSERT INTO local_observation_journal VALUES ('root-a','ev-seal'," + x(folder_object_hex) + ",3,'cfapi',"
       "'deleted'," + x(folder_key_hex) + ",1,555,X'0102030405060708',300,0,0,'" + docs +
       "',NULL,NULL,NULL,NULL,'pending',0,50," + x(hex(32, 9)) + ");"
       "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
       "sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,deadline_unix_ms)"
       " VALUES ('root-a','p-seal'," + x(hex(32, 9)) + ",'ev-seal'," + x(folder_object_hex) + ",3,'delete','" + docs +
       "','accepted','pending',0,2000);"
       "INSERT INTO directory_delete_seals VALUES ('root-a','p-seal',1,1,1,1,1," + x(root_dir_hex) + ",'{}',0," +
       x(hex(32, 3)) + ",'accepted');");
  const std::string before = test::image(conn());
  auto refused = record(folder_callback(PreoperationKind::rename, "papers"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProposalFailureKind::refused);
  EXPECT_EQ(refused.error().reason, 6);
  EXPECT_EQ(test::image(conn()), before);
  auto detail = take_delete_refusal_detail();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->rejection_reason, "source_owned");
  EXPECT_EQ(detail->delete_owner_kind, "unknown");
  EXPECT_EQ(detail->delete_gap_bucket, "not_applicable");
  EXPECT_EQ(detail->callback_item_kind, "directory");
  EXPECT_EQ(detail->seal_status, std::optional<std::uint8_t>(2));
  // The next call starts with an empty slot.
  ASSERT_TRUE(record(file_callback(PreoperationKind::rename, "b.txt")));
  EXPECT_FALSE(last_delete_refusal_detail());
}

TEST_F(PreoperationProposals, an_observed_time_2000_below_the_largest_gives_the_largest_deadline) {
  auto r = file_callback(PreoperationKind::rename, "b.txt");
  r.observed_unix_ms = std::numeric_limits<std::int64_t>::max() - 2000;
  ASSERT_TRUE(record(r));
  EXPECT_EQ(text("SELECT deadline_unix_ms||'' FROM preoperation_proposals"), "9223372036854775807");
}

TEST_F(PreoperationProposals, a_missing_source_leaves_its_probe_for_the_caller) {
  (void)take_refusal_probe();
  auto r = file_callback(PreoperationKind::rename, "b.txt");
  r.placeholder_identity = callback_identity_blob(0x12, 3);
  ASSERT_FALSE(record(r));
  auto probe = take_refusal_probe();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->refusal_site, RefusalSite::catalog_source_lookup);
  EXPECT_EQ(probe->refusal_predicate, RefusalPredicate::current_source_missing);
  EXPECT_TRUE(probe->file_rename);
}

using ObservationSequences = PreoperationProposals;

const LocalObjectId file_object = LocalObjectId(LocalObjectId::Bytes{0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a,
                                                                     0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a,
                                                                     0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a,
                                                                     0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a});

TEST_F(ObservationSequences, called_off_deletes_are_stepped_over_and_other_gaps_refused_with_a_description) {
  struct Case {
    const char* name;
    std::string rows;
    std::optional<std::int64_t> sequence;  // none: refused
    const char* bucket = "";
    const char* state = "";
    std::array<bool, 4> flags{};
  };
  std::string six;
  for (int i = 8; i <= 13; ++i) six += journal_entry(i, "settled", std::nullopt);
  const Case cases[] = {
      {"no entries", "", 8},
      {"two cancelled deletes", journal_entry(8, "settled", "cancelled") + journal_entry(9, "suppressed", "cancelled"),
       10},
      {"an entry without a proposal", journal_entry(8, "settled", std::nullopt), std::nullopt, "one", "nondelete",
       {false, false, false, true}},
      {"a pending and a cancelled delete", journal_entry(8, "settled", "cancelled") + journal_entry(9, "pending", "pending"),
       std::nullopt, "two_to_four", "mixed", {true, false, true, false}},
      {"six entries", six, std::nullopt, "five_or_more", "nondelete", {false, false, false, true}},
  };
  const RootKey root = RootKey::from("root-a").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.rows.empty()) exec(c.rows);
    clear_delete_refusal_detail();
    auto r = reserve_observation_sequence(store(), root, file_object, 7);
    if (c.sequence) {
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(*r, *c.sequence);
      EXPECT_FALSE(last_delete_refusal_detail());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().database.operation, StoreOperation::write);
      EXPECT_EQ(r.error().database.kind, StoreErrorKind::invalid_stored_data);
      auto detail = take_delete_refusal_detail();
      ASSERT_TRUE(detail);
      EXPECT_EQ(detail->rejection_reason, "delete_reservation_gap");
      EXPECT_EQ(detail->delete_owner_kind, "not_applicable");
      EXPECT_EQ(detail->delete_gap_bucket, c.bucket);
      EXPECT_EQ(detail->delete_reservation_state, c.state);
      EXPECT_EQ(detail->reserved_flags, c.flags);
      EXPECT_EQ(detail->delete_sequence_relation, "reserved_ahead");
      EXPECT_EQ(detail->callback_item_kind, "file");
    }
    remove_store_file();
    StoreFileTest::SetUp();
    exec(settled_callback_rows());
  }
}

TEST_F(ObservationSequences, a_pending_accepted_delete_at_the_top_is_found_but_still_refuses_a_new_delete) {
  exec(journal_entry(8, "settled", "cancelled") + journal_entry(9, "pending", "pending"));
  const RootKey root = RootKey::from("root-a").value();
  auto outcome = next_observation_sequence(store(), root, file_object, 7);
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_EQ(*outcome, (ObservationSequenceOutcome{ObservationSequenceKind::at_pending_delete, 9}));
  EXPECT_FALSE(reserve_observation_sequence(store(), root, file_object, 7));
  // A second delete callback meets the same pending delete.
  auto recorded = record(file_callback(PreoperationKind::deletion, std::nullopt));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind, ProposalFailureKind::store_error);
  EXPECT_EQ(recorded.error().error.database.kind, StoreErrorKind::invalid_stored_data);
}

TEST_F(ObservationSequences, a_delete_after_called_off_deletes_takes_the_next_free_sequence) {
  exec(journal_entry(5, "settled", "cancelled") + journal_entry(6, "suppressed", "cancelled"));
  auto recorded = record(file_callback(PreoperationKind::deletion, std::nullopt));
  ASSERT_TRUE(recorded) << int(recorded.error().kind) << " " << int(recorded.error().reason);
  EXPECT_EQ(recorded->sequence, 7);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

// Planning a new local file's first upload: the main road and its replay,
// the answers that plan nothing, one row per failure stage (each leaving the
// store as it was), and the check that a blocked first upload still
// describes the file.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/item_state/platform_key_hex.h"
#include "model/operation/upload_digests.h"
#include "store/db/state_store.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/roots/unlinked_create_fixture.h"
#include "store/roots/blocked_unlinked_create_check.h"
#include "store/roots/unlinked_create_upload_plan.h"
#include "store/roots/upload_candidate_queries.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::file_key_hex;
using test::in_docs_placement;
using test::new_file_id;
using test::new_file_rows;
using test::top_placement;
using test::unlocked_journal;
using test::unlocked_tasks;
using test::folder_key_hex;
using test::folder_object_hex;
using test::hex;
using test::object_id_hex;
using test::placement_json;
using test::root_dir_hex;
using test::x;

// Computed outside this code (Python's hashlib) over the tag, a zero byte,
// "root-a", 32 bytes of 0x0a and the sequence big-endian.
constexpr const char* golden_operation_id = "b1d6e2eb2fd305e0b7f11bad245bdf93a4f6eb0589915deca984000a30c4b0b9";
constexpr const char* golden_mutation_id = "e03480f833790ba10496beab54c638d346d3fd9f28de171543420ec0edffd44c";
constexpr const char* golden_operation_id_2 = "aebf557a8765874514c1b22f987cdabf065af35133d59b5081bc66dbd5d77c59";

// The request the upload pipeline makes for the file as observed at
// `sequence` (size, modification time and USN as given).
UnlinkedCreateUploadRequest request_for(std::uint64_t sequence = 1, std::uint64_t size = 10,
                                        std::uint64_t modified = 50, std::uint64_t usn = 700,
                                        bool at_top = true) {
  UploadObservationFacts facts;
  facts.platform_key = *parse_platform_key_hex(file_key_hex);
  facts.platform_identity_generation = 1;
  facts.sequence = sequence;
  facts.creation_evidence = 100;
  facts.modified_100ns = modified;
  facts.size = size;
  facts.usn_position = UsnJournalPosition{{1, 2, 3, 4, 5, 6, 7, 9}, usn};
  facts.stable_parent_platform_key = *parse_platform_key_hex(at_top ? root_dir_hex : folder_key_hex);
  facts.stable_parent_creation_100ns = at_top ? 0 : 555;
  facts.stable_parent_kind = at_top ? StableParentKind::root_anchor : StableParentKind::platform_directory;
  UnlinkedCreateUploadRequest r;
  r.provenance = upload_snapshot_provenance_digest(new_file_id(), facts).provenance();
  r.snapshot_size = size;
  r.snapshot_md5.fill(0xc8);
  return r;
}

class UnlinkedCreateUploads : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(new_file_rows());
  }

  std::expected<UnlinkedCreatePlanOutcome, UnlinkedCreatePlanFailure> plan(const UnlinkedCreateUploadRequest& r) {
    return plan_unlinked_file_create_upload(store(), RootKey::from("root-a").value(), r);
  }
  std::int64_t count(const std::string& q) { return conn().query_i64(q).value_or(-1); }

  // Plans the first upload, then lets the service block it ("reconcile
  // first") and the user save the file again (12 bytes, USN 800).
  void block_and_save_again() {
    auto first = plan(request_for());
    ASSERT_TRUE(first) << word(first.error().stage);
    exec(std::string("INSERT INTO operation_attempts VALUES ('root-a','") + golden_operation_id +
         "',1,'blocked',1,NULL,100,NULL,0,'reconcile_mutation',0);"
         "INSERT INTO local_observation_journal VALUES ('root-a','ev-2'," + x(object_id_hex) +
         ",2,'watcher_scan','content_modified'," + x(file_key_hex) + ",1,100,X'0102030405060709',800,12,60,NULL,'" +
         top_placement + "',NULL,NULL,NULL,'pending',0,6," + x(hex(32, 2)) + ");"
         "UPDATE local_objects SET current_size=12,current_modified_100ns=60,observed_usn=800,"
         "local_change_sequence=2,last_event_id='ev-2',last_order=6 WHERE kind='file';");
  }
  static UnlinkedCreateUploadRequest second_save() {
    auto r = request_for(2, 12, 60, 800);
    r.authority_generation = 1;
    return r;
  }
};

TEST_F(UnlinkedCreateUploads, a_new_file_is_planned_once_with_its_name_reserved) {
  auto r = plan(request_for());
  ASSERT_TRUE(r) << word(r.error().stage);
  ASSERT_EQ(r->kind, UnlinkedCreatePlanKind::planned);
  ASSERT_TRUE(r->operation_id);
  EXPECT_EQ(r->operation_id->view(), golden_operation_id);
  EXPECT_EQ(hex_lower(unlinked_create_mutation_digest(RootKey::from("root-a").value(), new_file_id(), 1)),
            golden_mutation_id);

  const std::string op = std::string("'") + golden_operation_id + "'";
  EXPECT_EQ(text("SELECT intent||'/'||executor_family||'/'||priority||'/'||source_event_ids||'/'||"
                 "affected_identities||'/'||expected_revision||'/'||idempotency_key FROM operation_tasks"),
            std::string("upload_content/transfer/p3_user_mutation/[\"ev-1\"]/[\"scope-root\"]/0/") +
                golden_operation_id);
  EXPECT_EQ(text("SELECT json_extract(payload,'$.payload.UploadContent.unlinked_create_request_components') "
                 "FROM operation_tasks"),
            "[\"new.txt\"]");
  EXPECT_EQ(text("SELECT lower(hex(client_mutation_id))||'/'||expected_parent_item_id||'/'||expected_size "
                 "FROM mutation_echo_expectations WHERE operation_id=" + op),
            std::string(golden_mutation_id) + "/scope-root/10");
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id=" + op), "runnable");
  EXPECT_EQ(text("SELECT status||'/'||planned_operation_id FROM local_observation_journal"),
            std::string("planned/") + golden_operation_id);
  EXPECT_EQ(text("SELECT scope_id||'/'||parent_identity||'/'||collision_key||'/'||selected_name||'/'||"
                 "reservation_owner_id FROM namespace_reservations WHERE reservation_owner_kind='local_object'"),
            "scope-1/scope-root/new.txt/new.txt/" + object_id_hex);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stable_content_snapshots WHERE checksum=" + x(hex(16, 0xc8))), 1);

  // Asked again for the same snapshot: the same operation, nothing written.
  const std::string before = test::image(conn());
  auto again = plan(request_for());
  ASSERT_TRUE(again) << word(again.error().stage);
  EXPECT_EQ(again->kind, UnlinkedCreatePlanKind::planned);
  EXPECT_EQ(again->operation_id, r->operation_id);
  EXPECT_EQ(test::image(conn()), before);

  // The planned store opens again.
  store_.reset();
  auto reopened = create_state_store_file(dir_.file("sync-state.sqlite"));
  ASSERT_TRUE(reopened) << reopened.error().describe();
}

TEST_F(UnlinkedCreateUploads, a_file_in_a_linked_folder_is_created_under_that_folder) {
  remove_store_file();
  StoreFileTest::SetUp();
  exec(new_file_rows(in_docs_placement));
  auto r = plan(request_for(1, 10, 50, 700, false));
  ASSERT_TRUE(r) << word(r.error().stage);
  ASSERT_EQ(r->kind, UnlinkedCreatePlanKind::planned);
  EXPECT_EQ(text("SELECT json_extract(payload,'$.payload.UploadContent.unlinked_create_request_components')||"
                 "json_extract(payload,'$.payload.UploadContent.expected_parent_item_id') FROM operation_tasks"),
            "[\"docs\",\"new.txt\"]folder-1");
  EXPECT_EQ(text("SELECT parent_identity||'/'||collision_key FROM namespace_reservations"
                 " WHERE reservation_owner_kind='local_object'"),
            "folder-1/docs/new.txt");
}

TEST_F(UnlinkedCreateUploads, a_replayed_operation_that_no_longer_matches_is_refused) {
  ASSERT_TRUE(plan(request_for()));
  exec(std::string(unlocked_tasks) +
       "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.UploadContent.creation_evidence',101);");
  const std::string before = test::image(conn());
  auto r = plan(request_for());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, UnlinkedCreatePlanStage::candidate_validation);
  EXPECT_EQ(test::image(conn()), before);
}

// Requests that plan nothing commit nothing.
TEST_F(UnlinkedCreateUploads, temporary_names_newer_saves_and_other_owners_plan_nothing) {
  struct Case {
    const char* name;
    std::string rows;
    UnlinkedCreateUploadRequest request;
    UnlinkedCreatePlanKind kind;
  };
  const std::string temporary = placement_json("~$report.docx", "~$report.docx", "root_anchor", root_dir_hex);
  auto with_generation = request_for();
  with_generation.authority_generation = 1;
  auto followup = request_for();
  followup.newer_save_predecessor = "op-earlier";
  const std::string newer_save =
      "INSERT INTO local_observation_journal VALUES ('root-a','ev-2'," + x(object_id_hex) +
      ",2,'watcher_scan','content_modified'," + x(file_key_hex) + ",1,100,X'0102030405060709',800,12,60,NULL,'" +
      top_placement + "',NULL,NULL,NULL,'pending',0,6," + x(hex(32, 2)) + ");"
      "UPDATE local_objects SET current_size=12,current_modified_100ns=60,observed_usn=800,"
      "local_change_sequence=2,last_event_id='ev-2',last_order=6 WHERE kind='file';";
  const std::string planned_elsewhere =
      "INSERT INTO operation_tasks VALUES ('root-a','op-other','plan',1,'upsert_metadata','metadata',"
      "'p3_user_mutation','[]','[]',NULL,'[]','{}','idem-other',1);"
      "UPDATE local_observation_journal SET status='planned',planned_operation_id='op-other';";
  const Case cases[] = {
      {"temporary file name", new_file_rows(temporary), request_for(), UnlinkedCreatePlanKind::skipped},
      {"newer unplanned save under the request's authority", new_file_rows() + newer_save, with_generation,
       UnlinkedCreatePlanKind::skipped},
      {"newer save without an authority to hold it to", new_file_rows() + newer_save, request_for(),
       UnlinkedCreatePlanKind::not_applicable},
      {"creation planned by another operation", new_file_rows() + planned_elsewhere, request_for(),
       UnlinkedCreatePlanKind::not_applicable},
      {"a remote item holds the name",
       new_file_rows() + "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','new.txt',"
                         "'item','item-7',NULL,'new.txt');",
       request_for(), UnlinkedCreatePlanKind::not_applicable},
      {"a request of another form", new_file_rows(), followup, UnlinkedCreatePlanKind::not_applicable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    StoreFileTest::SetUp();
    exec(c.rows);
    const std::string before = test::image(conn());
    auto r = plan(c.request);
    ASSERT_TRUE(r) << word(r.error().stage);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_FALSE(r->operation_id);
    EXPECT_EQ(test::image(conn()), before);
  }
}

// One row per stage a planning can stop at; the store is left as it was.
// (A payload the checks refuse cannot be reached from rows the schema
// admits: the request's identity must match the stored object first.)
TEST_F(UnlinkedCreateUploads, every_failure_stage_is_reached_and_rolls_back) {
  using S = UnlinkedCreatePlanStage;
  struct Case {
    const char* name;
    std::string setup;
    S stage;
    UnlinkedCreateUploadRequest request = request_for();
    bool store_cause = false;
  };
  auto huge_sequence = request_for();
  huge_sequence.provenance.sequence = 1ull << 63;
  auto wrong_size = request_for();
  wrong_size.snapshot_size = 11;
  const std::string other_scope_root =
      "INSERT INTO sync_scopes VALUES ('root-a','scope-2','/Other','collaborator');"
      "INSERT INTO sync_tree_items VALUES ('root-a','other-root',NULL,'scope-2','folder','Other',1,0,0,1,NULL,NULL);"
      "INSERT INTO scope_root_identities(root_key,scope_id,item_id) VALUES ('root-a','scope-2','other-root');"
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "pending_revision,platform_identity_generation) VALUES ('root-a','other-root','scope-2',1,'active',"
      "'present','online_only','clean','none','none','unspecified',NULL,1);";
  const std::string unreserved_ancestor =
      "INSERT INTO sync_tree_items VALUES ('root-a','mid','scope-root','scope-1','folder','mid',1,0,0,1,NULL,NULL);"
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "pending_revision,platform_identity_generation) VALUES ('root-a','mid','scope-1',1,'active',"
      "'present','online_only','clean','none','none','unspecified',NULL,1);"
      "UPDATE sync_tree_items SET parent_item_id='mid' WHERE item_id='folder-1';";
  const Case cases[] = {
      {"sequence past the largest stored integer", "", S::candidate_lookup, huge_sequence},
      {"source entry of another size", "", S::candidate_validation, wrong_size},
      {"parent anchor is not the sync root folder",
       "UPDATE root_authority_generations SET root_directory_identity=" + x(hex(32, 0x33)) + ";",
       S::parent_resolution},
      {"parent folder not plannable", "UPDATE local_objects SET dirty_state='dirty' WHERE kind='folder';",
       S::parent_resolution, request_for(1, 10, 50, 700, false)},
      {"parent folder's ancestor holds no name", unreserved_ancestor, S::route_resolution,
       request_for(1, 10, 50, 700, false)},
      {"reservation parent ambiguous", other_scope_root, S::reservation_resolution},
      {"name held by another local object",
       "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','new.txt','local_object','" +
           folder_object_hex + "'," + x(folder_object_hex) + ",'new.txt');",
       S::reservation_occupied},
      {"reservation write refused",
       "CREATE TEMP TRIGGER refuse_reservation BEFORE INSERT ON namespace_reservations"
       " BEGIN SELECT RAISE(ABORT,'no'); END;",
       S::reservation_persistence, request_for(), true},
      {"blank source event id",
       std::string(unlocked_journal) + "UPDATE local_observation_journal SET event_id=' ';"
       "UPDATE local_objects SET last_event_id=' ' WHERE kind='file';",
       S::task_construction},
      {"insertion refused",
       "CREATE TEMP TRIGGER refuse_task BEFORE INSERT ON operation_tasks BEGIN SELECT RAISE(ABORT,'no'); END;",
       S::plan_insertion, request_for(), true},
      {"release refused",
       "CREATE TEMP TRIGGER refuse_release BEFORE UPDATE ON operation_attempts BEGIN SELECT RAISE(ABORT,'no'); END;",
       S::runnable_mark, request_for(), true},
      {"journal update refused",
       "CREATE TEMP TRIGGER refuse_journal BEFORE UPDATE ON local_observation_journal"
       " BEGIN SELECT RAISE(ABORT,'no'); END;",
       S::journal_update, request_for(), true},
      {"commit refused",
       "CREATE TEMP TRIGGER dangling AFTER UPDATE ON local_observation_journal BEGIN"
       " INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','x.txt','local_object','" +
           hex(32, 0x99) + "'," + x(hex(32, 0x99)) + ",'x.txt'); END;",
       S::commit, request_for(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    StoreFileTest::SetUp();
    exec(std::string(c.name) == "parent folder not plannable" || std::string(c.name).starts_with("parent folder's")
             ? new_file_rows(in_docs_placement)
             : new_file_rows());
    if (!c.setup.empty()) exec(c.setup);
    const std::string before = test::image(conn());
    // Checked at COMMIT only; any statement ending a transaction before the
    // planning's own would switch it off again.
    if (c.stage == S::commit) exec("PRAGMA defer_foreign_keys=ON;");
    auto r = plan(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(word(r.error().stage), word(c.stage));
    EXPECT_EQ(r.error().cause.has_value(), c.store_cause);
    EXPECT_EQ(test::image(conn()), before);
  }
}

TEST_F(UnlinkedCreateUploads, a_blocked_first_upload_that_still_matches_is_a_miss) {
  block_and_save_again();
  const std::string before = test::image(conn());
  auto r = plan(second_save());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, UnlinkedCreatePlanStage::candidate_miss);
  EXPECT_EQ(test::image(conn()), before);
  EXPECT_EQ(unlinked_create_upload_operation_id(RootKey::from("root-a").value(), new_file_id(), 2),
            golden_operation_id_2);
}

TEST_F(UnlinkedCreateUploads, a_blocked_upload_matches_only_while_it_describes_the_file) {
  block_and_save_again();
  struct Case {
    const char* name;
    std::string change;
    std::optional<UnlinkedCreateUploadRequest> request;
    bool matches;
  };
  auto without_authority = second_save();
  without_authority.authority_generation.reset();
  auto other_authority = second_save();
  other_authority.authority_generation = 2;
  auto other_size = second_save();
  other_size.snapshot_size = 13;
  const std::string op = std::string("'") + golden_operation_id + "'";
  const Case cases[] = {
      {"the request of the second save", "", second_save(), true},
      {"no request: the authority is not compared", "", std::nullopt, true},
      {"request without an authority", "", without_authority, false},
      {"request under another authority", "", other_authority, false},
      {"request of another size", "", other_size, false},
      {"a stale observation in the request", "", request_for(2, 12, 60, 799), false},
      {"upload still running", "UPDATE operation_attempts SET state='running' WHERE attempt_number=1;",
       second_save(), false},
      {"payload expects an item",
       std::string(unlocked_tasks) +
           "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.UploadContent.expected_item_id','item-9');",
       second_save(), false},
      {"payload sends other bytes",
       std::string(unlocked_tasks) +
           "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.UploadContent.snapshot_size',11);",
       second_save(), false},
      {"the object got a base", "UPDATE local_objects SET base_remote_revision=1,base_content_size=10,base_fingerprint='fp'"
       " WHERE kind='file';",
       second_save(), false},
      {"a save the watcher did not make",
       std::string(unlocked_journal) + "UPDATE local_observation_journal SET source='initial_scan' WHERE event_id='ev-2';",
       second_save(), false},
      {"the name no longer reserved", "DELETE FROM namespace_reservations;", second_save(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT changed;" + c.change);
    auto r = blocked_unlinked_create_upload_matches(store(), RootKey::from("root-a").value(), new_file_id(),
                                                    c.request ? &*c.request : nullptr);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.matches);
    exec("ROLLBACK TO changed; RELEASE changed;");
  }

  exec(std::string(unlocked_tasks) +
       "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.UploadContent.snapshot_md5','x');");
  auto broken = blocked_unlinked_create_upload_matches(store(), RootKey::from("root-a").value(), new_file_id(),
                                                       nullptr);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().database.kind, StoreErrorKind::invalid_stored_data);
  EXPECT_EQ(broken.error().database.operation, StoreOperation::load);
}

// A new file is offered for its first upload only while its one
// observation is untouched and it matches the observation exactly.
TEST_F(UnlinkedCreateUploads, an_unplanned_new_file_is_found_by_its_observation) {
  NewFileObservation seen;
  seen.platform_key = *parse_platform_key_hex(file_key_hex);
  seen.platform_identity_generation = 1;
  seen.creation_evidence = 100;
  seen.modified_100ns = 50;
  seen.size = 10;
  seen.journal_id = {1, 2, 3, 4, 5, 6, 7, 9};
  seen.observed_usn = 700;
  seen.stable_parent_key_hex = root_dir_hex;
  seen.stable_parent_kind = "root_anchor";
  auto find = [&](const NewFileObservation& o) {
    return find_unplanned_new_file(store(), RootKey::from("root-a").value(), o);
  };
  auto found = find(seen);
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->event_id, "ev-1");
  EXPECT_EQ((*found)->local_object_id, std::vector<std::uint8_t>(32, 0x0a));
  EXPECT_EQ((*found)->sequence, 1);
  EXPECT_EQ((*found)->current_placement, top_placement);

  auto other_usn = seen;
  other_usn.observed_usn = 701;
  auto other_parent = seen;
  other_parent.stable_parent_kind = "platform_directory";
  for (const auto* o : {&other_usn, &other_parent}) {
    auto none = find(*o);
    ASSERT_TRUE(none) << none.error().describe();
    EXPECT_FALSE(*none);
  }
  // Once planned, it is no longer new.
  ASSERT_TRUE(plan(request_for()));
  auto planned = find(seen);
  ASSERT_TRUE(planned) << planned.error().describe();
  EXPECT_FALSE(*planned);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

// The upload pipeline's questions about a file on its way to an upload, on
// real store files: the queued first upload of a new file (under the sync
// root folder and under a linked folder), the certification of an upload's
// source observation for a new and for a linked file, and the planned,
// unstarted content update of a linked file. Each finds its row in a small
// scene and refuses the near misses that matter; none writes.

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
#include "store/roots/bound_update_source_facts.h"
#include "store/roots/planned_new_file.h"
#include "store/roots/savepoint_tweaks.h"
#include "store/roots/unlinked_create_fixture.h"
#include "store/roots/unlinked_create_upload_plan.h"
#include "store/roots/upload_source_certification.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::file_key_hex;
using test::folder_key_hex;
using test::hex;
using test::in_docs_placement;
using test::new_file_id;
using test::new_file_rows;
using test::object_id_hex;
using test::placement_json;
using test::root_dir_hex;
using test::x;

constexpr const char* unlocked_echoes = "DROP TRIGGER mutation_echo_expectations_immutable;";
const std::vector<std::uint8_t> journal_bytes{1, 2, 3, 4, 5, 6, 7, 9};

PlatformKey file_key() { return *parse_platform_key_hex(file_key_hex); }
RootKey root_a() { return RootKey::from("root-a").value(); }

// The new file of the fixture as the pipeline holds it, at the sync root or
// in docs.
UploadSourceFile new_file(bool in_docs = false) {
  UploadSourceFile f;
  f.local_object_id = new_file_id();
  f.platform_key = file_key();
  f.platform_identity_generation = 1;
  f.local_change_sequence = 1;
  f.creation_evidence = 100;
  f.modified_100ns = 50;
  f.size = 10;
  f.journal_id = std::span<const std::uint8_t>(journal_bytes);
  f.observed_usn = 700;
  f.stable_parent_key_hex = in_docs ? folder_key_hex : root_dir_hex;
  f.stable_parent_creation_100ns = in_docs ? 555 : 0;
  f.stable_parent_kind = in_docs ? "platform_directory" : "root_anchor";
  return f;
}

using test::Tweak;

class UploadSourceQueries : public test::StoreFileTest {
 protected:
  template <class Check>
  void for_each_tweak(const std::vector<Tweak>& tweaks, Check ask) {
    test::for_each_tweak(conn(), tweaks, ask);
  }

  void plan_new_file(bool in_docs) {
    exec(new_file_rows(in_docs ? in_docs_placement : test::top_placement));
    auto planned = plan_unlinked_file_create_upload(store(), root_a(), test::planned_new_file_request(in_docs));
    ASSERT_TRUE(planned) << word(planned.error().stage);
    ASSERT_EQ(planned->kind, UnlinkedCreatePlanKind::planned);
    operation_id_ = std::string(planned->operation_id->view());
  }

  std::string operation_id_;
};

// ---------------------------------------------------------------------------
// The queued first upload of a new file.

UploadParentFolder sync_root_folder() { return {*parse_platform_key_hex(root_dir_hex), 0}; }
UploadParentFolder docs_folder() { return {*parse_platform_key_hex(folder_key_hex), 555}; }

TEST_F(UploadSourceQueries, the_queued_first_upload_under_the_sync_root_is_found_with_its_parent_and_mutation_id) {
  plan_new_file(false);
  auto found = find_unstarted_unlinked_create_upload(store(), root_a(), new_file(), sync_root_folder());
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->parent_item_id, "scope-root");
  EXPECT_EQ(hex_lower((*found)->client_mutation_id),
            hex_lower(unlinked_create_mutation_digest(root_a(), new_file_id(), 1)));
  EXPECT_EQ((*found)->payload, text("SELECT payload FROM operation_tasks WHERE operation_id='" + operation_id_ + "'"));

  const std::string op = "'" + operation_id_ + "'";
  const std::string retry = "INSERT INTO operation_attempts VALUES ('root-a'," + op + ",1,'waiting_retry',1,NULL,10,"
                            "NULL,";
  const std::vector<Tweak> tweaks = {
      {"waiting to retry after an interruption", retry + "0,'interrupted',0);", true},
      {"offline and already retried", retry + "1,'offline',0);", true},
      {"offline, never retried", retry + "0,'offline',0);", false},
      {"its attempt is running", "INSERT INTO operation_attempts VALUES ('root-a'," + op +
                                     ",1,'running',1,NULL,10,NULL,0,NULL,0);",
       false},
      {"the root scope is a collaborator's", "UPDATE sync_scopes SET role='collaborator';", false},
      {"the scope root no longer at '/'", "UPDATE sync_scopes SET virtual_path='/elsewhere';", false},
      {"the scope root changed and is not applied yet",
       "UPDATE sync_tree_items SET revision=2 WHERE item_id='scope-root';", false},
      {"the echo was answered", "UPDATE mutation_echo_expectations SET response_state='responded';", false},
      {"the echo promises other bytes",
       std::string(unlocked_echoes) + "UPDATE mutation_echo_expectations SET expected_fingerprint='" +
           hex(16, 0xc9) + "';",
       false},
      {"the echo promises the same bytes in capitals",
       std::string(unlocked_echoes) +
           "UPDATE mutation_echo_expectations SET expected_fingerprint=upper(expected_fingerprint);",
       true},
      {"the authority moved on",
       test::authority_moved_on,
       false},
      {"the file changed since", "UPDATE local_objects SET current_modified_100ns=51 WHERE kind='file';", false},
  };
  for_each_tweak(tweaks, [&](const Tweak& t) {
    auto r = find_unstarted_unlinked_create_upload(store(), root_a(), new_file(), sync_root_folder());
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->has_value(), t.found);
  });

  // The request itself must name the sync root folder with creation evidence
  // 0 and the file's exact journal facts.
  auto with_evidence = find_unstarted_unlinked_create_upload(store(), root_a(), new_file(),
                                                             {sync_root_folder().platform_key, 5});
  ASSERT_TRUE(with_evidence);
  EXPECT_FALSE(*with_evidence);
  auto without_usn = new_file();
  without_usn.observed_usn.reset();
  auto no_usn = find_unstarted_unlinked_create_upload(store(), root_a(), without_usn, sync_root_folder());
  ASSERT_TRUE(no_usn);
  EXPECT_FALSE(*no_usn);
}

TEST_F(UploadSourceQueries, the_queued_first_upload_in_a_linked_folder_needs_that_folder_settled_and_validated) {
  plan_new_file(true);
  auto found = find_unstarted_unlinked_create_upload(store(), root_a(), new_file(true), docs_folder());
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->parent_item_id, "folder-1");

  const std::vector<Tweak> tweaks = {
      {"the link validated past the folder's USN",
       "UPDATE platform_item_links SET last_validated_usn=301 WHERE item_id='folder-1';", false},
      {"the folder's runtime state is dirty",
       "UPDATE item_runtime_states SET local_mutation_state='dirty',base_revision=2,base_content_version=1,"
       "base_content_fingerprint='fp',local_change_sequence=1 WHERE item_id='folder-1';",
       false},
      {"the folder has a pending remote action",
       "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=3 WHERE item_id='folder-1';",
       false},
      {"the folder's identity generation moved",
       "UPDATE item_runtime_states SET platform_identity_generation=2 WHERE item_id='folder-1';", false},
      {"the folder was removed remotely", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-1';", false},
  };
  for_each_tweak(tweaks, [&](const Tweak& t) {
    auto r = find_unstarted_unlinked_create_upload(store(), root_a(), new_file(true), docs_folder());
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->has_value(), t.found);
  });

  // Another folder's identity, or the sync root's form, names no parent.
  auto other = find_unstarted_unlinked_create_upload(store(), root_a(), new_file(true),
                                                     {*parse_platform_key_hex(root_dir_hex), 555});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  exec("DROP TABLE scope_root_identities;");
  auto broken = find_unstarted_unlinked_create_upload(store(), root_a(), new_file(true), docs_folder());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().database.operation, StoreOperation::load);
  EXPECT_EQ(broken.error().database.kind, StoreErrorKind::sqlite);
}

// ---------------------------------------------------------------------------
// The source observation of a new file.

UploadSourceObservationQuery new_file_observation() {
  UploadSourceObservationQuery q;
  q.file = new_file();
  q.last_event_id = "ev-1";
  return q;
}

TEST_F(UploadSourceQueries, a_new_files_unplanned_observation_certifies_only_while_nothing_names_or_follows_it) {
  exec(new_file_rows());
  auto r = certify_upload_source_observation(store(), root_a(), new_file_observation());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(r->certified);
  EXPECT_EQ(r->active_authority_generation, 1);

  const std::string later_entry =
      "INSERT INTO local_observation_journal VALUES ('root-a','ev-2'," + x(object_id_hex) +
      ",2,'watcher_scan','metadata_modified'," + x(file_key_hex) + ",1,100,X'0102030405060709',700,10,50,NULL,'" +
      test::top_placement + "',NULL,NULL,NULL,'pending',0,6," + x(hex(32, 2)) + ");";
  const std::vector<Tweak> tweaks = {
      {"coalesced is still unplanned", "UPDATE local_observation_journal SET status='coalesced';", true},
      {"a platform link names its key",
       "INSERT INTO platform_item_links VALUES ('root-a','scope-root','scope-1'," + x(hex(32, 0x33)) + ",1," +
           x(file_key_hex) + ",700,'present');",
       false},
      {"a later observation exists", later_entry, false},
      {"planned by something else",
       "INSERT INTO operation_tasks VALUES ('root-a','op-other','plan',1,'upsert_metadata','metadata',"
       "'p3_user_mutation','[]','[]',NULL,'[]','{}','idem-other',1);"
       "UPDATE local_observation_journal SET status='planned',planned_operation_id='op-other';",
       false},
      {"the file is clean again", "UPDATE local_objects SET dirty_state='clean' WHERE kind='file';", false},
  };
  for_each_tweak(tweaks, [&](const Tweak& t) {
    auto c = certify_upload_source_observation(store(), root_a(), new_file_observation());
    ASSERT_TRUE(c) << c.error().describe();
    EXPECT_EQ(c->certified, t.found);
  });

  // The caller's facts must be exactly the stored ones, absent matching only
  // absent.
  struct Miss {
    const char* name;
    UploadSourceObservationQuery query;
  };
  std::vector<Miss> misses;
  misses.push_back({"another last event", new_file_observation()});
  misses.back().query.last_event_id = "ev-0";
  misses.push_back({"no USN", new_file_observation()});
  misses.back().query.file.observed_usn.reset();
  misses.push_back({"another size", new_file_observation()});
  misses.back().query.file.size = 11;
  misses.push_back({"another stable parent", new_file_observation()});
  misses.back().query.file.stable_parent_creation_100ns = 1;
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.name);
    auto c = certify_upload_source_observation(store(), root_a(), m.query);
    ASSERT_TRUE(c) << c.error().describe();
    EXPECT_FALSE(c->certified);
    EXPECT_EQ(c->active_authority_generation, 1);
  }

  // Without an authority row the question is still answered.
  exec("SAVEPOINT gone; PRAGMA defer_foreign_keys=ON; DELETE FROM root_authority_state;");
  auto unauthorised = certify_upload_source_observation(store(), root_a(), new_file_observation());
  exec("ROLLBACK TO gone; RELEASE gone;");
  ASSERT_TRUE(unauthorised) << unauthorised.error().describe();
  EXPECT_FALSE(unauthorised->active_authority_generation);
  EXPECT_TRUE(unauthorised->certified);
}

// ---------------------------------------------------------------------------
// A linked file's content update: the scene, its certification and its
// planned, unstarted update.

// item-1 ("a.txt", revision 8, 5 bytes "fp") applied clean at generation 1
// and linked to the file 0x0a, now dirty (10 bytes, USN 700) with a content
// change at sequence 2 planned by the untouched update plan "plan-1".
std::string linked_file_rows(int object_generation = 1) {
  const std::string generation = std::to_string(object_generation);
  const std::string placement = placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);
  return test::root_authority_rows() + test::scope_folder_rows() +
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1','scope-root','scope-1','file','a.txt',8,0,0,1,5,"
         "'fp');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',8,'active','present',"
         "'online_only','clean','none','none','unspecified',NULL,1);"
         "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(test::token_hex) + ",1," +
         x(file_key_hex) + ",500,'present');"
         "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
         "," + generation + ",100,X'0102030405060709',700,'file','present','dirty','item-1','scope-1','" +
         placement + "',10,50,2,8,5,'fp',1,'ev-2',0,6);"
         "INSERT INTO operation_tasks VALUES ('root-a','plan-1','plan',1,'reconcile_local_observation','metadata',"
         "'p3_user_mutation','[\"ev-2\"]','[\"item-1\"]',8,'[]','{\"payload\":{\"LocalMutationPlanV1\":{"
         "\"draft_intent\":\"update_content\",\"object_kind\":\"file\",\"source_authority_generation\":1,"
         "\"lane\":{\"kind\":\"linked\",\"stable_item_id\":\"item-1\"}}}}','idem-plan-1',1);"
         "INSERT INTO operation_attempts VALUES ('root-a','plan-1',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);"
         "INSERT INTO local_observation_journal VALUES ('root-a','ev-2'," + x(object_id_hex) +
         ",2,'watcher_scan','content_modified'," + x(file_key_hex) + "," + generation +
         ",100,X'0102030405060709',700,10,50,NULL,'" + placement + "',NULL,NULL,'plan-1','planned',0,6," +
         x(hex(32, 2)) + ");";
}

UploadSourceObservationQuery linked_observation() {
  UploadSourceObservationQuery q;
  q.file = new_file();
  q.file.local_change_sequence = 2;
  q.last_event_id = "ev-2";
  q.linked_update_allowed = true;
  return q;
}

// The replaced file 0x0c (key fill 0x4c) the object took over, the same
// save of the same base, standing where the link left it at USN 500.
std::string replaced_predecessor_rows() {
  const std::string other_key = test::key_hex(PlatformKeyKind::file, 0x4c);
  return "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0x0c)) + "," + x(other_key) +
         ",1,90,X'0102030405060709',500,'file','replaced','clean','item-1','scope-1','" +
         placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex) + "',5,40,1,8,5,'fp',1,'ev-0',0,1);"
         "INSERT INTO local_replacement_lanes VALUES ('root-a'," + x(hex(32, 0x0c)) + "," + x(object_id_hex) +
         ",NULL);"
         "UPDATE platform_item_links SET platform_local_identity=" + x(other_key) + ";";
}

TEST_F(UploadSourceQueries, a_linked_files_observation_certifies_through_its_link_or_the_file_it_took_over) {
  exec(linked_file_rows());
  auto r = certify_upload_source_observation(store(), root_a(), linked_observation());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(r->certified);

  auto not_allowed = linked_observation();
  not_allowed.linked_update_allowed = false;
  auto refused = certify_upload_source_observation(store(), root_a(), not_allowed);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->certified);

  const std::vector<Tweak> tweaks = {
      {"unplanned content change",
       std::string(test::unlocked_journal) +
           "UPDATE local_observation_journal SET status='pending',planned_operation_id=NULL;",
       true},
      {"the link validated past the file's USN", "UPDATE platform_item_links SET last_validated_usn=701;", false},
      {"the link names another file", "UPDATE platform_item_links SET platform_local_identity=" +
                                          x(test::key_hex(PlatformKeyKind::file, 0x4d)) + ";",
       false},
      {"the link names the replaced file taken over", replaced_predecessor_rows(), true},
      {"the replaced file was of another base",
       replaced_predecessor_rows() + "UPDATE local_objects SET base_content_version=2 WHERE lifecycle='replaced';",
       false},
      {"the replaced file's USN is not the link's",
       replaced_predecessor_rows() + "UPDATE local_objects SET observed_usn=499 WHERE lifecycle='replaced';", false},
      {"the runtime state is dirty without a superseded bind",
       "UPDATE item_runtime_states SET local_mutation_state='dirty',base_revision=8,base_content_version=1,"
       "base_content_fingerprint='fp',local_change_sequence=1 WHERE item_id='item-1';",
       false},
      {"the tree moved past the applied revision", "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1';",
       false},
      {"a reader's scope", "UPDATE sync_scopes SET role='reader';", false},
      {"planned by a plan of another lane",
       std::string(test::unlocked_tasks) +
           "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.LocalMutationPlanV1.lane.kind','unlinked');",
       false},
  };
  for_each_tweak(tweaks, [&](const Tweak& t) {
    auto c = certify_upload_source_observation(store(), root_a(), linked_observation());
    ASSERT_TRUE(c) << c.error().describe();
    EXPECT_EQ(c->certified, t.found);
  });

  // Taking the link's identity as it stands certifies a link of another file.
  exec("UPDATE platform_item_links SET platform_local_identity=" + x(test::key_hex(PlatformKeyKind::file, 0x4d)) +
       ",identity_generation=1;");
  auto relaxed = linked_observation();
  relaxed.link_identity_relaxed = true;
  auto taken = certify_upload_source_observation(store(), root_a(), relaxed);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->certified);

  exec("DROP TABLE local_replacement_lanes;");
  auto broken = certify_upload_source_observation(store(), root_a(), linked_observation());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().database.operation, StoreOperation::load);
  EXPECT_EQ(broken.error().database.kind, StoreErrorKind::sqlite);
}

// The file took over a line of replaced files, the same save of the same
// base; the oldest of them is the new side of a superseded bind whose old
// side is the replaced file the link still names (key fill 0x7f). The link's
// generation (1) is not the file's (2), so only the bind can prove both the
// generation and the key: within 16 replacements it does, 17 back it does
// not.
std::string bound_lineage_rows(int depth) {
  const std::string placement = placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);
  const auto replaced = [&](const std::string& id, const std::string& key, const std::string& event) {
    return "INSERT INTO local_objects VALUES ('root-a'," + x(id) + "," + x(key) +
           ",1,90,X'0102030405060709',400,'file','replaced','clean','item-1','scope-1','" + placement +
           "',5,40,1,8,5,'fp',1,'" + event + "',0,1);";
  };
  const auto lane = [](const std::string& old_id, const std::string& new_id) {
    return "INSERT INTO local_replacement_lanes VALUES ('root-a'," + x(old_id) + "," + x(new_id) + ",NULL);";
  };
  std::string rows;
  std::string newer = object_id_hex;
  std::string newer_key;
  for (int d = 1; d <= depth; ++d) {
    const std::string id = hex(32, static_cast<std::uint8_t>(0x40 + d));
    newer_key = test::key_hex(PlatformKeyKind::file, static_cast<std::uint8_t>(0x80 + d));
    rows += replaced(id, newer_key, "ev-old-" + std::to_string(d)) + lane(id, newer);
    newer = id;
  }
  const std::string link_key = test::key_hex(PlatformKeyKind::file, 0x7f);
  const std::string bound_old = hex(32, 0x3f);
  rows += replaced(bound_old, link_key, "ev-bound") + lane(bound_old, newer) +
          "INSERT INTO local_replacement_bind_obligations(root_key,item_id,scope_id,file_update_operation_id,"
          "echo_revision,authority_generation,old_local_object_id,old_platform_key,old_identity_generation,"
          "old_validated_usn,new_local_object_id,new_platform_key,new_identity_generation,creation_evidence,"
          "local_sequence,journal_id,expected_usn,logical_size,fingerprint,state) VALUES ('root-a','item-1',"
          "'scope-1','update-op',8,1," + x(bound_old) + "," + x(link_key) + ",1,500," + x(newer) + "," + x(newer_key) +
          ",1,90,1,X'0102030405060709',400,5," + x(hex(16, 1)) + ",'superseded');"
          "UPDATE platform_item_links SET platform_local_identity=" + x(link_key) + ";";
  return rows;
}

TEST_F(UploadSourceQueries, a_superseded_bind_proves_the_link_only_within_sixteen_replacements) {
  for (const int depth : {1, 16, 17}) {
    SCOPED_TRACE(depth);
    remove_store_file();
    StoreFileTest::SetUp();
    exec(linked_file_rows(2));
    seed_unchecked(bound_lineage_rows(depth));
    auto q = linked_observation();
    q.file.platform_identity_generation = 2;
    auto c = certify_upload_source_observation(store(), root_a(), q);
    ASSERT_TRUE(c) << c.error().describe();
    EXPECT_EQ(c->certified, depth <= 16);
  }
}

TEST_F(UploadSourceQueries, the_planned_unstarted_content_update_is_found_under_the_active_authority_only) {
  exec(linked_file_rows());
  const BoundUpdateSourceKey key{new_file_id(), file_key(), 1, 2, 10, false};
  auto found = find_unstarted_content_update_plan(store(), root_a(), key);
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_EQ(found->event_id, "ev-2");
  EXPECT_EQ(found->item_id, "item-1");
  EXPECT_EQ(found->parent_item_id, "scope-root");
  EXPECT_EQ(found->revision, 8);
  EXPECT_EQ(found->creation_evidence, 100);
  EXPECT_EQ(found->observed_usn, 700);
  EXPECT_EQ(found->current_modified_100ns, 50);
  EXPECT_EQ(found->journal_id, journal_bytes);
  EXPECT_EQ(found->source_plan_operation_id, "plan-1");

  const std::string closed = "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=0;";
  const std::vector<Tweak> tweaks = {
      {"a plan of another authority generation",
       std::string(test::unlocked_tasks) +
           "UPDATE operation_tasks SET payload=json_set(payload,"
           "'$.payload.LocalMutationPlanV1.source_authority_generation',2);",
       false},
      {"its attempt already closed", closed, false},
      {"its attempt started", "UPDATE operation_attempts SET state='running',lease_generation=1,started_unix_ms=5;",
       false},
      {"the entry is not the file's last event", "UPDATE local_objects SET last_event_id='ev-9' WHERE kind='file';",
       false},
      {"the item was removed remotely", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1';", false},
      {"a reader's scope", "UPDATE sync_scopes SET role='reader';", false},
      {"no base content version", "UPDATE local_objects SET base_content_version=NULL WHERE kind='file';", false},
  };
  for_each_tweak(tweaks, [&](const Tweak& t) {
    auto r = find_unstarted_content_update_plan(store(), root_a(), key);
    EXPECT_EQ(r.has_value(), t.found);
    if (!r) {
      EXPECT_EQ(r.error().database.operation, StoreOperation::load);
      EXPECT_EQ(r.error().database.kind, StoreErrorKind::sqlite);
    }
  });

  // An attempt this conversion closed before is accepted when asked for.
  exec("SAVEPOINT closed;" + closed);
  auto accepted = find_unstarted_content_update_plan(store(), root_a(), {new_file_id(), file_key(), 1, 2, 10, true});
  exec("ROLLBACK TO closed; RELEASE closed;");
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(accepted->source_plan_operation_id, "plan-1");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

// The one-statement reads over echo expectations and hand-offs: every text
// compiles to the parameters and columns its readers take, and the reads
// built here find their rows on a real store in the scene a planned first
// upload leaves (answered, echoed, handed off, conflicted), refusing the
// near misses that matter. None writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/item_state/platform_key_hex.h"
#include "store/db/state_store.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/roots/bound_update_source_facts.h"
#include "store/roots/echo_expectation_reads.h"
#include "store/roots/planned_new_file.h"
#include "store/roots/savepoint_tweaks.h"
#include "store/roots/unlinked_create_fixture.h"
#include "store/roots/unlinked_create_upload_plan.h"
#include "store/roots/upload_source_certification.h"
#include "support/schema_db.h"
#include "support/statement_shapes.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::hex;
using test::new_file_id;
using test::Tweak;
using test::x;

RootKey root_of_scene() { return RootKey::from("root-a").value(); }

class EchoExpectationReads : public test::StoreFileTest {
 protected:
  // The first upload of the new file, planned at the sync root.
  void plan_first_upload() {
    exec(test::new_file_rows());
    auto planned = plan_unlinked_file_create_upload(store(), root_of_scene(), test::planned_new_file_request(false));
    ASSERT_TRUE(planned) << word(planned.error().stage);
    ASSERT_TRUE(planned->operation_id);
    op_ = std::string(planned->operation_id->view());
    quoted_ = "'" + op_ + "'";
  }
  // The service answered the create, the echo came at revision 3, and
  // attempt 1 finished it under lease 1.
  void echo_first_upload() {
    exec("UPDATE mutation_echo_expectations SET response_state='responded',echo_state='echoed',"
         "authoritative_echo_revision=3;"
         "INSERT INTO operation_attempts VALUES ('root-a'," + quoted_ + ",1,'succeeded',1,NULL,10,20,0,NULL,0);");
  }
  // A task the upload's mutation is handed to, with the given attempt row
  // values after the operation id (or none).
  std::string handed_to_target(const std::string& attempt_values) const {
    std::string rows =
        "INSERT INTO operation_tasks VALUES ('root-a','target-op','plan',1,'upload_content','transfer',"
        "'p3_user_mutation','[]','[]',NULL,'[]','{}','idem-target',99);"
        "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1," + quoted_ + ",'target-op',0);";
    if (!attempt_values.empty()) rows += "INSERT INTO operation_attempts VALUES ('root-a','target-op'," +
                                         attempt_values + ");";
    return rows;
  }
  template <class Check>
  void for_each_tweak(const std::vector<Tweak>& tweaks, Check ask) {
    test::for_each_tweak(conn(), tweaks, ask);
  }

  std::string op_;
  std::string quoted_;
};

TEST_F(EchoExpectationReads, every_text_compiles_to_its_parameters_and_columns) {
  const test::StatementShape cases[] = {
      {"echo object id", echo_read_sql::load_echo_object_id, 2, 1},
      {"echo expectation row", echo_read_sql::load_echo_expectation_row, 2, 14},
      {"echo expected facts", echo_read_sql::load_echo_expected_facts, 2, 10},
      {"file create echo placement", echo_read_sql::load_file_create_echo_placement, 2, 1},
      {"echoed update fingerprint", echo_read_sql::load_echoed_update_fingerprint, 2, 1},
      {"echo with receipt", echo_read_sql::load_echo_with_receipt, 2, 5},
      {"echoed create content", echo_read_sql::load_echoed_create_content, 2, 3},
      {"create echo snapshot facts", echo_read_sql::load_create_echo_snapshot_facts, 4, 10},
      {"echo snapshot checksum", echo_read_sql::load_echo_snapshot_checksum, 4, 6},
      {"echo source plan", echo_read_sql::load_echo_source_plan, 2, 3},
      {"file create echo at revision", echo_read_sql::find_file_create_echo_at_revision, 7, 5},
      {"conflicted create echo object", echo_read_sql::find_conflicted_create_echo_object, 6, 1},
      {"hand-off target", echo_read_sql::load_handoff_target, 2, 1},
      {"hand-off with echo", echo_read_sql::load_handoff_with_echo, 2, 4},
      {"untouched hand-off target", echo_read_sql::find_untouched_handoff_target, 3, 1},
      {"unstarted unlinked create upload", upload_source_sql::unstarted_unlinked_create_upload, 15, 3},
      {"upload source observation", upload_source_sql::upload_source_observation, 17, 2},
      {"unstarted content update plan", bound_update_source_sql::unstarted_content_update_plan, 7, 10},
  };
  test::expect_statement_shapes(conn(), cases);
}

TEST_F(EchoExpectationReads, an_echoed_create_counts_only_when_the_operation_that_performed_it_finished_leased) {
  plan_first_upload();
  echo_first_upload();
  auto found = load_echoed_create_content(store(), root_of_scene(), op_);
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->expected_fingerprint, hex(16, 0xc8));
  EXPECT_EQ((*found)->expected_size, 10);
  EXPECT_EQ((*found)->authority_generation, 1);

  const std::vector<Tweak> tweaks = {
      {"only the unleased first attempt", "DELETE FROM operation_attempts WHERE attempt_number=1;", false},
      {"handed off to a target that finished leased", handed_to_target("1,'succeeded',2,NULL,30,40,0,NULL,0"), true},
      {"handed off to a target that has not run", handed_to_target("0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0"),
       false},
      {"the authority moved on",
       test::authority_moved_on,
       false},
  };
  for_each_tweak(tweaks, [&](const Tweak& t) {
    auto r = load_echoed_create_content(store(), root_of_scene(), op_);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->has_value(), t.found);
  });
}

TEST_F(EchoExpectationReads, a_create_echo_snapshot_is_read_while_it_is_still_the_objects_identity) {
  plan_first_upload();
  echo_first_upload();
  auto found = load_create_echo_snapshot_facts(store(), root_of_scene(), op_, new_file_id(), 1);
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(*found);
  const CreateEchoSnapshotFacts& f = **found;
  EXPECT_EQ(f.expected_fingerprint, hex(16, 0xc8));
  EXPECT_EQ(f.expected_size, 10);
  EXPECT_EQ(hex_lower(f.checksum), hex(16, 0xc8));
  EXPECT_EQ(f.platform_identity_generation, 1);
  EXPECT_EQ(hex_lower(f.platform_key), test::file_key_hex);
  EXPECT_EQ(f.size, 10);
  EXPECT_EQ(f.creation_evidence, 100);
  EXPECT_EQ(f.journal_id, (sql::Bytes{1, 2, 3, 4, 5, 6, 7, 9}));
  EXPECT_EQ(f.observed_usn, 700);
  EXPECT_EQ(f.snapshot_state, "stable");

  const std::vector<Tweak> tweaks = {
      {"both without journal facts",
       "DROP TRIGGER stable_content_snapshots_immutable;"
       "UPDATE stable_content_snapshots SET journal_id=NULL,observed_usn=NULL;"
       "UPDATE local_objects SET journal_id=NULL,observed_usn=NULL WHERE kind='file';",
       true},
      {"only the object without journal facts",
       "UPDATE local_objects SET journal_id=NULL,observed_usn=NULL WHERE kind='file';", false},
      {"the file grew since", "UPDATE local_objects SET current_size=11 WHERE kind='file';", false},
      {"the snapshot was superseded", "UPDATE stable_content_snapshots SET snapshot_state='superseded';", false},
  };
  for_each_tweak(tweaks, [&](const Tweak& t) {
    auto r = load_create_echo_snapshot_facts(store(), root_of_scene(), op_, new_file_id(), 1);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->has_value(), t.found);
  });
  auto other_sequence = load_create_echo_snapshot_facts(store(), root_of_scene(), op_, new_file_id(), 2);
  ASSERT_TRUE(other_sequence);
  EXPECT_FALSE(*other_sequence);
}

TEST_F(EchoExpectationReads, the_expected_fingerprint_of_a_snapshot_follows_the_uploads_checksum_contract) {
  plan_first_upload();
  auto found = load_echo_snapshot_checksum(store(), root_of_scene(), new_file_id(), 1, op_);
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->size, 10);
  EXPECT_EQ(hex_lower((*found)->checksum), hex(16, 0xc8));
  EXPECT_EQ((*found)->snapshot_state, "stable");
  EXPECT_EQ((*found)->expected_content_fingerprint, hex(16, 0xc8));

  struct Case {
    const char* name;
    std::string contract;  // the payload's checksum_contract and storage_checksum, as JSON set arguments
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"ordered multipart with a text storage checksum",
       "'$.payload.UploadContent.checksum_contract',json('{\"contract\":\"ordered_multipart_md5_v1\"}'),"
       "'$.payload.UploadContent.storage_checksum','abc-2'",
       "abc-2"},
      {"ordered multipart without a text storage checksum",
       "'$.payload.UploadContent.checksum_contract',json('{\"contract\":\"ordered_multipart_md5_v1\"}'),"
       "'$.payload.UploadContent.storage_checksum',7",
       std::nullopt},
      {"a contract the store does not know",
       "'$.payload.UploadContent.checksum_contract',json('{\"contract\":\"sha256_v1\"}')", std::nullopt},
  };
  const std::string before = test::image(conn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT contract;" + std::string(test::unlocked_tasks) +
         "UPDATE operation_tasks SET payload=json_set(payload," + c.contract + ");");
    auto r = load_echo_snapshot_checksum(store(), root_of_scene(), new_file_id(), 1, op_);
    exec("ROLLBACK TO contract; RELEASE contract;");
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->expected_content_fingerprint, c.expected);
  }
  EXPECT_EQ(test::image(conn()), before);

  auto other_operation = load_echo_snapshot_checksum(store(), root_of_scene(), new_file_id(), 1, "op-none");
  ASSERT_TRUE(other_operation);
  EXPECT_FALSE(*other_operation);
}

TEST_F(EchoExpectationReads, a_conflicted_handed_off_create_names_its_object_at_that_revision_parent_and_name) {
  plan_first_upload();
  exec(handed_to_target("1,'blocked',2,NULL,30,NULL,0,'reconcile_mutation',0") +
       "UPDATE mutation_echo_expectations SET response_state='responded',echo_state='conflicted',"
       "authoritative_echo_revision=3;"
       "UPDATE local_observation_journal SET status='blocked';");
  struct Case {
    const char* name;
    ConflictedCreateEcho echo;
    bool found;
  };
  const Case cases[] = {
      {"the conflict as recorded", {3, 1, "{\"parent_item_id\":\"scope-root\"}", "new.txt", "new.txt"}, true},
      {"another revision", {4, 1, "{\"parent_item_id\":\"scope-root\"}", "new.txt", "new.txt"}, false},
      {"another sequence", {3, 2, "{\"parent_item_id\":\"scope-root\"}", "new.txt", "new.txt"}, false},
      {"another parent", {3, 1, "{\"parent_item_id\":\"folder-1\"}", "new.txt", "new.txt"}, false},
      {"another name", {3, 1, "{\"parent_item_id\":\"scope-root\"}", "old.txt", "new.txt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = find_conflicted_create_echo_object(store(), root_of_scene(), c.echo);
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_EQ(r->has_value(), c.found);
    if (c.found) EXPECT_EQ(hex_lower(**r), test::object_id_hex);
  }
  const ConflictedCreateEcho recorded{3, 1, "{\"parent_item_id\":\"scope-root\"}", "new.txt", "new.txt"};
  for_each_tweak({{"the target no longer blocked",
                   "UPDATE operation_attempts SET state='waiting_retry' WHERE operation_id='target-op';", false}},
                 [&](const Tweak& t) {
                   auto r = find_conflicted_create_echo_object(store(), root_of_scene(), recorded);
                   ASSERT_TRUE(r) << r.error().describe();
                   EXPECT_EQ(r->has_value(), t.found);
                 });
}

TEST_F(EchoExpectationReads, an_untouched_handoff_target_is_found_until_anything_of_it_has_run) {
  plan_first_upload();
  // The hand-off itself completed the plan's only attempt without running it.
  exec("UPDATE operation_attempts SET state='succeeded',finished_unix_ms=0 WHERE operation_id=" + quoted_ + ";" +
       handed_to_target("0,'pending',NULL,NULL,NULL,NULL,0,NULL,0"));
  auto found = find_untouched_handoff_target(store(), root_of_scene(), op_, 1);
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_EQ(*found, std::optional<std::string>("target-op"));

  const std::vector<Tweak> tweaks = {
      {"the target runnable", "UPDATE operation_attempts SET state='runnable' WHERE operation_id='target-op';", true},
      {"the target has a second attempt",
       "INSERT INTO operation_attempts VALUES ('root-a','target-op',1,'pending',NULL,NULL,NULL,NULL,0,NULL,0);", false},
      {"the target holds a lease", "UPDATE operation_attempts SET lease_generation=1 WHERE operation_id='target-op';",
       false},
      {"the target has a receipt",
       "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state) "
       "VALUES ('root-a','target-op','cm-1','rf-1','acknowledged');",
       false},
      {"the target made transfer progress",
       "INSERT INTO transfer_checkpoints VALUES ('root-a','target-op','segment',0,0,4,4,NULL,NULL,1);", false},
      {"the echo was answered", "UPDATE mutation_echo_expectations SET response_state='responded';", false},
      {"the plan's attempt ran", "UPDATE operation_attempts SET started_unix_ms=5 WHERE operation_id=" + quoted_ + ";",
       false},
  };
  for_each_tweak(tweaks, [&](const Tweak& t) {
    auto r = find_untouched_handoff_target(store(), root_of_scene(), op_, 1);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->has_value(), t.found);
  });

  auto other_generation = find_untouched_handoff_target(store(), root_of_scene(), op_, 2);
  ASSERT_TRUE(other_generation);
  EXPECT_FALSE(*other_generation);

  exec("DROP TABLE transfer_checkpoints;");
  auto broken = find_untouched_handoff_target(store(), root_of_scene(), op_, 1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().database.operation, StoreOperation::load);
  EXPECT_EQ(broken.error().database.kind, StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "store/db/state_store.h"
#include "store/echo/later_update_followup.h"
#include "store/local_objects/replacement_lanes.h"
#include "store/observations/terminal_absence_validation.h"
#include "store/open/open_validators.h"
#include "store/open/store_file_openers.h"
#include "store/operation_tasks/replaced_source_fixture.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
using V = StoreValidationFailure;

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One upload of item-1's new content ("upload-op-1", a file update of
// revision 4) whose receipt the service acknowledged and whose echo is still
// to come: the object waits for it. `mutation` rewrites the rows before
// they are written.
class ReceiptCertificates : public FreshStoreTest {
 public:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner');"
         "INSERT INTO root_authority_generations VALUES ('root-a',1," + blob(32, 1) + "," + blob(32, 2) + "," +
         blob(32, 3) + "," + blob(32, 4) + "," + blob(16, 5) + ",1,1);"
         "INSERT INTO root_authority_state VALUES ('root-a',1,1);"
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1',NULL,'s1','file','a.txt',4,0,0,1,10,'fp');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent)"
         " VALUES ('root-a','item-1','s1',4,'active','present','online_only','clean','none','none','unspecified');"
         "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
         "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," +
         blob(32, 0xa1) + "," + blob(32, 0xb1) + ",1,7,'file','present','awaiting_remote_echo','item-1','s1'," +
         placement("a.txt") + ",10,0,1,'e',0,1);"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-1'," + blob(32, 0xa1) +
         ",1,'watcher_scan','content_modified'," + blob(32, 0xb1) + ",1,7,10,0,'planned',0,1," + blob(32, 0xd1) +
         ");");
  }


  // The upload's task, attempt, echo and receipt; `receipt_id` is the
  // receipt's client mutation id text.
  void upload(const std::string& echo_kind, const std::string& echo_states, const std::string& receipt_state,
              const std::string& receipt_id, const std::string& attempt_state = "'succeeded'",
              const std::string& parent = "NULL", const std::string& fingerprint = "fp2") {
    const bool update = echo_kind == "file_update";
    exec("INSERT INTO operation_tasks VALUES ('root-a','upload-op-1','plan',1,'upload_content','transfer',"
         "'p3_user_mutation','[]','[]',NULL,'[]','{}','key-upload-op-1',0);"
         "INSERT INTO operation_attempts VALUES ('root-a','upload-op-1',0," + attempt_state +
         ",1,NULL,100,200,0,NULL,0);"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "expected_parent_item_id,expected_fingerprint,expected_size,expected_placement,response_state,scan_state,"
         "echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'upload-op-1'," +
         blob(32, 0xc1) + "," + blob(32, 0xa1) + ",1,'" + echo_kind + "','file'," +
         (update ? "'item-1',4," : "NULL,NULL,") + parent + ",'" + fingerprint + "',10," + placement("a.txt") + "," +
         echo_states + ",0);"
         "INSERT INTO mutation_receipts VALUES ('root-a','upload-op-1','" + receipt_id + "','request-fp'," +
         receipt_state + ");");
  }
};

TEST_F(ReceiptCertificates, an_acknowledged_upload_awaiting_its_echo_is_certified) {
  upload("file_update", "'responded','pending','pending',NULL", "'acknowledged',NULL,NULL,2,NULL,NULL", hex(32, 0xc1));
  auto r = check_upload_receipt_certificates(conn());
  EXPECT_TRUE(r) << r.error().describe();
}

// The update echoed at revision 5: the item, its tree row and the object's
// base all hold what the upload sent, and the uploaded snapshot is kept.
TEST_F(ReceiptCertificates, a_reconciled_update_is_certified_by_its_item_and_snapshot) {
  const std::string fp = hex(16, 0x55);
  exec("INSERT INTO sync_tree_items VALUES ('root-a','folder-1',NULL,'s1','folder','F',1,0,0,1,NULL,NULL);"
       "UPDATE sync_tree_items SET revision=5, content_hash='" + fp + "' WHERE item_id='item-1';"
       "UPDATE item_runtime_states SET applied_revision=5, content_presence='resident', content_version=2,"
       " content_bound_revision=5, content_fingerprint='" + fp + "' WHERE item_id='item-1';"
       "UPDATE local_objects SET dirty_state='clean', base_remote_revision=5, base_content_size=10,"
       " base_fingerprint='" + fp + "', base_content_version=2;"
       "INSERT INTO stable_content_snapshots VALUES ('root-a'," + blob(32, 0xa1) + ",1," + blob(32, 0xb1) +
       ",1,10,'md5'," + blob(16, 0x55) + ",7,0,NULL,NULL,'stable',NULL,NULL,0);");
  upload("file_update", "'responded','pending','echoed',5", "'reconciled',NULL,NULL,2,NULL,5", hex(32, 0xc1),
         "'succeeded'", "'folder-1'", fp);
  auto certified = check_upload_receipt_certificates(conn());
  EXPECT_TRUE(certified) << certified.error().describe();

  // The same receipt once the item moved on to content the object never had.
  exec("UPDATE sync_tree_items SET size=11 WHERE item_id='item-1'");
  auto moved = check_upload_receipt_certificates(conn());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().validation(), V::upload_receipt_certificate_invalid);
}

// The reconciled update above, after which the user renamed the file to
// b.txt outside the sync: the watcher saw it, nothing planned it yet.
TEST_F(ReceiptCertificates, an_exact_unplanned_rename_after_the_upload_is_allowed_only_when_asked) {
  struct Case {
    const char* name;
    std::string change;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"the one pending watcher rename", "", true},
      {"a move", "UPDATE local_observation_journal SET kind='moved' WHERE event_id='ev-2'", true},
      {"planned", "UPDATE local_observation_journal SET status='planned', planned_operation_id='upload-op-1'"
                  " WHERE event_id='ev-2'", false},
      {"claimed by a task", "UPDATE operation_tasks SET source_event_ids='[\"ev-2\"]'", false},
      {"suppressed", "UPDATE local_observation_journal SET suppression_key=" + blob(32, 9) +
                         " WHERE event_id='ev-2'", false},
      {"seen by the platform", "UPDATE local_observation_journal SET source='cfapi' WHERE event_id='ev-2'", false},
      {"a content change", "UPDATE local_observation_journal SET kind='content_modified' WHERE event_id='ev-2'",
       false},
      {"of another size", "UPDATE local_observation_journal SET observed_size=11 WHERE event_id='ev-2'", false},
      {"of another identity", "UPDATE local_observation_journal SET observed_generation=2 WHERE event_id='ev-2'",
       false},
      {"not from the echoed placement", "UPDATE local_observation_journal SET before_placement=" +
                                            placement("c.txt") + " WHERE event_id='ev-2'", false},
      {"not the object's last entry", "UPDATE local_objects SET last_event_id='ev-1'", false},
      {"the link gone", "UPDATE platform_item_links SET link_state='unbound'", false},
      {"the item's content moved on", "UPDATE item_runtime_states SET base_content_version=3", false},
      {"under another registration",
       "INSERT INTO root_authority_generations VALUES ('root-a',2," + blob(32, 1) + "," + blob(32, 2) + "," +
           blob(32, 3) + "," + blob(32, 4) + "," + blob(16, 6) + ",1,2);"
           "UPDATE root_authority_state SET active_authority_generation=2",
       false},
  };
  const std::string fp = hex(16, 0x55);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec("INSERT INTO sync_tree_items VALUES ('root-a','folder-1',NULL,'s1','folder','F',1,0,0,1,NULL,NULL);"
         "UPDATE sync_tree_items SET revision=5, content_hash='" + fp + "' WHERE item_id='item-1';"
         "UPDATE item_runtime_states SET applied_revision=5, content_presence='resident', content_version=2,"
         " content_bound_revision=5, content_fingerprint='" + fp + "', base_revision=5, base_content_version=2,"
         " base_content_fingerprint='" + fp + "' WHERE item_id='item-1';"
         "INSERT INTO platform_item_links VALUES ('root-a','item-1','s1'," + blob(32, 0x7e) + ",1," + blob(32, 0xb1) +
         ",0,'present');"
         "INSERT INTO stable_content_snapshots VALUES ('root-a'," + blob(32, 0xa1) + ",1," + blob(32, 0xb1) +
         ",1,10,'md5'," + blob(16, 0x55) + ",7,0,NULL,NULL,'stable',NULL,NULL,0);"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "before_placement,after_placement,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES "
         "('root-a','ev-2'," + blob(32, 0xa1) + ",2,'watcher_scan','renamed'," + blob(32, 0xb1) + ",1,7,10,0," +
         placement("a.txt") + "," + placement("b.txt") + ",'pending',0,2," + blob(32, 0xd2) + ");"
         "UPDATE local_objects SET dirty_state='dirty', base_remote_revision=5, base_content_size=10,"
         " base_fingerprint='" + fp + "', base_content_version=2, current_placement=" + placement("b.txt") +
         ", local_change_sequence=2, last_event_id='ev-2';");
    upload("file_update", "'responded','pending','echoed',5", "'reconciled',NULL,NULL,2,NULL,5", hex(32, 0xc1),
           "'succeeded'", "'folder-1'", fp);
    if (!c.change.empty()) exec(std::string(velmora::test::recorded_facts_unlocked) + c.change);
    const std::string before = tables();

    auto allowed = create_echo_unplanned_namespace_receipt(store(), RootKey::from("root-a").value(),
                                                           OperationId::from("upload-op-1").value());
    ASSERT_TRUE(allowed) << allowed.error().describe();
    EXPECT_EQ(*allowed, c.allowed);
    // The store opening never allows it.
    auto opened = check_upload_receipt_certificates(conn());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().validation(), V::upload_receipt_certificate_invalid);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(ReceiptCertificates, receipts_the_proof_does_not_certify) {
  struct Case {
    const char* name;
    std::function<void(ReceiptCertificates&)> write;
  };
  const std::string acknowledged = "'acknowledged',NULL,NULL,2,NULL,NULL";
  const std::string awaiting = "'responded','pending','pending',NULL";
  const std::vector<Case> cases = {
      {"upper-case client mutation id",
       [&](auto& t) {
         std::string upper = hex(32, 0xc1);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.upload("file_update", awaiting, acknowledged, upper);
       }},
      {"object already clean",
       [&](auto& t) {
         t.upload("file_update", awaiting, acknowledged, hex(32, 0xc1));
         t.exec("UPDATE local_objects SET dirty_state='clean'");
       }},
      {"latest attempt did not succeed",
       [&](auto& t) { t.upload("file_update", awaiting, acknowledged, hex(32, 0xc1), "'failed'"); }},
      {"acknowledged without a content version",
       [&](auto& t) { t.upload("file_update", awaiting, "'acknowledged',NULL,NULL,NULL,NULL,NULL", hex(32, 0xc1)); }},
      {"reconciled without its snapshot",
       [&](auto& t) {
         t.upload("file_update", "'responded','pending','echoed',5", "'reconciled',NULL,NULL,2,NULL,5",
                  hex(32, 0xc1));
       }},
      {"file create whose task derives no binding",
       [&](auto& t) { t.upload("file_create", awaiting, acknowledged, hex(32, 0xc1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.write(*this);
    auto r = check_upload_receipt_certificates(conn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().validation(), V::upload_receipt_certificate_invalid) << r.error().describe();
  }
}

TEST_F(ReceiptCertificates, reopening_over_an_unproven_receipt_is_refused_and_leaves_the_file_alone) {
  upload("file_update", "'responded','pending','pending',NULL", "'acknowledged',NULL,NULL,2,NULL,NULL", hex(32, 0xc1));
  exec("UPDATE local_objects SET dirty_state='clean'");
  store_.reset();
  const auto before = file_bytes(path());
  auto s = open_state_store_file(path());
  ASSERT_FALSE(s);
  ASSERT_TRUE(s.error().is_database());
  const StoreError& e = *s.error().database();
  EXPECT_EQ(e.database.operation, StoreOperation::migration);
  EXPECT_EQ(e.database.kind, StoreErrorKind::incompatible_schema);
  ASSERT_TRUE(log_fields(e));
  EXPECT_EQ(log_fields(e)->validation_stage, "upload_receipt");
  EXPECT_EQ(log_fields(e)->validation_reason, "upload_receipt_certificate_invalid");
  EXPECT_EQ(file_bytes(path()), before);
}

class AckCertificates : public ReceiptCertificates {
 protected:
  // A rename of item-1 made by "rename-op-1" and its acknowledgement.
  void rename(const std::string& kind, const std::string& echo_states) {
    exec("INSERT INTO operation_tasks VALUES ('root-a','rename-op-1','plan',1,'rename_remote','metadata',"
         "'p3_user_mutation','[]','[]',NULL,'[]','{}','key-rename-op-1',0);"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
         "authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'rename-op-1'," + blob(32, 0xc2) + "," +
         blob(32, 0xa1) + ",1,'" + kind + "','file','item-1',4,NULL,NULL," + placement("b.txt") + "," +
         echo_states + ",0);"
         "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state) VALUES"
         " ('root-a','rename-op-1','pending');");
  }
};

TEST_F(AckCertificates, acknowledgements_are_proven_by_their_echo) {
  struct Case {
    const char* name;
    std::string kind;
    std::string echo_states;
    bool certified;
  };
  const std::vector<Case> cases = {
      {"responded and echoed rename", "rename", "'responded','observed','echoed',5", true},
      {"responded and echoed move", "move", "'responded','observed','echoed',5", true},
      {"not echoed yet", "rename", "'responded','pending','pending',NULL", false},
      {"echoed without a response", "rename", "'pending','observed','echoed',5", false},
      {"a delete is never acknowledged", "delete", "'responded','observed','echoed',5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    rename(c.kind, c.echo_states);
    auto r = check_native_echo_ack_certificates(conn());
    if (c.certified) {
      EXPECT_TRUE(r) << r.error().describe();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().validation(), V::native_echo_ack_certificate_invalid) << r.error().describe();
  }
}

TEST_F(AckCertificates, reopening_over_an_unproven_acknowledgement_is_refused_and_leaves_the_file_alone) {
  rename("rename", "'responded','pending','pending',NULL");
  store_.reset();
  const auto before = file_bytes(path());
  auto s = create_state_store_file(path());
  ASSERT_FALSE(s);
  ASSERT_TRUE(log_fields(s.error()));
  EXPECT_EQ(log_fields(s.error())->validation_stage, "native_echo_acknowledgement");
  EXPECT_EQ(log_fields(s.error())->validation_reason, "native_echo_ack_certificate_invalid");
  EXPECT_EQ(file_bytes(path()), before);
}

class HistoricalFileUpdateCertificate : public FreshStoreTest {};

// The earlier update of a file replaced since through a completed bind, whose
// successor's own update settled the item, is not a receipt the open holds
// to the upload proofs; short of that settled successor it is, and no
// longer proof than those exists for it yet.
TEST_F(HistoricalFileUpdateCertificate, an_update_of_a_replaced_file_is_history_once_its_successor_settled) {
  const auto with = [](auto change) {
    ReplacedScene r;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    ReplacedScene scene;
    bool certified;
  };
  const Case cases[] = {
      {"the successor settled the item", ReplacedScene{}, true},
      {"the absence was not clean", with([](ReplacedScene& r) { r.absence_clean = "0"; }), false},
      {"the successor's update only acknowledged",
       with([](ReplacedScene& r) { r.successor_receipt_state = "acknowledged"; }), false},
      {"the item is at another revision", with([](ReplacedScene& r) { r.runtime_revision = 13; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec("PRAGMA foreign_keys=OFF;" + replaced_rows(c.scene) + "PRAGMA foreign_keys=ON;");
    exec(replaced_request_fingerprints(store()));
    auto r = check_upload_receipt_certificates(conn());
    if (c.certified) {
      EXPECT_TRUE(r) << r.error().describe();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().validation(), V::upload_receipt_certificate_invalid) << r.error().describe();
    }
  }
}

// The replaced file keeps its deletion pending behind the terminal lane; its
// absence is explained only by its own update's settlement through the
// successor that settled the item, nothing short of it.
TEST_F(HistoricalFileUpdateCertificate, a_pending_deletion_behind_a_terminal_lane_is_explained_by_the_settlement) {
  const auto with = [](auto change) {
    ReplacedScene r;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    ReplacedScene scene;
    bool explained;
  };
  const Case cases[] = {
      {"the successor settled the item", ReplacedScene{}, true},
      {"the absence was not clean", with([](ReplacedScene& r) { r.absence_clean = "0"; }), false},
      {"the successor's update only acknowledged",
       with([](ReplacedScene& r) { r.successor_receipt_state = "acknowledged"; }), false},
      {"the item is at another revision", with([](ReplacedScene& r) { r.runtime_revision = 13; }), false},
      {"the successor's link validated another USN", with([](ReplacedScene& r) { r.successor_usn = 701; }), false},
      {"the source still dirty", with([](ReplacedScene& r) { r.source_dirty_state = "dirty"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec("PRAGMA foreign_keys=OFF;" + replaced_rows(c.scene) + "PRAGMA foreign_keys=ON;");
    exec(replaced_request_fingerprints(store()));
    const std::string before = image(conn());
    auto r = validate_terminal_absences(conn());
    if (c.explained) {
      EXPECT_TRUE(r) << r.error().describe();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().database.kind, StoreErrorKind::incompatible_schema) << r.error().describe();
    }
    EXPECT_EQ(image(conn()), before);
  }
}

// The lane that made the replaced file stands on its completed bind: the
// file's settled content scan, its snapshot and the bound update, echoed,
// reconciled and listing that scan; the terminal lane on the successor that
// continues the file's sequence.
TEST_F(HistoricalFileUpdateCertificate, the_lanes_of_a_replaced_file_stand_on_its_completed_bind) {
  const auto changed = [](std::string rows, const std::string& from, const std::string& to) {
    const auto at = rows.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) rows.replace(at, from.size(), to);
    return rows;
  };
  const std::string rows = replaced_rows(ReplacedScene{});
  struct Case {
    const char* name;
    std::string rows;
    bool valid;
  };
  const Case cases[] = {
      {"the bind completed", rows, true},
      {"the bound update lists another scan", changed(rows, "'[\"ev-4\"]'", "'[\"ev-x\"]'"), false},
      {"the bound update only acknowledged",
       changed(rows, "'request-fp','reconciled',NULL,NULL,3", "'request-fp','acknowledged',NULL,NULL,3"), false},
      {"the bound scan still pending", changed(rows, "'up-1','settled'", "'up-1','pending'"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec("PRAGMA foreign_keys=OFF;" + c.rows + "PRAGMA foreign_keys=ON;");
    const std::string before = image(conn());
    auto r = validate_replacement_lanes(conn());
    if (c.valid) {
      EXPECT_TRUE(r) << r.error().describe();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().database.kind, StoreErrorKind::incompatible_schema) << r.error().describe();
    }
    EXPECT_EQ(image(conn()), before);
  }
}

// Over the whole open, every variant short of the settlement is refused and
// leaves the file as it was.
TEST_F(HistoricalFileUpdateCertificate, reopening_short_of_the_settlement_is_refused_and_leaves_the_file_alone) {
  const auto with = [](auto change) {
    ReplacedScene r;
    change(r);
    return r;
  };
  const ReplacedScene cases[] = {
      with([](ReplacedScene& r) { r.absence_clean = "0"; }),
      with([](ReplacedScene& r) { r.successor_receipt_state = "acknowledged"; }),
      with([](ReplacedScene& r) { r.runtime_revision = 13; }),
      with([](ReplacedScene& r) { r.source_dirty_state = "dirty"; }),
  };
  for (const ReplacedScene& scene : cases) {
    SetUp();
    exec("PRAGMA foreign_keys=OFF;" + replaced_rows(scene) + "PRAGMA foreign_keys=ON;");
    exec(replaced_request_fingerprints(store()));
    store_.reset();
    const auto before = file_bytes(path());
    auto s = create_state_store_file(path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().database.kind, StoreErrorKind::incompatible_schema) << s.error().describe();
    EXPECT_EQ(file_bytes(path()), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

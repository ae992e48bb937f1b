// A locally created folder's remote create counts as in flight only while
// its plan, its hand-off and the waiting create all still describe it.

#include <gtest/gtest.h>

#include <string>

#include "store/echo/plan_dispatch_fixture.h"
#include "store/roots/folder_create_in_flight.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::object_id_hex;
using test::x;

const std::string newdir = test::placement_json("newdir", "newdir", "root_anchor", test::root_dir_hex);

// The folder "newdir" created under the scope root and seen by the
// watcher; its plan succeeded by handing the create to "create-newdir",
// which waits to run.
std::string in_flight_rows(const std::string& target_state = "'pending'") {
  auto s = test::folder_create_scenario();
  s.attempt_state = "'succeeded'";
  s.journal =
      "INSERT INTO local_observation_journal VALUES ('root-a','ev-1'," + x(object_id_hex) + ",2,'watcher_scan',"
      "'created'," + x(test::folder_key_hex) + ",2,100,X'0102030405060709',480,0,0,NULL,'" + newdir +
      "',NULL,NULL,'%PLAN%','planned',0,1,zeroblob(32));";
  const std::string handoff_payload =
      "{\"payload\":{\"MutationEchoHandoffV1\":{\"version\":1,\"source_operation_id\":\"%PLAN%\"}},"
      "\"guards\":[],\"execution_binding\":\"durable\"}";
  s.after_task +=
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_parent_item_id,expected_size,"
      "expected_placement,response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'%PLAN%'," + x(test::hex(32, 0x31)) +
      "," + x(object_id_hex) + ",2,'folder_create','folder','sroot',0,'" + newdir + "','pending','pending','pending',0);"
      "INSERT INTO operation_tasks VALUES ('root-a','create-newdir','plan-1',1,'create_remote_folder','mutation',"
      "'p3_user_mutation','[\"ev-1\"]','[\"sroot\"]',NULL,'[]','" + handoff_payload + "','idem-create',2);"
      "INSERT INTO operation_attempts VALUES ('root-a','create-newdir',0," + target_state +
      ",NULL,NULL,NULL,NULL,0,NULL,0);"
      "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'%PLAN%','create-newdir',0);";
  return s.sql();
}

class FolderCreatesInFlight : public test::StoreFileTest {
 protected:
  std::expected<bool, StoreError> in_flight() {
    return folder_create_in_flight(store(), RootKey::from("root-a").value(),
                                   *LocalObjectId::from_bytes(std::vector<std::uint8_t>(32, 0x0a)),
                                   ReservationParent{"scope-1", "sroot", "newdir", "newdir"});
  }
};

TEST_F(FolderCreatesInFlight, only_an_untouched_waiting_create_of_the_unchanged_folder_counts) {
  struct Case {
    const char* name;
    std::string rows;
    bool in_flight;
  };
  const std::string later_entry =
      "INSERT INTO local_observation_journal VALUES ('root-a','ev-2'," + x(object_id_hex) + ",3,'watcher_scan',"
      "'metadata_modified'," + x(test::folder_key_hex) + ",2,100,X'0102030405060709',490,0,0,NULL,'" + newdir +
      "',NULL,NULL,NULL,'pending',0,2,zeroblob(32));";
  const Case cases[] = {
      {"waiting create", in_flight_rows(), true},
      {"running create", in_flight_rows("'running'"), true},
      {"create finished", in_flight_rows("'succeeded'"), false},
      {"a newer observation of the folder", in_flight_rows() + later_entry, false},
      {"the name no longer held", in_flight_rows() + "DELETE FROM namespace_reservations;", false},
      {"the create waits on another operation",
       in_flight_rows() + "INSERT INTO operation_dependencies VALUES ('root-a','create-newdir','other-op');", false},
      {"the authority moved on",
       in_flight_rows() + "INSERT INTO root_authority_generations SELECT root_key,2,account_binding,"
                          "environment_binding,root_directory_identity,root_incarnation,root_tag,provider_version,2 "
                          "FROM root_authority_generations;UPDATE root_authority_state SET active_authority_generation=2;",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    StoreFileTest::SetUp();
    seed_unchecked(c.rows);
    auto r = in_flight();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.in_flight);
  }
}

// The statement itself reads the plan's payload as JSON, so a broken one
// fails the read rather than answering no.
TEST_F(FolderCreatesInFlight, a_plan_payload_that_is_not_json_fails_rather_than_answers) {
  seed_unchecked(in_flight_rows() + "DROP TRIGGER operation_tasks_immutable;"
                                    "UPDATE operation_tasks SET payload='{\"payload\":' "
                                    "WHERE intent='reconcile_local_observation';");
  auto r = in_flight();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::database);
  EXPECT_EQ(r.error().database.operation, StoreOperation::load);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

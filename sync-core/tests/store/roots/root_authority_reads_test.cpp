#include "store/roots/active_authority.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/conflicts/recovery_registration_row.h"
#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

class RootAuthorityReads : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');");
  }
  // Generation `g` of root-a, active when `active`, at revision 4.
  void authority(int g, bool active) {
    exec("INSERT INTO root_authority_generations VALUES ('root-a'," + std::to_string(g) + "," + blob(32, 1) + "," +
         blob(32, 2) + "," + blob(32, 3) + "," + blob(32, 4) + "," + blob(16, 5) + ",1,1);"
         "INSERT INTO root_authority_state VALUES ('root-a'," + (active ? std::to_string(g) : "NULL") + ",4);");
  }
};

TEST_F(RootAuthorityReads, active_generation) {
  auto none = active_authority_generation(store(), as_root("root-a"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  authority(3, true);
  auto three = active_authority_generation(store(), as_root("root-a"));
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, 3);
}

TEST_F(RootAuthorityReads, windows_registration) {
  auto none = read_windows_platform_registration(store(), as_root("root-a"));
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(*none);

  authority(1, true);
  auto orphaned = read_windows_platform_registration(store(), as_root("root-a"));
  ASSERT_FALSE(orphaned);
  EXPECT_EQ(orphaned.error().database.operation, StoreOperation::load);
  EXPECT_EQ(orphaned.error().database.kind, StoreErrorKind::invalid_stored_data);

  exec("INSERT INTO sync_root_platforms VALUES ('root-a','windows'," + blob(16, 5) + ",2)");
  auto later_version = read_windows_platform_registration(store(), as_root("root-a"));
  ASSERT_FALSE(later_version);
  EXPECT_EQ(later_version.error().category, StoreErrorCategory::invalid_input);

  exec("UPDATE sync_root_platforms SET provider_registration_version=1");
  auto registered = read_windows_platform_registration(store(), as_root("root-a"));
  ASSERT_TRUE(registered) << registered.error().describe();
  ASSERT_TRUE(*registered);
  EXPECT_EQ((*registered)->registration_tag[0], 5);
  EXPECT_EQ((*registered)->provider_registration_version, 1);
}

TEST_F(RootAuthorityReads, recovery_registration) {
  auto none = read_recovery_registration(store(), as_root("root-a"));
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(*none);

  authority(1, true);
  const std::string folder_key = "X'564C574B01020000" + hex(24, 0x42) + "'";
  exec("INSERT INTO recovery_registrations(root_key,state,registration_generation,marker_token,marker_version,"
       "candidate_ordinal,recovery_area_path,directory_identity) VALUES ('root-a','active',2," + blob(32, 6) +
       ",2,3,'C:\\Recovered'," + folder_key + ")");
  auto active = read_recovery_registration(store(), as_root("root-a"));
  ASSERT_TRUE(active) << active.error().describe();
  ASSERT_TRUE(*active);
  EXPECT_EQ((*active)->state, RecoveryRegistration::State::active);
  EXPECT_EQ((*active)->registration_generation, 2u);
  EXPECT_EQ((*active)->marker_version, 2);
  EXPECT_EQ((*active)->candidate_ordinal, 3);
  EXPECT_EQ((*active)->recovery_area_path, "C:\\Recovered");
  ASSERT_TRUE((*active)->directory_identity);

  // Only pending and active registrations are read.
  exec("UPDATE recovery_registrations SET state='parked', recovery_area_path=NULL, directory_identity=NULL");
  auto parked = read_recovery_registration(store(), as_root("root-a"));
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error().category, StoreErrorCategory::invalid_stored_data) << parked.error().describe();
}

TEST_F(RootAuthorityReads, recovery_projection_targets) {
  authority(1, true);
  exec("INSERT INTO sync_root_platforms VALUES ('root-a','windows'," + blob(16, 5) + ",1)");
  auto none = load_recovery_projection_target(store(), as_root("root-a"), true);
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(*none);

  const std::string folder_key = "X'564C574B01020000" + hex(24, 0x42) + "'";
  exec("INSERT INTO recovery_registrations(root_key,state,registration_generation,marker_token,marker_version,"
       "candidate_ordinal,work_revision,recovery_area_path,directory_identity) VALUES ('root-a','active',2," +
       blob(32, 6) + ",2,3,7,'C:\\Recovered'," + folder_key + ")");
  auto area = load_recovery_projection_target(store(), as_root("root-a"), true);
  ASSERT_TRUE(area) << area.error().describe();
  ASSERT_TRUE(*area);
  EXPECT_EQ((*area)->authority_generation, 1);
  EXPECT_EQ((*area)->recovery_projection_revision, 4);
  EXPECT_EQ((*area)->revision, 7);
  EXPECT_TRUE(std::holds_alternative<RecoveryProjectionTarget::RegistrationArea>((*area)->target));

  // Durable records of the family's active generation; the smallest recovery
  // id answers. Written with the schema's references and checks off: only
  // the columns the read joins on matter here.
  exec("PRAGMA foreign_keys=OFF; PRAGMA ignore_check_constraints=ON;"
       "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
       "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
       "apply_operation_id,upload_operation_id) VALUES ('root-a','c1','item-1',1,7,'local_copy_durable'," +
       blob(37, 0x44) + ",2,'op-p','op-a','op-u'),('root-a','c2','item-2',1,7,'local_copy_durable'," +
       blob(37, 0x45) + ",2,'op-p2','op-a2','op-u2');"
       "INSERT INTO recovery_records(recovery_id,root_key,authority_generation,conflict_id,family_generation,"
       "operation_id,operation_revision,record_kind,destination_identity,new_local_object_identity,"
       "notification_state,link_validity,resolution_state,destination_parent_scope_virtual_path) VALUES"
       " ('rec-2','root-a',1,'c1',1,'op-p',2,'ordinary'," + blob(32, 0xdd) + "," + blob(32, 0xee) +
       ",'visible','valid','durable','/Shared/Docs'),('rec-9','root-a',1,'c2',1,'op-p2',2,'ordinary'," +
       blob(32, 0xdd) + "," + blob(32, 0xee) + ",'visible','valid','durable','/Other');"
       "PRAGMA ignore_check_constraints=OFF; PRAGMA foreign_keys=ON;");
  auto record = load_recovery_projection_target(store(), as_root("root-a"), false);
  ASSERT_TRUE(record) << record.error().describe();
  ASSERT_TRUE(*record);
  EXPECT_EQ((*record)->revision, 2);
  const auto* parent = std::get_if<RecoveryProjectionTarget::ScopePathParent>(&(*record)->target);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->placement.relative_path, "Shared/Docs");

  exec("PRAGMA ignore_check_constraints=ON; UPDATE recovery_records SET destination_parent_link_token=" +
       blob(32, 9) + " WHERE recovery_id='rec-2'; PRAGMA ignore_check_constraints=OFF;");
  auto both = load_recovery_projection_target(store(), as_root("root-a"), false);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().category, StoreErrorCategory::invalid_stored_data) << both.error().describe();
}

TEST_F(RootAuthorityReads, retiring_an_authority_retires_its_unstarted_work) {
  authority(3, true);
  exec("INSERT INTO recovery_registrations(root_key,authority_generation,state,registration_generation,marker_token,"
       "marker_version,candidate_ordinal) VALUES ('root-a',3,'pending',1," + blob(32, 6) + ",1,1);"
       "INSERT INTO preservation_work_items VALUES (" + blob(32, 7) + ",'registration','eligible',0,'root-a',3," +
       blob(32, 8) + ",0,X'01',0,1)," + "(" + blob(32, 9) + ",'cleanup','eligible',0,'root-a',3," + blob(32, 8) +
       ",0,X'02',0,1)," + "(" + blob(32, 10) + ",'registration','started',0,'root-a',3," + blob(32, 8) +
       ",0,X'03',0,1);");
  ASSERT_TRUE(retire_active_authority(store(), as_root("root-a")));
  const std::string rows = image(store().connection());
  EXPECT_NE(rows.find("'root-a',3,'retired',1,"), std::string::npos) << rows;
  EXPECT_NE(rows.find("'cancelled_pre_effect_authority_retired'"), std::string::npos) << rows;
  EXPECT_NE(rows.find("'registration','retired',0,'root-a',3"), std::string::npos) << rows;
  EXPECT_NE(rows.find("'cleanup','parked',0,'root-a',3"), std::string::npos) << rows;
  EXPECT_NE(rows.find("'registration','started',0,'root-a',3"), std::string::npos) << "started work stays";
}

TEST_F(RootAuthorityReads, retiring_the_active_authority_is_done_once) {
  auto nothing = retire_active_authority(store(), as_root("root-a"));
  ASSERT_TRUE(nothing) << nothing.error().describe();
  EXPECT_EQ(*nothing, (std::pair<std::optional<std::int64_t>, std::int64_t>{std::nullopt, 0}));

  authority(3, true);
  auto retired = retire_active_authority(store(), as_root("root-a"));
  ASSERT_TRUE(retired) << retired.error().describe();
  EXPECT_EQ(retired->first, 3);
  EXPECT_EQ(retired->second, 5);
  auto after = active_authority_generation(store(), as_root("root-a"));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);

  const std::string before = image(store().connection());
  auto again = retire_active_authority(store(), as_root("root-a"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->first);
  EXPECT_EQ(again->second, 5);
  EXPECT_EQ(image(store().connection()), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

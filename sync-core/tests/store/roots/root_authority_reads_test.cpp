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

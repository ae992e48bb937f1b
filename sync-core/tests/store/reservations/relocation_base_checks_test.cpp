#include "store/reservations/relocation_base_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The fixture's file, bound to content version 5 ("fp", 5 bytes) applied and
// based at revision 7, relocated by "apply-op-1" (attempt 1) expecting
// revision 8. The seeded tombstone task shares the relocation's plan, events,
// item and revision but is no refresh.
class RelocationBaseChecksTest : public LocalObjectStoreTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    seed();
    run("UPDATE local_objects SET base_remote_revision=7,base_content_size=5,base_fingerprint='fp',"
        "base_content_version=5 WHERE local_object_id=" + x(object_id_hex) + ";"
        "UPDATE item_runtime_states SET applied_revision=7,content_version=5,content_bound_revision=7,"
        "content_fingerprint='fp',content_presence='resident',base_revision=7,base_content_version=5,"
        "base_content_fingerprint='fp',pending_remote_action='metadata',pending_revision=9 WHERE item_id='item-1';");
  }

  void add_relocation(const std::string& intent) {
    run("INSERT INTO operation_tasks VALUES ('root-a','apply-op-1','plan',1,'" + intent +
        "','remote_apply','p2_safety','[]','[\"item-1\"]',8,'[]','{}','idem-apply-op-1',0);"
        "INSERT INTO operation_attempts VALUES ('root-a','apply-op-1',1,'running',4,NULL,1000,NULL,0,NULL,0);"
        "INSERT INTO remote_apply_checkpoints VALUES ('root-a','apply-op-1','idem-apply-op-1',1,'item-1',8," +
        x(token_hex) + ",3,'relocate_same_link','resident','platform_acknowledged',NULL,NULL);"
        "INSERT INTO remote_apply_lease_facts VALUES ('root-a','apply-op-1',1," + x(file_key_hex) + ",2,3," +
        x(tag_hex) + ",X'00','scope_root_relative','/',NULL,NULL,'a.txt','file',5,0,500,NULL,NULL);");
  }

  // A refresh task of the root; the arguments are SQL literals.
  static std::string refresh(const std::string& id, const std::string& plan, const std::string& events,
                             const std::string& items, const std::string& revision) {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "'," + plan +
           ",1,'refresh_resident_content','remote_apply','p2_safety'," + events + "," + items + "," + revision +
           ",'[]','{}','idem-" + id + "',0);";
  }

  static core::LocalObjectId object(std::uint8_t fill) {
    core::LocalObjectId::Bytes b{};
    b.fill(fill);
    return core::LocalObjectId(b);
  }
};

TEST_F(RelocationBaseChecksTest, full_fixture_keeps_content_and_has_no_dependent_refresh) {
  add_relocation("apply_remote_placement");
  const std::string before = snapshot();
  auto keeps = core::relocation_keeps_bound_content(store(), as_root("root-a"), object(0x0a), 5, 8,
                                                    as_operation("apply-op-1"), 1);
  ASSERT_TRUE(keeps.has_value()) << keeps.error().describe();
  EXPECT_TRUE(*keeps);
  auto free = core::no_dependent_refresh_task(store(), as_root("root-a"), as_operation("apply-op-1"));
  ASSERT_TRUE(free.has_value()) << free.error().describe();
  EXPECT_TRUE(*free);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RelocationBaseChecksTest, each_broken_condition_answers_no) {
  struct Case {
    const char* name;
    std::string change;  // SQL run after the relocation rows
    bool keeps;          // relocation_keeps_bound_content expected
    bool no_refresh;     // no_dependent_refresh_task expected
    std::string intent = "apply_remote_placement";
    std::int64_t size = 5;
    std::int64_t revision = 8;
    std::string operation = "apply-op-1";
    std::int64_t attempt = 1;
    std::uint8_t object_fill = 0x0a;
  };
  const std::string object_row = " WHERE local_object_id=" + x(object_id_hex) + ";";
  const std::string item_row = " WHERE item_id='item-1';";
  const std::vector<Case> cases = {
      {"object base at another revision", "UPDATE local_objects SET base_remote_revision=6" + object_row, false, true},
      {"object base of another version", "UPDATE local_objects SET base_content_version=4" + object_row, false, true},
      {"object base of another fingerprint", "UPDATE local_objects SET base_fingerprint='fq'" + object_row, false,
       true},
      {"object without a base",
       "UPDATE local_objects SET base_remote_revision=NULL,base_content_size=NULL,base_fingerprint=NULL,"
       "base_content_version=NULL" + object_row,
       false, true},
      {"base past the bound revision",
       "UPDATE item_runtime_states SET applied_revision=6,content_bound_revision=6" + item_row, false, true},
      {"bound revision not the applied one", "UPDATE item_runtime_states SET applied_revision=8" + item_row, false,
       true},
      {"content version other than the base's",
       "UPDATE item_runtime_states SET content_version=6" + item_row, false, true},
      {"content fingerprint other than the base's",
       "UPDATE item_runtime_states SET content_fingerprint='fq'" + item_row, false, true},
      {"base size other", "UPDATE local_objects SET base_content_size=4" + object_row, false, true},
      {"current size other", "UPDATE local_objects SET current_size=4" + object_row, false, true},
      {"leased size other", "UPDATE remote_apply_lease_facts SET logical_size=4 WHERE operation_id='apply-op-1';",
       false, true},
      {"asked for another size", "", false, true, "apply_remote_placement", 4},
      {"task expects another revision", "", false, true, "apply_remote_placement", 5, 9},
      {"task is no placement apply", "", false, true, "create_placeholder"},
      {"attempt without a lease", "", false, true, "apply_remote_placement", 5, 8, "apply-op-1", 2},
      {"unknown object", "", false, true, "apply_remote_placement", 5, 8, "apply-op-1", 1, 0x0b},
      {"unknown operation", "", false, false, "apply_remote_placement", 5, 8, "apply-op-9"},
      {"dependent refresh", refresh("refresh-1", "'plan'", "'[]'", "'[\"item-1\"]'", "8"), false, false},
      // Refreshes that differ in one fact do not depend on the relocation.
      {"refresh of another plan", refresh("refresh-1", "'plan-2'", "'[]'", "'[\"item-1\"]'", "8"), true, true},
      {"refresh from other events", refresh("refresh-1", "'plan'", "'[\"ev-9\"]'", "'[\"item-1\"]'", "8"), true,
       true},
      {"refresh of another item", refresh("refresh-1", "'plan'", "'[]'", "'[\"item-2\"]'", "8"), true, true},
      {"refresh at another revision", refresh("refresh-1", "'plan'", "'[]'", "'[\"item-1\"]'", "9"), true, true},
      {"refresh without a revision", refresh("refresh-1", "'plan'", "'[]'", "'[\"item-1\"]'", "NULL"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT case_setup;");
    add_relocation(c.intent);
    run(c.change);
    const std::string before = snapshot();
    auto keeps = core::relocation_keeps_bound_content(store(), as_root("root-a"), object(c.object_fill), c.size,
                                                      c.revision, as_operation(c.operation), c.attempt);
    ASSERT_TRUE(keeps.has_value()) << keeps.error().describe();
    EXPECT_EQ(*keeps, c.keeps);
    auto free = core::no_dependent_refresh_task(store(), as_root("root-a"), as_operation(c.operation));
    ASSERT_TRUE(free.has_value()) << free.error().describe();
    EXPECT_EQ(*free, c.no_refresh);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO case_setup; RELEASE case_setup;");
  }
}

TEST_F(RelocationBaseChecksTest, missing_expected_revisions_match_each_other) {
  run("INSERT INTO operation_tasks VALUES ('root-a','apply-op-2','plan',1,'apply_remote_placement',"
      "'remote_apply','p2_safety','[]','[\"item-1\"]',NULL,'[]','{}','idem-apply-op-2',0);");
  auto alone = core::no_dependent_refresh_task(store(), as_root("root-a"), as_operation("apply-op-2"));
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(*alone);
  run(refresh("refresh-1", "'plan'", "'[]'", "'[\"item-1\"]'", "NULL"));
  auto with_refresh = core::no_dependent_refresh_task(store(), as_root("root-a"), as_operation("apply-op-2"));
  ASSERT_TRUE(with_refresh.has_value());
  EXPECT_FALSE(*with_refresh);
}

TEST_F(RelocationBaseChecksTest, an_unreadable_table_is_a_load_failure) {
  add_relocation("apply_remote_placement");
  // A read that cannot run must surface as a failure, never as a "no".
  run("PRAGMA foreign_keys=OFF; ALTER TABLE operation_tasks RENAME TO operation_tasks_gone;");
  auto free = core::no_dependent_refresh_task(store(), as_root("root-a"), as_operation("apply-op-1"));
  ASSERT_FALSE(free.has_value());
  auto keeps = core::relocation_keeps_bound_content(store(), as_root("root-a"), object(0x0a), 5, 8,
                                                    as_operation("apply-op-1"), 1);
  ASSERT_FALSE(keeps.has_value());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

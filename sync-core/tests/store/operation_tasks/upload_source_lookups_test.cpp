#include "store/operation_tasks/upload_source_lookups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/item_state/platform_key_hex.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// a.txt changed locally on base revision 8 (10 bytes, "fp-8"), its link
// present on the file's own key and generation, validated at its USN 500.
class ContentChangePlannableTest : public FileUpdateStoreTest {
 protected:
  void SetUp() override {
    FileUpdateStoreTest::SetUp();
    run("INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(hex(32, 0x11)) + ",2," +
        x(file_key_hex) + ",500,'present');");
  }

  static core::LinkedContentChangeQuery query() {
    core::LinkedContentChangeQuery q;
    q.platform_key = *core::parse_platform_key_hex(file_key_hex);
    q.creation_evidence = 100;
    q.modified_100ns = 3;
    q.size = 12;
    q.journal_id = {1, 2, 3, 4, 5, 6, 7, 9};
    q.observed_usn = 500;
    q.parent_platform_key = folder_key_hex;
    q.parent_creation_100ns = 555;
    q.parent_kind = "platform_directory";
    return q;
  }
};

TEST_F(ContentChangePlannableTest, a_dirty_file_on_its_base_under_its_parent_is_plannable) {
  using Change = void (*)(core::LinkedContentChangeQuery&);
  const Change none = [](core::LinkedContentChangeQuery&) {};
  const Change skip_link = [](core::LinkedContentChangeQuery& q) { q.skip_link_identity = true; };
  const Change newer = [](core::LinkedContentChangeQuery& q) { q.allow_newer_remote = true; };
  const Change any_content = [](core::LinkedContentChangeQuery& q) { q.allow_newer_remote_any_content = true; };
  struct Case {
    const char* name;
    std::string rows;
    Change change;
    bool plannable;
  };
  const std::vector<Case> cases = {
      {"as observed", "", none, true},
      {"another size", "", [](core::LinkedContentChangeQuery& q) { q.size = 13; }, false},
      {"another stable parent", "", [](core::LinkedContentChangeQuery& q) { q.parent_creation_100ns = 556; }, false},
      {"awaiting its echo instead", "", [](core::LinkedContentChangeQuery& q) { q.awaiting_remote_echo = true; },
       false},
      {"the link names another file", "UPDATE platform_item_links SET platform_local_identity=" + x(hex(32, 0x44)),
       none, false},
      {"the link names another file, told to skip it",
       "UPDATE platform_item_links SET platform_local_identity=" + x(hex(32, 0x44)), skip_link, true},
      {"the link validated after the file's USN", "UPDATE platform_item_links SET last_validated_usn=501", none,
       false},
      {"a newer remote revision", "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1'", none, false},
      {"a newer remote revision, allowed", "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1'", newer,
       true},
      {"newer remote content, allowed only as a revision",
       "UPDATE sync_tree_items SET revision=9,size=11,content_hash='fp-9' WHERE item_id='item-1'", newer, false},
      {"newer remote content, allowed whatever it holds",
       "UPDATE sync_tree_items SET revision=9,size=11,content_hash='fp-9' WHERE item_id='item-1'", any_content,
       true},
      {"a remote change pending", "UPDATE item_runtime_states SET pending_remote_action='metadata',"
       "pending_revision=9 WHERE item_id='item-1'", none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT scene;" + c.rows + ";");
    auto q = query();
    c.change(q);
    auto r = core::linked_file_content_change_plannable(store(), as_root("root-a"), q);
    exec("ROLLBACK TO scene; RELEASE scene;");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.plannable);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

#include "store/item_runtime/unbound_link_replan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/echo/same_content_fixture.h"
#include "support/placeholder_plan_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// item-1's placeholder task at revision 8 in scope-1, over the same-content
// scene: the file 0x0a linked to item-1 holds its base, the content the
// service already has.
class UnboundLinkReplanTest : public SameContentProofTest {
 protected:
  std::expected<bool, core::StoreError> may_replan() {
    return core::may_replan_unbound_link(store(), as_root("root-a"), placeholder_rows::planned("create-item-1", 8),
                                         2, 8);
  }
};

TEST_F(UnboundLinkReplanTest, a_linked_file_holding_the_items_content_allows_it_without_a_cause) {
  seed_same_content();
  struct Case {
    const char* name;
    std::string change;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"the file holds the content the service has", "", true},
      // The proof is made over the item's present link: a link that really
      // lost its placeholder needs the subtree cause.
      {"the link unbound", "UPDATE platform_item_links SET link_state='unbound' WHERE item_id='item-1';", false},
      {"the file no longer the base", "UPDATE local_objects SET base_fingerprint='" + std::string(32, 'f') +
       "' WHERE local_object_id=" + x(object_id_hex) + ";", false},
      {"the file linked in another scope", "UPDATE local_objects SET linked_scope_id='scope-2';", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT changed;" + c.change);
    const std::string before = snapshot();
    auto r = may_replan();
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.allowed);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO changed; RELEASE changed;");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

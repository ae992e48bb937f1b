#include "store/roots/item_link_settled.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/operation/samples.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class ItemLinkSettledTest : public LocalObjectStoreTest {};

TEST_F(ItemLinkSettledTest, the_link_state_decides_for_the_plan) {
  seed();  // item-1's link is present
  const core::NamespaceAfterCreateV1 after_create{"create-op", "item-1", "echo-op", 3};
  struct Case {
    const char* name;
    core::LocalMutationLaneV1 lane;
    bool after_a_create;
    std::string setup;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"unlinked", core::UnlinkedLane{op::object_id(1)}, false, "", true},
      {"unlinked after a create", core::UnlinkedLane{op::object_id(1)}, true, "", false},
      {"linked, present link", core::LinkedLane{"item-1"}, false, "", true},
      {"linked, no link row", core::LinkedLane{"item-9"}, false, "", true},
      {"linked, planned link", core::LinkedLane{"item-1"}, false,
       "UPDATE platform_item_links SET link_state='planned' WHERE item_id='item-1';", false},
      {"linked after a create, present link", core::LinkedLane{"item-1"}, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT changed;" + c.setup);
    auto plan = op::linked_plan();
    plan.lane = c.lane;
    if (c.after_a_create) plan.namespace_after_create = after_create;
    auto r = core::check_item_link_settled(store(), as_root("root-a"), plan);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.settled);
    run("ROLLBACK TO changed; RELEASE changed;");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

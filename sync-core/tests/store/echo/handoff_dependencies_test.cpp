#include "store/echo/handoff_dependencies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/observations/namespace_echo_chain.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Ids = std::vector<std::string>;

// "waiter" depends on each of `dependencies`.
std::string waiter(const Ids& dependencies) {
  std::string s = plain_task("waiter", 40);
  for (const std::string& d : dependencies) {
    s += "INSERT INTO operation_dependencies VALUES ('root-a','waiter','" + d + "');";
  }
  return s;
}

class HandoffDependenciesTest : public NamespaceEchoChainTest {
 protected:
  std::expected<Ids, core::StoreCheckFailure> required() {
    return core::required_handoff_dependencies(store(), as_root("root-a"), as_operation("waiter"));
  }
};

TEST_F(HandoffDependenciesTest, a_handed_off_plan_counts_through_its_mutation_once_echoed) {
  with_chain(Chain(true, false), waiter({"ns-plan-1"}), [&] { EXPECT_EQ(required(), Ids{"ns-mut-1"}); });
  // The mutation succeeded but its echo has not come back.
  with_chain(Chain(true, true), waiter({"ns-plan-1"}),
             [&] { EXPECT_EQ(required().error(), core::StoreCheckFailure::refused); });
  // Echoed, but the mutation's newest attempt is still running.
  with_chain(Chain(false, false), waiter({"ns-plan-1"}),
             [&] { EXPECT_EQ(required().error(), core::StoreCheckFailure::refused); });
}

TEST_F(HandoffDependenciesTest, a_plain_dependency_counts_once_its_newest_attempt_succeeded) {
  seed();
  run(plain_task("dep-b", 30) + plain_task("dep-a", 31) + waiter({"dep-b", "dep-a"}));
  EXPECT_EQ(required().error(), core::StoreCheckFailure::refused);
  run("UPDATE operation_attempts SET state='succeeded' WHERE operation_id IN ('dep-a','dep-b');");
  EXPECT_EQ(required(), (Ids{"dep-a", "dep-b"}));
}

TEST_F(HandoffDependenciesTest, no_dependencies_is_an_empty_list_and_129_are_refused) {
  seed();
  run(waiter({}));
  EXPECT_EQ(required(), Ids{});
  std::string rows;
  for (int i = 0; i < 129; ++i) {
    const std::string id = "dep-" + std::to_string(100 + i);
    rows += plain_task(id, 50 + i) + "INSERT INTO operation_dependencies VALUES ('root-a','waiter','" + id + "');";
  }
  run(rows + "UPDATE operation_attempts SET state='succeeded';");
  EXPECT_EQ(required().error(), core::StoreCheckFailure::refused);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

// The echo-source questions answer no, without failing, for an operation
// that has no echo expectation.

#include <gtest/gtest.h>

#include "store/roots/echo_lineage_checks.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using EchoLineageChecks = test::StoreFileTest;

TEST_F(EchoLineageChecks, an_operation_without_an_echo_has_no_replacement_and_no_lineage) {
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');");
  const RootKey root = RootKey::from("root-a").value();
  auto replacement = echo_source_has_pending_replacement(store(), root, "op-1");
  ASSERT_TRUE(replacement) << replacement.error().describe();
  EXPECT_FALSE(*replacement);
  auto supersession = upload_source_supersession_state(store(), root, "op-1");
  ASSERT_TRUE(supersession) << supersession.error().describe();
  EXPECT_FALSE(*supersession);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

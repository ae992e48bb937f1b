#include "store/observations/echo_proof.h"

#include <gtest/gtest.h>

#include <string>

#include "store/echo/same_content_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class PendingNamespaceEchoTest : public SameContentProofTest {};

// A rename echo nobody planned or handed off is not in flight, whatever its
// own state; an operation without an echo is not either.
TEST_F(PendingNamespaceEchoTest, pending_namespace_echo_in_flight_needs_the_planned_handed_off_mutation) {
  seed_same_content();
  run("INSERT INTO operation_tasks VALUES ('root-a','ren-1','plan',1,'reconcile_local_observation','metadata',"
      "'p3_user_mutation','[\"ev-2\"]','[]',NULL,'[]','{}','idem-ren-1',1);"
      "INSERT INTO mutation_echo_expectations VALUES ('root-a',1,'ren-1'," + x(hex(32, 0xd1)) + "," +
      x(object_id_hex) + ",2,'rename','file','item-1','scope-root',8,NULL,NULL,'" + same_placement +
      "','pending','pending','pending',NULL,NULL,0);");
  const std::string before = snapshot();
  for (const char* operation : {"ren-1", "ren-9"}) {
    SCOPED_TRACE(operation);
    auto r = core::pending_namespace_echo_in_flight(store(), as_root("root-a"), operation);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

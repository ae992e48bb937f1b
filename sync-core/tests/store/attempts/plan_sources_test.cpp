#include "store/attempts/plan_sources.h"

#include <gtest/gtest.h>

#include <string>

#include "model/operation/payload.h"
#include "model/operation/samples.h"
#include "store/attempts/created_file_plan.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

std::string task(const std::string& id, const std::string& intent, const std::string& family,
                 const std::string& document) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan',1,'" + intent + "','" + family +
         "','p4_background','[\"ev-1\",\"ev-2\"]','[]',NULL,'[]','" + document + "','idem-" + id + "',1);";
}

class PlanSourcesTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    const std::string plan = stored_document(core::OperationPayload(created_file_plan()));
    exec(root_authority_rows() + task("create-1", "reconcile_local_observation", "metadata", plan) +
         task("upload-1", "upload_content", "transfer", plan) +
         task("other-1", "reconcile_local_observation", "metadata",
              stored_document(core::OperationPayload(op::plain_upload()))));
  }

  std::expected<std::optional<core::PlanSources>, core::StoreError> read(const char* id) {
    return core::read_plan_sources_and_payload(store(), as_root("root-a"), as_operation(id));
  }
};

TEST_F(PlanSourcesTest, a_local_plan_reads_back_with_its_sources_and_anything_else_is_none) {
  auto found = read("create-1");
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->source_event_ids, (std::vector<std::string>{"ev-1", "ev-2"}));
  EXPECT_EQ((*found)->plan, created_file_plan());
  for (const char* none : {"unknown", "upload-1", "other-1"}) {
    SCOPED_TRACE(none);
    auto r = read(none);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(r->has_value());
  }
}

TEST_F(PlanSourcesTest, only_the_unlinked_plan_of_the_same_object_authority_and_kind_matches_a_create_echo) {
  const core::LocalObjectId object(filled<32>(0xa1));
  EXPECT_TRUE(core::plan_matches_create_echo(created_file_plan(), 1, object, "file_create"));
  EXPECT_FALSE(core::plan_matches_create_echo(created_file_plan(), 1, object, "folder_create"));
  EXPECT_FALSE(core::plan_matches_create_echo(created_file_plan(), 1, object, "file_update"));
  EXPECT_FALSE(core::plan_matches_create_echo(created_file_plan(), 2, object, "file_create"));
  EXPECT_FALSE(
      core::plan_matches_create_echo(created_file_plan(), 1, core::LocalObjectId(filled<32>(0xa2)), "file_create"));
  auto without_authority = created_file_plan();
  without_authority.source_authority_generation.reset();
  EXPECT_FALSE(core::plan_matches_create_echo(without_authority, 1, object, "file_create"));
  auto linked = created_file_plan();
  linked.draft_intent = core::LocalMutationKind::update_content;
  linked.lane = core::LinkedLane{"item-1"};
  EXPECT_FALSE(core::plan_matches_create_echo(linked, 1, object, "file_create"));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

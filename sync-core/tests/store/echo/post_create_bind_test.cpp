#include "store/echo/post_create_bind.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "model/operation/payload.h"
#include "model/operation/upload_digests.h"
#include "store/echo/post_create_bind_fixture.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

TEST(PostCreateBindId, the_digest_frames_root_and_plan_then_the_raw_values) {
  // Computed with Python's hashlib over the same framing.
  EXPECT_EQ(core::post_create_bind_operation_id("", "", core::LocalObjectId(filled<32>(0)), 0, filled<16>(0)),
            "58c29f3ae48cb9c3bbc6b97b1deda60fcc52b6b44c9a35627ff590bf4f8b52db");
  EXPECT_EQ(core::post_create_bind_operation_id("root-a", "ren-1", core::LocalObjectId(filled<32>(0xa1)), 2,
                                                filled<16>(0x5c)),
            "08e10ec624fa1fb8402a5bfcfeb229b6b9cba1ccebd329909bb26f7aa1938e1e");
}

constexpr const char* bind_id = "08e10ec624fa1fb8402a5bfcfeb229b6b9cba1ccebd329909bb26f7aa1938e1e";

TEST_F(PostCreateBindTest, the_sealed_copy_becomes_a_stable_snapshot_and_a_planned_bind) {
  auto r = bind();
  ASSERT_TRUE(r.has_value()) << core::word(r.error().kind) << " " << r.error().journal_category;
  EXPECT_EQ(r->view(), bind_id);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM stable_content_snapshots WHERE snapshot_state='stable' AND size=10 "
                  "AND checksum=" + x(hex(16, 0x5c)) + " AND journal_id=X'0102030405060709' AND observed_usn=500 "
                  "AND multipart_part_size IS NULL"),
            "1");
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM operation_tasks WHERE operation_id='") + bind_id +
                  "' AND intent='create_placeholder' AND executor_family='platform' AND expected_revision=6 "
                  "AND plan_id='placeholder-generation:3'"),
            "1");
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM tasks WHERE task_id='") + bind_id +
                  "' AND causes='[\"post-create-bind:2\"]' AND affected='[\"item-new\"]' AND plan_order=0"),
            "1");
  EXPECT_EQ(count("SELECT task_count*10+task_count_known FROM task_plans"), "11");
  // What was committed is what a fresh connection on the file reads.
  const std::string committed = tables();
  store_.reset();
  auto fresh = core::sql::Connection::open(path(), core::sql::OpenMode::read_only);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(image(*fresh), committed);
}

TEST_F(PostCreateBindTest, a_repeat_returns_the_same_bind_and_restores_a_missing_plan_row) {
  ASSERT_TRUE(bind().has_value());
  const std::string after_first = tables();
  auto again = bind();
  ASSERT_TRUE(again.has_value()) << core::word(again.error().kind);
  EXPECT_EQ(again->view(), bind_id);
  EXPECT_EQ(tables(), after_first);

  exec("DELETE FROM tasks;");
  auto restored = bind();
  ASSERT_TRUE(restored.has_value()) << core::word(restored.error().kind);
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM tasks WHERE task_id='") + bind_id + "'"), "1");
  EXPECT_EQ(count("SELECT task_count FROM task_plans"), "2");

  // A stored plan row that is not the assembled one is refused.
  exec("UPDATE tasks SET causes='[\"post-create-bind:3\"]';");
  const std::string before = tables();
  auto refused = bind();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, core::LocalPlanningFailureKind::invalid_input);
  EXPECT_EQ(tables(), before);
}

TEST_F(PostCreateBindTest, an_echo_fingerprint_in_upper_case_still_matches) {
  SetUpWith([](PostCreateBindTest& t) { t.echo_fingerprint = "5C5C5C5C5C5C5C5C5C5C5C5C5C5C5C5C"; });
  auto r = bind();
  ASSERT_TRUE(r.has_value()) << core::word(r.error().kind);
}

TEST_F(PostCreateBindTest, a_created_file_of_32_mib_is_bound_with_its_multipart_layout) {
  SetUpWith([](PostCreateBindTest& t) { t.size = 33554432; });
  auto r = bind(sealed(33554432));
  ASSERT_TRUE(r.has_value()) << core::word(r.error().kind) << " " << r.error().journal_category;
  EXPECT_EQ(count("SELECT multipart_part_size*10+multipart_part_count FROM stable_content_snapshots"),
            std::to_string(8388608LL * 10 + 4));
}

TEST_F(PostCreateBindTest, every_broken_proof_is_invalid_input_and_writes_nothing) {
  struct Case {
    const char* name;
    std::string change;
    std::function<void(core::SealedUploadSource&)> source;
  };
  const Case cases[] = {
      {"no source plan", "", [](core::SealedUploadSource& s) { s.source_plan_operation_id.reset(); }},
      {"another MD5", "", [](core::SealedUploadSource& s) { s.snapshot_md5 = filled<16>(0x5d); }},
      {"another commitment", "", [](core::SealedUploadSource& s) { s.observation_commitment = filled<32>(1); }},
      {"plan of another sequence", "", [](core::SealedUploadSource& s) { s.sequence = 3; }},
      {"file dirty again", "UPDATE local_objects SET dirty_state='dirty';", {}},
      {"placeholder already present", "UPDATE item_runtime_states SET placeholder_presence='present';", {}},
      {"link already bound",
       "UPDATE platform_item_links SET link_state='present',platform_local_identity=" + x(file_key_hex) + ";", {}},
      {"runtime behind the tree", "UPDATE sync_tree_items SET revision=7 WHERE item_id='item-new';", {}},
      {"name held by another item",
       "UPDATE namespace_reservations SET reservation_owner_id='item-old' WHERE collision_key='a.txt';", {}},
      {"create attempt failed", "UPDATE operation_attempts SET state='failed' WHERE operation_id='create-1';", {}},
      {"root without a plan", "DELETE FROM task_plans;", {}},
      {"snapshot already stored",
       "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(hex(32, 0xa1)) + ",2," + x(file_key_hex) +
           ",1,10,'md5'," + x(hex(16, 0x5e)) + ",100,0,X'0102030405060709',500,'stable',NULL,NULL,0);",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStoreTest::SetUp();
    exec(rows() + c.change);
    auto s = sealed();
    if (c.source) c.source(s);
    const std::string before = tables();
    auto r = bind(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, core::LocalPlanningFailureKind::invalid_input);
    EXPECT_EQ(tables(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

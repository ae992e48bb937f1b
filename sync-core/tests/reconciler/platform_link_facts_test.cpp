#include <gtest/gtest.h>

#include <string>

#include "reconciler/reconciler.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/office_refresh_rows.h"
#include "support/reconciler_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::office_refresh::key_bytes;

class PlatformLinkFactsTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    seed_unchecked(test::office_refresh::seed_sql());
  }
  std::expected<std::optional<LinkedFileFacts>, StoreError> facts() {
    return rec().read_platform_link_facts(as_root("root-a"), "item-1");
  }
};

TEST_F(PlatformLinkFactsTest, a_link_ahead_of_its_file_is_followed_only_while_the_refresh_runs) {
  auto found = facts();
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(*found);
  LinkedFileFacts expected;
  expected.link_token = LinkToken(test::filled<32>(0x7e));
  expected.identity_generation = 2;
  expected.platform_key = PlatformKey(key_bytes(1, 0x42));
  expected.creation_evidence = 7;
  expected.journal_id.fill(1);
  expected.observed_usn = 50;
  expected.parent_platform_key = PlatformKey(key_bytes(2, 0x55));
  expected.component = "report.docx";
  EXPECT_EQ(**found, expected);

  exec("UPDATE operation_attempts SET state='succeeded', finished_unix_ms=9");
  found = facts();
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_FALSE(*found) << "the refresh finished without bringing the file to the link's generation";

  exec("UPDATE platform_item_links SET identity_generation=2");
  found = facts();
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_TRUE(*found) << "a link at the file's own generation needs no refresh";
}

TEST_F(PlatformLinkFactsTest, files_that_cannot_be_addressed_give_none) {
  const char* changes[] = {
      "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'",
      "UPDATE item_runtime_states SET placeholder_presence='missing', content_presence='online_only',"
      " content_version=NULL, content_bound_revision=NULL, content_fingerprint=NULL",
      "UPDATE local_objects SET observed_usn=0",
      "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch'",
      "UPDATE sync_scopes SET role='none'",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    exec(std::string("SAVEPOINT c;") + change);
    auto found = facts();
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_FALSE(*found);
    exec("ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(PlatformLinkFactsTest, an_unregistered_root_is_refused_before_the_query) {
  auto found = rec().read_platform_link_facts(as_root("root-b"), "item-1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().category, StoreErrorCategory::journal) << found.error().describe();
  EXPECT_EQ(found.error().journal_category, "missing_root");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

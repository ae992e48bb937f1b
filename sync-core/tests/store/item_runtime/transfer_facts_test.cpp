#include "store/item_runtime/transfer_facts.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "store/local_objects/linked_object_placement.h"
#include "store/placeholders/link_identity_planning.h"
#include "support/checked_keys.h"
#include "support/placeholder_plan_rows.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::placeholder_rows::registration_tag;
using test::placeholder_rows::seed_sql;

constexpr std::string_view stored_hash = "00112233445566778899aabbccddeeff";

std::vector<std::uint8_t> hash_bytes() {
  return {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
}

PlatformKey object_key() {
  std::array<std::uint8_t, 32> bytes{'V', 'L', 'W', 'K', 1, 1, 0, 0};
  bytes[31] = 7;
  return PlatformKey(bytes);
}

// item-1 (a.txt in the scope's root folder, revision 5, 10 bytes) as a present, clean placeholder
// on a present link of epoch 1, with its local object linked and validated
// at USN 40.
class ItemTransferFactsTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(seed_sql);
    auto plan = test::placeholder_rows::plan_item_1(store());
    ASSERT_TRUE(plan) << plan.error().describe();
    link_token_ = plan->link_token;
    exec("INSERT INTO scope_root_identities(root_key, scope_id, item_id) VALUES ('root-a', 'scope-1', 'folder-1');"
         "UPDATE sync_tree_items SET content_hash='" + std::string(stored_hash) + "' WHERE item_id='item-1';"
         "UPDATE platform_item_links SET link_state='present', platform_local_identity=x'" + object_key().hex() +
         "', last_validated_usn=40 WHERE item_id='item-1';"
         "UPDATE item_runtime_states SET placeholder_presence='present' WHERE item_id='item-1';"
         "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
         " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
         " current_placement, current_size, current_modified_100ns, local_change_sequence, last_event_id,"
         " last_event_unix_ms, last_order) VALUES ('root-a', zeroblob(32), x'" + object_key().hex() +
         "', 1, 11, x'0102030405060708', 40, 'file', 'present', 'clean', 'item-1', 'scope-1', " +
         test::placement("a.txt") + ", 10, 0, 1, 'ev', 0, 1);");
  }

  static ItemTransferRequest request() {
    ItemTransferRequest r;
    r.item_id = "item-1";
    r.expected_revision = 5;
    r.expected_size = 10;
    r.expected_identity_generation = 1;
    r.digest_kind = TransferDigestKind::digest16;
    r.digest = hash_bytes();
    r.request_value = 99;
    return r;
  }

  ObservedLinkedObject observed() {
    ObservedIdentityFacts facts;
    facts.platform_key = object_key();
    facts.creation_evidence = 11;
    facts.journal_id = {1, 2, 3, 4, 5, 6, 7, 8};
    facts.observed_usn = 45;
    const std::string literal = test::placement("a.txt");
    facts.placement = literal.substr(1, literal.size() - 2);
    ObservedLinkedObject o;
    o.identity = facts;
    const auto blob = write_placeholder_identity_blob(PlaceholderIdentity{registration_tag, link_token_, 1});
    o.placeholder_identity.assign(blob.begin(), blob.end());
    return o;
  }
  bool linked(const ObservedLinkedObject& o) {
    auto r = read_linked_object_placement(*store_, as_root("root-a"), 1, o);
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  }

  LinkToken link_token_;
};

TEST_F(ItemTransferFactsTest, a_matching_file_gives_its_placement_and_authority) {
  auto facts = load_item_transfer_facts(*store_, as_root("root-a"), request());
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_EQ(facts->placement.relative_path, "a.txt");
  EXPECT_EQ(facts->revision, 5);
  EXPECT_EQ(facts->size, 10);
  EXPECT_EQ(facts->digest, hash_bytes());
  EXPECT_EQ(facts->request_value, 99u);
  EXPECT_EQ(facts->echoed_request_value, 99u);
  EXPECT_EQ(facts->authority_generation, 1);
}

TEST_F(ItemTransferFactsTest, anything_the_transfer_was_not_told_about_is_refused) {
  struct Case {
    const char* name;
    std::string setup;
    std::string undo;
    ItemTransferRequest request;
  };
  auto with = [](auto edit) {
    ItemTransferRequest r = request();
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"no expected hash", "", "", with([](auto& r) { r.digest_kind = TransferDigestKind::none; })},
      {"another request kind", "", "", with([](auto& r) { r.request_kind = 2; })},
      {"hash stored in upper case", "UPDATE sync_tree_items SET content_hash=upper(content_hash)",
       "UPDATE sync_tree_items SET content_hash=lower(content_hash)", request()},
      {"a 32-byte digest for a 16-byte hash", "", "",
       with([](auto& r) {
         r.digest_kind = TransferDigestKind::digest32;
         r.digest.resize(32);
       })},
      {"another revision", "", "", with([](auto& r) { r.expected_revision = 6; })},
      {"another size", "", "", with([](auto& r) { r.expected_size = 11; })},
      {"another link epoch", "", "", with([](auto& r) { r.expected_identity_generation = 2; })},
      {"link not present", "UPDATE platform_item_links SET link_state='planned'",
       "UPDATE platform_item_links SET link_state='present'", request()},
      {"unknown item", "", "", with([](auto& r) { r.item_id = "item-9"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.setup);
    const std::string before = test::image(store_->connection());
    auto r = load_item_transfer_facts(*store_, as_root("root-a"), c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
    EXPECT_EQ(test::image(store_->connection()), before);
    exec(c.undo);
  }
}

TEST_F(ItemTransferFactsTest, the_linked_object_is_recognised_at_its_placement_or_a_collision_variant) {
  EXPECT_TRUE(linked(observed()));

  ObservedLinkedObject other_key = observed();
  const std::string literal = test::placement("a.txt");
  other_key.identity->placement = test::replaced(literal.substr(1, literal.size() - 2),
                                                 "\"collision_key\":\"a.txt\"", "\"collision_key\":\"A.TXT\"");
  EXPECT_TRUE(linked(other_key));

  ObservedLinkedObject renamed = observed();
  const std::string b = test::placement("b.txt");
  renamed.identity->placement = b.substr(1, b.size() - 2);
  EXPECT_FALSE(linked(renamed));

  ObservedLinkedObject no_facts = observed();
  no_facts.identity.reset();
  EXPECT_FALSE(linked(no_facts));

  ObservedLinkedObject other_epoch = observed();
  const auto blob = write_placeholder_identity_blob(PlaceholderIdentity{registration_tag, link_token_, 2});
  other_epoch.placeholder_identity.assign(blob.begin(), blob.end());
  EXPECT_FALSE(linked(other_epoch));
}

TEST_F(ItemTransferFactsTest, a_dirty_object_may_be_ahead_of_its_link_and_a_clean_one_may_not) {
  exec("UPDATE local_objects SET observed_usn=44");
  EXPECT_FALSE(linked(observed())) << "clean, link validated at 40";
  exec("UPDATE local_objects SET dirty_state='dirty'");
  EXPECT_TRUE(linked(observed())) << "dirty, link validated at 40";
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

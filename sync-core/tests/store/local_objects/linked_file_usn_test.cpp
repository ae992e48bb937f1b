#include "store/local_objects/linked_file_usn.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::PlatformKeyKind;
using core::StoreErrorCategory;

class LinkedFileUsnTest : public LocalObjectStoreTest {
 protected:
  std::string usn() { return text("SELECT ifnull(CAST(observed_usn AS TEXT),'') FROM local_objects WHERE local_object_id=" +
                                  x(object_id_hex)); }
};

// The file object "item-1" is at USN 500 (its link's), generation 2, size 5.
TEST_F(LinkedFileUsnTest, moves_only_the_object_the_link_validated_and_only_forward) {
  struct Case {
    const char* name;
    std::string setup;
    core::PlatformKey key;
    std::int64_t generation;
    std::int64_t new_usn;
    std::int64_t size;
    std::optional<bool> answer;  // none: refused as invalid input
    const char* usn_after;
  };
  const auto file_key = key_of(PlatformKeyKind::file, 0x4b);
  const auto other_key = key_of(PlatformKeyKind::file, 0x4c);
  const std::string object = x(object_id_hex);
  const std::vector<Case> cases = {
      {"forward", "", file_key, 2, 600, 5, true, "600"},
      {"same USN", "", file_key, 2, 500, 5, true, "500"},
      {"backward", "", file_key, 2, 499, 5, false, "500"},
      {"other platform key", "", other_key, 2, 600, 5, false, "500"},
      {"other generation", "", file_key, 3, 600, 5, false, "500"},
      {"other size", "", file_key, 2, 600, 6, false, "500"},
      {"dirty object", "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + object, file_key, 2,
       600, 5, false, "500"},
      {"missing object", "UPDATE local_objects SET lifecycle='missing' WHERE local_object_id=" + object, file_key, 2,
       600, 5, false, "500"},
      {"link validated elsewhere", "UPDATE platform_item_links SET last_validated_usn=499 WHERE item_id='item-1'",
       file_key, 2, 600, 5, false, "500"},
      {"object never journaled",
       "UPDATE local_objects SET journal_id=NULL,observed_usn=NULL WHERE local_object_id=" + object, file_key, 2, 600,
       5, false, ""},
      {"negative USN", "", file_key, 2, -1, 5, std::nullopt, "500"},
      {"negative generation", "", file_key, -2, 600, 5, std::nullopt, "500"},
      {"negative size", "", file_key, 2, 600, -5, std::nullopt, "500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    seed();
    if (!c.setup.empty()) run(c.setup);
    const std::string before = snapshot();
    auto r = core::advance_linked_file_observed_usn(store(), as_root("root-a"), "item-1", c.key, c.generation,
                                                    c.new_usn, c.size);
    if (c.answer) {
      ASSERT_TRUE(r.has_value()) << r.error().describe();
      EXPECT_EQ(*r, *c.answer);
      if (!*r) EXPECT_EQ(snapshot(), before);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
      EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(usn(), c.usn_after);
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(LinkedFileUsnTest, an_item_without_a_live_object_answers_yes_without_writing) {
  seed();
  run("UPDATE local_objects SET lifecycle='replaced' WHERE local_object_id=" + x(object_id_hex));
  const std::string before = snapshot();
  // Nothing is counted, so even values that would be refused pass.
  auto r = core::advance_linked_file_observed_usn(store(), as_root("root-a"), "item-1",
                                                  key_of(PlatformKeyKind::file, 0x4b), -2, -1, -5);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_TRUE(*r);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(LinkedFileUsnTest, refuses_blank_keys) {
  seed();
  const auto key = key_of(PlatformKeyKind::file, 0x4b);
  auto r = core::advance_linked_file_observed_usn(store(), as_root("root-a"), " \t", key, 2, 600, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  // An empty root key never reaches the store: its factory refuses it.
  EXPECT_FALSE(core::RootKey::from(""));
  EXPECT_EQ(usn(), "500");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

#include "model/operation/bounded_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(BoundedTexts, a_reason_text_holds_one_to_4096_bytes) {
  auto at_limit = make_bounded_reason_text(7, std::string(4096, 'r'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->code, 7u);
  EXPECT_EQ(at_limit->text.size(), 4096u);

  auto over = make_bounded_reason_text(7, std::string(4097, 'r'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TokenRefusal::too_long);
  auto empty = make_bounded_reason_text_without_code("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), TokenRefusal::empty);

  auto plain = make_bounded_reason_text_without_code("callback lost");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (BoundedReasonText{"callback lost", 0}));
}

TEST(BoundedTexts, keyed_item_facts_keep_their_inputs_or_are_rejected_whole) {
  const std::string key(64, 'a');
  std::string upper_key = key;
  upper_key[10] = 'A';
  struct Case {
    const char* name;
    std::optional<std::string> key_hex;
    std::string item_id;
    bool folder;
    std::optional<std::string> second_id;
    std::int64_t size;
    bool checked;
  };
  const std::vector<Case> cases = {
      {"a file with everything", key, "item-1", false, "parent-1", 10, true},
      {"no key", std::nullopt, "item-1", false, std::nullopt, 10, true},
      {"an upper-case letter in the key", upper_key, "item-1", false, std::nullopt, 10, false},
      {"a key one character short", std::string(63, 'a'), "item-1", false, std::nullopt, 10, false},
      {"a key with a non-hex letter", std::string(63, 'a') + "g", "item-1", false, std::nullopt, 10, false},
      {"an empty identifier", key, "", false, std::nullopt, 10, false},
      {"an identifier of 1024 bytes", key, std::string(1024, 'i'), false, std::nullopt, 10, true},
      {"an identifier of 1025 bytes", key, std::string(1025, 'i'), false, std::nullopt, 10, false},
      {"an empty second identifier", key, "item-1", false, "", 10, false},
      {"a folder", key, "folder-1", true, std::nullopt, 0, true},
      {"a folder with a second identifier", key, "folder-1", true, "parent-1", 0, false},
      {"a folder with a size", key, "folder-1", true, std::nullopt, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedItemFacts facts =
        build_keyed_item_facts(c.key_hex, c.item_id, 9, c.folder, {"a", "b"}, c.second_id, c.size);
    if (!c.checked) {
      EXPECT_EQ(facts, KeyedItemFacts{});
      continue;
    }
    EXPECT_EQ(facts.form, KeyedItemFactsForm::checked);
    EXPECT_EQ(facts.key_hex, c.key_hex);
    EXPECT_EQ(facts.item_id, c.item_id);
    EXPECT_EQ(facts.value, 9);
    EXPECT_EQ(facts.folder, c.folder);
    EXPECT_EQ(facts.texts, (std::pair<std::string, std::string>{"a", "b"}));
    EXPECT_EQ(facts.second_id, c.second_id);
    EXPECT_EQ(facts.size, c.size);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

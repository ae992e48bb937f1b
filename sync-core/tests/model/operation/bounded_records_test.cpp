#include "model/operation/bounded_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

LinkToken token() {
  LinkToken::Bytes b{};
  b[0] = 0x5a;
  return LinkToken(b);
}

TEST(BoundedRecords, checkpoint_bounds) {
  struct Case {
    const char* name;
    std::string operation_id;
    std::string idempotency_key;
    std::uint64_t attempt;
    std::string item_id;
    bool accepted;
  };
  const std::string ok8(8, 'o');
  const std::vector<Case> cases = {
      {"smallest", ok8, ok8, 1, "i", true},
      {"largest", std::string(1024, 'o'), std::string(1024, 'k'), ~0ull, std::string(1024, 'i'), true},
      {"7-byte operation id", std::string(7, 'o'), ok8, 1, "i", false},
      {"1025-byte operation id", std::string(1025, 'o'), ok8, 1, "i", false},
      {"7-byte idempotency key", ok8, std::string(7, 'k'), 1, "i", false},
      {"1025-byte idempotency key", ok8, std::string(1025, 'k'), 1, "i", false},
      {"empty item id", ok8, ok8, 1, "", false},
      {"1025-byte item id", ok8, ok8, 1, std::string(1025, 'i'), false},
      {"attempt 0", ok8, ok8, 0, "i", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto borrowed = new_remote_apply_checkpoint(std::string_view(c.operation_id), std::string_view(c.idempotency_key),
                                                c.attempt, std::string_view(c.item_id), 3, token(), 4,
                                                RemoteApplyEffect::relocate_same_link, ContentPresence::resident);
    auto owned = new_remote_apply_checkpoint(c.operation_id, c.idempotency_key, c.attempt, c.item_id, 3, token(), 4,
                                             RemoteApplyEffect::relocate_same_link, ContentPresence::resident);
    ASSERT_EQ(borrowed.has_value(), c.accepted);
    ASSERT_EQ(owned.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(borrowed.error(), RemoteApplyFactsRefusal::invalid_facts);
      EXPECT_EQ(owned.error(), RemoteApplyFactsRefusal::invalid_facts);
      continue;
    }
    RemoteApplyCheckpointRecord expected;
    expected.operation_id = c.operation_id;
    expected.idempotency_key = c.idempotency_key;
    expected.item_id = c.item_id;
    expected.attempt_number = c.attempt;
    expected.revision = 3;
    expected.link_token = token();
    expected.identity_generation = 4;
    expected.effect = RemoteApplyEffect::relocate_same_link;
    expected.expected_prior_presence = ContentPresence::resident;
    expected.phase = RemoteApplyPhase::running_lease;
    EXPECT_EQ(*borrowed, expected);
    EXPECT_EQ(*owned, expected);
  }
}

TEST(BoundedRecords, named_binding_rules) {
  NamedBindingRecord valid;
  valid.name = "Report final.docx";
  valid.second_id = "item-1";
  valid.third_id = "parent-2";
  valid.numbers = {1, 0, 3, 4};
  valid.values[0][0] = 9;

  struct Case {
    const char* name;
    void (*change)(NamedBindingRecord&);
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as given", [](NamedBindingRecord&) {}, true},
      {"no third id", [](NamedBindingRecord& r) { r.third_id.reset(); }, true},
      {"1024-byte name", [](NamedBindingRecord& r) { r.name = std::string(1024, 'n'); }, true},
      {"non-ASCII name", [](NamedBindingRecord& r) { r.name = "R\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\x84"; }, true},
      {"empty name", [](NamedBindingRecord& r) { r.name.clear(); }, false},
      {"1025-byte name", [](NamedBindingRecord& r) { r.name = std::string(1025, 'n'); }, false},
      {"slash in name", [](NamedBindingRecord& r) { r.name = "a/b"; }, false},
      {"backslash in name", [](NamedBindingRecord& r) { r.name = "a\\b"; }, false},
      {"zero character in name", [](NamedBindingRecord& r) { r.name = std::string("a\0b", 3); }, false},
      {"name not UTF-8", [](NamedBindingRecord& r) { r.name = "a\xc3"; }, false},
      {"empty second id", [](NamedBindingRecord& r) { r.second_id.clear(); }, false},
      {"1025-byte second id", [](NamedBindingRecord& r) { r.second_id = std::string(1025, 's'); }, false},
      {"empty third id", [](NamedBindingRecord& r) { r.third_id = ""; }, false},
      {"1025-byte third id", [](NamedBindingRecord& r) { r.third_id = std::string(1025, 't'); }, false},
      {"first number 0", [](NamedBindingRecord& r) { r.numbers[0] = 0; }, false},
      {"second number may be 0", [](NamedBindingRecord& r) { r.numbers[1] = 0; }, true},
      {"third number 0", [](NamedBindingRecord& r) { r.numbers[2] = 0; }, false},
      {"fourth number 0", [](NamedBindingRecord& r) { r.numbers[3] = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NamedBindingRecord r = valid;
    c.change(r);
    auto built = build_named_binding_record(r);
    ASSERT_EQ(built.has_value(), c.accepted);
    if (built) {
      EXPECT_EQ(*built, r);
    } else {
      EXPECT_EQ(built.error(), ModelRefusal::invalid_value);
    }
  }
}

std::vector<std::uint8_t> key(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

RemoteApplyOutcomeRecord outcome(RemoteApplyEffect effect) {
  return RemoteApplyOutcomeRecord{std::string("operation-1"), effect, false, std::nullopt};
}

TEST(BoundedRecords, attaching_replacement_facts) {
  EXPECT_FALSE(attach_replacement_facts(outcome(RemoteApplyEffect::update_online_only), key(31, 1), 5));
  EXPECT_FALSE(attach_replacement_facts(outcome(RemoteApplyEffect::update_online_only), key(33, 1), 5));
  auto removal = outcome(RemoteApplyEffect::remove_same_link);
  removal.removal = true;
  EXPECT_FALSE(attach_replacement_facts(removal, key(32, 1), 5));

  auto first = attach_replacement_facts(outcome(RemoteApplyEffect::create_placeholder), key(32, 1), 5);
  ASSERT_TRUE(first.has_value());
  auto second = attach_replacement_facts(*first, key(32, 2), 6);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->replacement.has_value());
  std::array<std::uint8_t, 32> expected_key{};
  expected_key.fill(2);
  EXPECT_EQ(second->replacement->replacement_key, expected_key);
  EXPECT_EQ(second->replacement->replacement_number, 6u);
  EXPECT_FALSE(second->replacement->placement_facts.has_value());
  EXPECT_EQ(second->effect, RemoteApplyEffect::create_placeholder);
}

TEST(BoundedRecords, setting_replacement_placement) {
  const ReplacementPlacementFacts placement{6, SerializedPlacement{PlacementPlatform::windows, "A/b", "a/b"}};
  auto ready = [](RemoteApplyEffect effect, std::uint64_t number) {
    return *attach_replacement_facts(outcome(effect), key(32, 7), number);
  };
  struct Case {
    const char* name;
    RemoteApplyOutcomeRecord outcome;
    bool accepted;
  };
  auto no_operation = ready(RemoteApplyEffect::update_online_only, 6);
  no_operation.operation_id.reset();
  const std::vector<Case> cases = {
      {"update online only", ready(RemoteApplyEffect::update_online_only, 6), true},
      {"refresh resident", ready(RemoteApplyEffect::refresh_resident, 6), true},
      {"relocate same link", ready(RemoteApplyEffect::relocate_same_link, 6), true},
      {"create placeholder", ready(RemoteApplyEffect::create_placeholder, 6), false},
      {"dehydrate residency", ready(RemoteApplyEffect::dehydrate_residency, 6), false},
      {"invalidate online only", ready(RemoteApplyEffect::invalidate_online_only, 6), false},
      {"no operation id", no_operation, false},
      {"no replacement facts", outcome(RemoteApplyEffect::update_online_only), false},
      {"replacement number 0", ready(RemoteApplyEffect::update_online_only, 0), false},
      {"other replacement number", ready(RemoteApplyEffect::update_online_only, 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = set_replacement_placement(c.outcome, placement);
    ASSERT_EQ(r.has_value(), c.accepted);
    if (!r) continue;
    ASSERT_TRUE(r->replacement.has_value());
    EXPECT_EQ(r->replacement->placement_facts, placement);
    EXPECT_EQ(r->replacement->replacement_number, 6u);
    EXPECT_EQ(r->replacement->replacement_key, c.outcome.replacement->replacement_key);
  }

  // Placement facts set again replace the earlier ones; key and number stay.
  auto once = set_replacement_placement(ready(RemoteApplyEffect::refresh_resident, 6), placement);
  ASSERT_TRUE(once.has_value());
  const ReplacementPlacementFacts moved{6, SerializedPlacement{PlacementPlatform::windows, "C", "c"}};
  auto twice = set_replacement_placement(*once, moved);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->replacement->placement_facts, moved);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

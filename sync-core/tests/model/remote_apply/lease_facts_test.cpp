#include "model/remote_apply/lease_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/remote_apply/lease_facts_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::fixture_checkpoint;
using test::fixture_identity_blob;
using test::fixture_lease_facts;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(LeaseFactsCheckpoint, identifier_lengths_and_attempt_number_are_bounded) {
  EXPECT_EQ(build_remote_apply_checkpoint(fixture_checkpoint()), fixture_checkpoint());
  struct Case {
    const char* name;
    void (*change)(RemoteApplyCheckpointRecord&);
    bool accepted;
  };
  const Case cases[] = {
      {"operation id of 8 bytes", [](auto& c) { c.operation_id = repeat("o", 8); }, true},
      {"operation id of 7 bytes", [](auto& c) { c.operation_id = repeat("o", 7); }, false},
      {"operation id of 1024 bytes", [](auto& c) { c.operation_id = repeat("o", 1024); }, true},
      {"operation id of 1025 bytes", [](auto& c) { c.operation_id = repeat("o", 1025); }, false},
      {"idempotency key of 8 bytes", [](auto& c) { c.idempotency_key = repeat("k", 8); }, true},
      {"idempotency key of 7 bytes", [](auto& c) { c.idempotency_key = repeat("k", 7); }, false},
      {"idempotency key of 1024 bytes", [](auto& c) { c.idempotency_key = repeat("k", 1024); }, true},
      {"idempotency key of 1025 bytes", [](auto& c) { c.idempotency_key = repeat("k", 1025); }, false},
      {"item id of 1 byte", [](auto& c) { c.item_id = "i"; }, true},
      {"empty item id", [](auto& c) { c.item_id.clear(); }, false},
      {"item id of 1025 bytes", [](auto& c) { c.item_id = repeat("i", 1025); }, false},
      {"attempt 0", [](auto& c) { c.attempt_number = 0; }, false},
      // Bytes, not characters: eight bytes of two-byte letters.
      {"operation id of 4 letters in 8 bytes", [](auto& c) { c.operation_id = repeat("\xC3\xA9", 4); }, true},
      // Not tested here: the callers check the generation themselves.
      {"identity generation 0", [](auto& c) { c.identity_generation = 0; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteApplyCheckpointRecord record = fixture_checkpoint();
    c.change(record);
    const auto built = build_remote_apply_checkpoint(record);
    EXPECT_EQ(built.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(built.error(), RemoteApplyFactsRefusal::invalid_facts);
    }
  }
}

TEST(LeaseFactsBuild, source_component_and_target_identity_are_checked) {
  EXPECT_EQ(build_remote_apply_lease_facts(fixture_lease_facts()), fixture_lease_facts());
  struct Case {
    const char* name;
    void (*change)(RemoteApplyLeaseFacts&);
    bool accepted;
  };
  const Case cases[] = {
      {"no source identity", [](auto& f) { f.source_local_identity.reset(); }, true},
      {"empty source identity", [](auto& f) { f.source_local_identity = std::vector<std::uint8_t>{}; }, false},
      {"source identity of 4096 bytes", [](auto& f) { f.source_local_identity = std::vector<std::uint8_t>(4096, 1); }, true},
      {"source identity of 4097 bytes", [](auto& f) { f.source_local_identity = std::vector<std::uint8_t>(4097, 1); }, false},
      {"component of 255 letters", [](auto& f) { f.protected_component = repeat("a", 255); }, true},
      {"component of 256 letters", [](auto& f) { f.protected_component = repeat("a", 256); }, false},
      // U+1F600 takes four UTF-8 bytes and two UTF-16 units.
      {"127 astral characters", [](auto& f) { f.protected_component = repeat("\xF0\x9F\x98\x80", 127); }, true},
      {"128 astral characters", [](auto& f) { f.protected_component = repeat("\xF0\x9F\x98\x80", 128); }, false},
      {"255 two-byte letters", [](auto& f) { f.protected_component = repeat("\xC3\xA9", 255); }, true},
      {"empty component", [](auto& f) { f.protected_component.clear(); }, false},
      {"slash inside", [](auto& f) { f.protected_component = "a/b"; }, false},
      {"backslash inside", [](auto& f) { f.protected_component = "a\\b"; }, false},
      {"NUL inside", [](auto& f) { f.protected_component = std::string("a\0b", 3); }, false},
      {"not UTF-8", [](auto& f) { f.protected_component = "a\xFF"; }, false},
      {"empty target identity", [](auto& f) { f.target_file_identity.clear(); }, false},
      {"target identity of 4096 bytes", [](auto& f) { f.target_file_identity.assign(4096, 7); }, true},
      {"target identity of 4097 bytes", [](auto& f) { f.target_file_identity.assign(4097, 7); }, false},
      // Values this constructor does not test.
      {"zero generations", [](auto& f) { f.prior_identity_generation = f.target_identity_generation = 0; }, true},
      {"short checkpoint ids", [](auto& f) { f.checkpoint.operation_id = "op"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteApplyLeaseFacts facts = fixture_lease_facts();
    c.change(facts);
    const auto built = build_remote_apply_lease_facts(facts);
    EXPECT_EQ(built.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(*built, facts);
    }
  }
}

TEST(LeaseFactsBuild, the_first_failing_check_refuses) {
  // Every check fails at once; the refusal is the same single kind whichever
  // check is met first, and nothing is returned.
  RemoteApplyLeaseFacts facts = fixture_lease_facts();
  facts.source_local_identity = std::vector<std::uint8_t>{};
  facts.protected_component = "a/b";
  facts.target_file_identity.clear();
  EXPECT_EQ(build_remote_apply_lease_facts(facts), std::unexpected(RemoteApplyFactsRefusal::invalid_facts));
  EXPECT_EQ(word(RemoteApplyFactsRefusal::invalid_facts), "invalid_facts");
}

TEST(LeaseFactsRestamp, a_blob_at_the_target_generation_is_restamped_to_the_prior_one) {
  const RemoteApplyLeaseFacts facts = fixture_lease_facts();
  const auto restamped = restamp_placeholder_identity_blob(facts);
  ASSERT_TRUE(restamped.has_value());
  const std::vector<std::uint8_t> expected = fixture_identity_blob(4);
  EXPECT_EQ(std::vector<std::uint8_t>(restamped->begin(), restamped->end()), expected);
  EXPECT_TRUE(std::equal(restamped->begin(), restamped->begin() + 56, facts.target_file_identity.begin()));

  // Equal generations: the blob is given back as it was.
  RemoteApplyLeaseFacts same = facts;
  same.prior_identity_generation = 5;
  const auto unchanged = restamp_placeholder_identity_blob(same);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(unchanged->begin(), unchanged->end()), facts.target_file_identity);
}

TEST(LeaseFactsRestamp, anything_but_a_matching_well_formed_blob_gives_none) {
  struct Case {
    const char* name;
    void (*change)(RemoteApplyLeaseFacts&);
  };
  const Case cases[] = {
      {"already at the prior generation", [](auto& f) { f.target_file_identity = fixture_identity_blob(4); }},
      {"another link token",
       [](auto& f) {
         LinkToken::Bytes b{};
         b.fill(9);
         f.target_file_identity = fixture_identity_blob(5, LinkToken(b));
       }},
      {"65 bytes", [](auto& f) { f.target_file_identity.push_back(0); }},
      {"63 bytes", [](auto& f) { f.target_file_identity.pop_back(); }},
      {"bad magic", [](auto& f) { f.target_file_identity[3] = '1'; }},
      {"version 2", [](auto& f) { f.target_file_identity[4] = 2; }},
      {"reserved byte set", [](auto& f) { f.target_file_identity[6] = 1; }},
      {"generation 0 on both sides",
       [](auto& f) {
         f.target_file_identity = fixture_identity_blob(0);
         f.target_identity_generation = 0;
       }},
      {"prior generation 0", [](auto& f) { f.prior_identity_generation = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteApplyLeaseFacts facts = fixture_lease_facts();
    c.change(facts);
    EXPECT_EQ(restamp_placeholder_identity_blob(facts), std::nullopt);
  }
}

std::vector<RemoteApplyTarget> distinct_targets(std::size_t n) {
  std::vector<RemoteApplyTarget> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"hydration-" + std::to_string(i), i + 1});
  return out;
}

TEST(LeaseFactsTargets, the_list_is_bounded_and_free_of_exact_repeats) {
  auto full = validate_remote_apply_targets(1, distinct_targets(32));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->count, 32u);
  EXPECT_EQ(full->flag, 1);
  EXPECT_EQ(full->targets, distinct_targets(32));

  auto empty = validate_remote_apply_targets(0, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(empty->flag, 0);

  auto same_text = validate_remote_apply_targets(7, {{"a", 1}, {"a", 2}});
  ASSERT_TRUE(same_text.has_value());
  EXPECT_EQ(same_text->flag, 7);

  using R = RemoteApplyTargetsRefusal;
  struct Case {
    const char* name;
    std::vector<RemoteApplyTarget> targets;
    R refusal;
  };
  const Case cases[] = {
      {"33 targets", distinct_targets(33), R::too_many_targets},
      {"exact repeat", {{"a", 1}, {"b", 1}, {"a", 1}}, R::duplicate_target},
      {"empty text", {{"a", 1}, {"", 2}}, R::invalid_identifier},
      {"text of 1025 bytes", {{std::string(1025, 't'), 1}}, R::invalid_identifier},
      {"number 0", {{"a", 0}}, R::zero_number},
      // Checked in list order: the repeat comes before the bad number.
      {"repeat before zero", {{"a", 1}, {"a", 1}, {"b", 0}}, R::duplicate_target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_remote_apply_targets(1, c.targets), std::unexpected(c.refusal));
  }
  EXPECT_TRUE(validate_remote_apply_targets(1, {{std::string(1024, 't'), 1}}).has_value());
  EXPECT_EQ(remote_apply_targets_invariant, "bounded actor-owned custody admission");
}

TEST(LeaseFactsPhase, phase_words_read_back) {
  for (const auto phase : {RemoteApplyPhase::running_lease, RemoteApplyPhase::cache_committed,
                           RemoteApplyPhase::handle_inspected, RemoteApplyPhase::effect_started,
                           RemoteApplyPhase::platform_acknowledged, RemoteApplyPhase::writer_committed}) {
    EXPECT_EQ(remote_apply_phase_from_word(word(phase)), phase);
  }
  EXPECT_EQ(word(RemoteApplyPhase::platform_acknowledged), "platform_acknowledged");
  EXPECT_EQ(remote_apply_phase_from_word("Running_lease"), std::nullopt);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

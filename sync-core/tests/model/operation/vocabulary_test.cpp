#include "model/operation/vocabulary.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/json_checks.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::expect_refused;
using test::read_ok;

TEST(OperationVocabulary, intents_have_their_words_numbers_and_executor_families) {
  struct Row {
    std::string_view word;
    ExecutorFamily family;
  };
  using F = ExecutorFamily;
  const Row rows[] = {
      {"upsert_metadata", F::metadata},       {"remove_metadata", F::metadata},
      {"resync_subtree", F::metadata},        {"reconcile_local_observation", F::metadata},
      {"create_placeholder", F::platform},    {"hydrate_range", F::transfer},
      {"refresh_resident_content", F::transfer}, {"apply_remote_placement", F::platform},
      {"apply_remote_tombstone", F::platform}, {"dehydrate_residency", F::platform},
      {"preserve_conflict", F::platform},     {"resolve_local_conflict", F::metadata},
      {"upload_content", F::transfer},        {"create_remote_folder", F::mutation},
      {"rename_remote_item", F::mutation},    {"move_remote_item", F::mutation},
      {"delete_remote_item", F::mutation},    {"reconcile_mutation", F::mutation},
  };
  ASSERT_EQ(std::size(rows), operation_intent_count);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(std::string(rows[i].word));
    const auto intent = static_cast<OperationIntent>(i);
    EXPECT_EQ(word(intent), rows[i].word);
    EXPECT_EQ(operation_intent_from_word(rows[i].word), intent);
    EXPECT_EQ(executor_family_of(intent), rows[i].family);
    // As a JSON value: the word, or a one-key object with a null value.
    EXPECT_EQ(json::write(intent), "\"" + std::string(rows[i].word) + "\"");
    EXPECT_EQ(read_ok<OperationIntent>("{\"" + std::string(rows[i].word) + "\":null}"), intent);
  }
  EXPECT_EQ(operation_intent_from_word("Upsert_metadata"), std::nullopt);
  EXPECT_EQ(word(ExecutorFamily::metadata), "metadata");
  EXPECT_EQ(word(ExecutorFamily::platform), "platform");
  EXPECT_EQ(word(ExecutorFamily::transfer), "transfer");
  EXPECT_EQ(word(ExecutorFamily::mutation), "mutation");

  const json::Error e = expect_refused<OperationIntent>("\"upload\"", "unknown variant `upload`, expected one of ");
  EXPECT_NE(e.message.find("`upsert_metadata`, `remove_metadata`"), std::string::npos);
  EXPECT_TRUE(e.message.ends_with("`delete_remote_item`, `reconcile_mutation`"));
  expect_refused<OperationIntent>("{\"hydrate_range\":{}}", "invalid type: map, expected unit");
}

TEST(OperationVocabulary, executor_family_words_read_back_exactly) {
  for (const auto family :
       {ExecutorFamily::metadata, ExecutorFamily::platform, ExecutorFamily::transfer, ExecutorFamily::mutation}) {
    EXPECT_EQ(executor_family_from_word(word(family)), family);
  }
  for (std::string_view bad : {"", "Transfer", "transfer ", "upload", "unknown"}) {
    EXPECT_EQ(executor_family_from_word(bad), std::nullopt) << bad;
  }
}

TEST(OperationVocabulary, durability_reads_its_two_words_only) {
  EXPECT_EQ(read_ok<OperationDurability>("\"durable\""), OperationDurability::durable);
  EXPECT_EQ(read_ok<OperationDurability>("{\"durable\":null}"), OperationDurability::durable);
  EXPECT_EQ(read_ok<OperationDurability>("\"process_local_callback\""), OperationDurability::process_local_callback);
  EXPECT_EQ(json::write(OperationDurability::process_local_callback), "\"process_local_callback\"");
  for (const char* text : {"\"Durable\"", "\"durable \""}) {
    SCOPED_TRACE(text);
    expect_refused<OperationDurability>(text, "expected `durable` or `process_local_callback`");
  }
}

TEST(OperationVocabulary, lanes_and_attempt_states_read_only_their_words) {
  const std::string_view lanes[] = {"p0_deadline", "p1_interactive", "p2_safety", "p3_user_mutation", "p4_background"};
  for (std::size_t i = 0; i < std::size(lanes); ++i) {
    EXPECT_EQ(word(static_cast<OperationLane>(i)), lanes[i]);
    EXPECT_EQ(operation_lane_from_word(lanes[i]), static_cast<OperationLane>(i));
  }
  EXPECT_EQ(operation_lane_from_word("p5_idle"), std::nullopt);
  EXPECT_EQ(operation_lane_from_word("P0_deadline"), std::nullopt);

  struct State {
    std::string_view word;
    bool finished;
  };
  const State states[] = {{"pending", false},   {"runnable", false},  {"running", false},
                          {"waiting_retry", false}, {"blocked", false}, {"succeeded", true},
                          {"terminal_failed", true}, {"cancelled", true}};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    SCOPED_TRACE(std::string(states[i].word));
    const auto state = static_cast<AttemptState>(i);
    EXPECT_EQ(word(state), states[i].word);
    EXPECT_EQ(attempt_state_from_word(states[i].word), state);
    EXPECT_EQ(is_finished(state), states[i].finished);
  }
  EXPECT_EQ(attempt_state_from_word("failed"), std::nullopt);
}

TEST(OperationVocabulary, failure_categories_read_their_words_and_three_aliases) {
  const std::string_view words[] = {
      "interrupted",        "download_traffic_blocked",   "offline",
      "retryable",          "callback_lost",              "reconcile_mutation",
      "namespace_changes_required", "namespace_restoration_required", "dependency",
      "local_collision",    "quota",                      "permission",
      "persistently_open",  "capability_disabled",        "remote_metadata_invalidated",
      "remote_session_reset", "local_mutation_superseded", "directory_delete_cancelled"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    SCOPED_TRACE(std::string(words[i]));
    const auto category = static_cast<AttemptFailureCategory>(i);
    EXPECT_EQ(word(category), words[i]);
    EXPECT_EQ(attempt_failure_category_from_word(words[i]), category);
  }
  EXPECT_EQ(attempt_failure_category_from_word("preparation_transport_before_storage"),
            AttemptFailureCategory::retryable);
  EXPECT_EQ(attempt_failure_category_from_word("source_invalidated_before_storage"), AttemptFailureCategory::retryable);
  EXPECT_EQ(attempt_failure_category_from_word("source_superseded_before_storage"),
            AttemptFailureCategory::local_mutation_superseded);
  // Words the journal writes for itself are not categories.
  for (const char* own : {"execution_failed", "precondition_failed", "source_changed", "local_delete_superseded", ""}) {
    EXPECT_EQ(attempt_failure_category_from_word(own), std::nullopt) << own;
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

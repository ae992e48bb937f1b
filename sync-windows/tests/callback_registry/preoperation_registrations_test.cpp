#include "callback_registry/preoperation_registrations.h"

#include <gtest/gtest.h>

#include "broken_invariant.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

FileServiceFacts delete_facts(std::int64_t file_id) {
  FileServiceFacts f;
  f.path = "Docs/a.txt";
  f.generation = 7;
  f.file_id = file_id;
  f.words = {1, 2, 3};
  f.connection = {9, 9};
  return f;
}

TEST(PreoperationRegistrations, path_length_and_capacity_limits) {
  PreoperationRegistrations table(500);  // cut to 128
  auto facts = delete_facts(1);
  facts.path = std::string(1025, 'a');
  EXPECT_EQ(table.register_file_service(RegistrationType::delete_item, facts).error(), registration_code::invalid);
  facts.path = std::string();
  EXPECT_EQ(table.register_file_service(RegistrationType::delete_item, facts).error(), registration_code::invalid);
  facts.path = std::string(1024, 'a');
  const auto first = table.register_file_service(RegistrationType::delete_item, facts);
  ASSERT_TRUE(first);
  EXPECT_NE(*first, 0u);
  for (std::size_t i = 1; i < PreoperationRegistrations::max_capacity; ++i)
    ASSERT_TRUE(table.register_file_service(RegistrationType::delete_item, facts));
  EXPECT_EQ(table.register_file_service(RegistrationType::delete_item, facts).error(), registration_code::refused);
}

TEST(PreoperationRegistrations, an_own_delete_is_consumed_only_when_exactly_one_matches) {
  PreoperationRegistrations table;
  const auto facts = delete_facts(42);
  ASSERT_TRUE(table.register_file_service(RegistrationType::delete_item, facts));
  EXPECT_FALSE(table.consume_own_delete(8, 42, std::nullopt, facts.connection));  // other generation
  EXPECT_FALSE(table.consume_own_delete(7, 0, std::nullopt, facts.connection));   // no file id
  EXPECT_TRUE(table.consume_own_delete(7, 42, std::nullopt, facts.connection));
  EXPECT_FALSE(table.consume_own_delete(7, 42, std::nullopt, facts.connection));  // taken once

  ASSERT_TRUE(table.register_file_service(RegistrationType::delete_item, facts));
  ASSERT_TRUE(table.register_file_service(RegistrationType::delete_item, facts));
  EXPECT_FALSE(table.consume_own_delete(7, 42, std::nullopt, facts.connection));
  EXPECT_EQ(table.size(), 2u);

  auto renamed = delete_facts(43);
  ASSERT_TRUE(table.register_file_service(RegistrationType::rename, renamed));
  EXPECT_FALSE(table.consume_own_delete(7, 43, std::nullopt, renamed.connection));
}

TEST(PreoperationRegistrations, mark_matched_codes) {
  PreoperationRegistrations table;
  const auto facts = delete_facts(5);
  const auto number = table.register_file_service(RegistrationType::delete_item, facts);
  ASSERT_TRUE(number);
  auto other = facts;
  other.words[2] = 99;
  EXPECT_EQ(table.mark_matched_file_service(*number, RegistrationType::delete_item, other), registration_code::invalid);
  EXPECT_EQ(table.mark_matched_file_service(*number, RegistrationType::delete_item, facts), registration_code::done);
  EXPECT_EQ(table.mark_matched_file_service(*number + 100000, RegistrationType::delete_item, facts),
            registration_code::unknown);
}

TEST(PreoperationRegistrations, a_closed_table_releases_and_refuses) {
  PreoperationRegistrations table;
  ASSERT_TRUE(table.register_file_service(RegistrationType::delete_item, delete_facts(1)));
  table.close();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.register_file_service(RegistrationType::delete_item, delete_facts(1)).error(),
            registration_code::refused);
  EXPECT_FALSE(table.consume_own_delete(7, 1, std::nullopt, delete_facts(1).connection));
}

TEST(PreoperationRegistrations, acknowledgements_by_type) {
  EXPECT_EQ(acknowledgement_for(RegistrationType::rename, CallbackKind::rename), (Outcome{4, 0}));
  EXPECT_EQ(acknowledgement_for(RegistrationType::delete_item, CallbackKind::delete_item), (Outcome{5, 0}));
  EXPECT_EQ(acknowledgement_for(RegistrationType::dehydrate, CallbackKind::dehydrate), (Outcome{6, 0}));
  EXPECT_THROW(acknowledgement_for(RegistrationType::delete_item, CallbackKind::fetch_data), BrokenInvariant);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

#include "store/office_continuation/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

OfficeSourceFacts comparable_facts() {
  OfficeSourceFacts f;
  f.marker = 1;
  f.value_1 = 11;
  f.value_2 = 22;
  f.identity_1.fill(0xA1);
  f.value_3 = 33;
  f.value_4 = 44;
  f.value_5 = 55;
  f.identity_2.fill(0xB2);
  f.value_6 = 66;
  f.byte_value = 7;
  return f;
}

OfficeContinuationContext recorded_context() {
  OfficeContinuationContext c;
  c.entries = {{"obj-1", 1}, {"obj-2", 2}, {"obj-3", 3}};
  c.relative_path = "Reports/Q4.docx";
  c.recorded_path = "C:\\Sync\\Reports\\Q4.docx";
  c.recorded_identity.fill(0x5C);
  c.recorded_facts = comparable_facts();
  return c;
}

std::vector<std::string> pieces(const std::string& path) {
  OfficeContinuationContext c;
  c.relative_path = path;
  std::vector<std::string> out;
  for (std::string_view piece : c.split_relative_path_components()) out.emplace_back(piece);
  return out;
}

TEST(OfficeContinuationContext, relative_path_keeps_every_piece) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pieces(""), V{""});
  EXPECT_EQ(pieces("a/b"), (V{"a", "b"}));
  EXPECT_EQ(pieces("a//b"), (V{"a", "", "b"}));
  EXPECT_EQ(pieces("/a"), (V{"", "a"}));
  EXPECT_EQ(pieces("a/"), (V{"a", ""}));
}

TEST(OfficeContinuationContext, entries_before_last_views_all_but_the_last) {
  OfficeContinuationContext c = recorded_context();
  auto view = c.entries_before_last();
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].local_object_id, "obj-1");
  EXPECT_EQ(view[1].local_object_id, "obj-2");
  EXPECT_EQ(view.data(), c.entries.data());  // a view, not a copy

  c.entries.resize(1);
  EXPECT_TRUE(c.entries_before_last().empty());
  c.entries.clear();
  EXPECT_DEATH((void)c.entries_before_last(), "office continuation context without entries");
}

TEST(OfficeContinuationContext, an_observation_matches_only_when_every_fact_agrees) {
  const OfficeContinuationContext recorded = recorded_context();
  const auto matching = confirm_observation(recorded, comparable_facts(), recorded.recorded_path,
                                            recorded.recorded_identity);
  ASSERT_TRUE(matching);
  EXPECT_EQ(matching->relative_path, recorded.relative_path);
  EXPECT_EQ(matching->entries.size(), 3u);

  struct Case {
    const char* what;
    std::function<void(OfficeSourceFacts&, std::string&, Digest32&, OfficeContinuationContext&)> change;
  };
  const std::vector<Case> mismatches = {
      {"identity", [](auto&, auto&, Digest32& id, auto&) { id[31] ^= 1; }},
      {"path case", [](auto&, std::string& p, auto&, auto&) { p = "C:\\Sync\\reports\\Q4.docx"; }},
      {"trailing separator", [](auto&, std::string& p, auto&, auto&) { p += "\\"; }},
      {"observed marker", [](OfficeSourceFacts& f, auto&, auto&, auto&) { f.marker = 2; }},
      {"recorded marker", [](auto&, auto&, auto&, OfficeContinuationContext& c) { c.recorded_facts.marker = 0; }},
      {"value 1", [](OfficeSourceFacts& f, auto&, auto&, auto&) { f.value_1++; }},
      {"value 2", [](OfficeSourceFacts& f, auto&, auto&, auto&) { f.value_2++; }},
      {"value 2 zero on both sides",
       [](OfficeSourceFacts& f, auto&, auto&, OfficeContinuationContext& c) {
         f.value_2 = 0;
         c.recorded_facts.value_2 = 0;
       }},
      {"identity 1", [](OfficeSourceFacts& f, auto&, auto&, auto&) { f.identity_1[0] ^= 1; }},
      {"value 3", [](OfficeSourceFacts& f, auto&, auto&, auto&) { f.value_3++; }},
      {"value 4", [](OfficeSourceFacts& f, auto&, auto&, auto&) { f.value_4++; }},
      {"value 5", [](OfficeSourceFacts& f, auto&, auto&, auto&) { f.value_5++; }},
      {"identity 2", [](OfficeSourceFacts& f, auto&, auto&, auto&) { f.identity_2[5] ^= 1; }},
      {"value 6", [](OfficeSourceFacts& f, auto&, auto&, auto&) { f.value_6++; }},
      {"byte value", [](OfficeSourceFacts& f, auto&, auto&, auto&) { f.byte_value++; }},
  };
  for (const Case& c : mismatches) {
    OfficeSourceFacts facts = comparable_facts();
    std::string path = recorded.recorded_path;
    Digest32 identity = recorded.recorded_identity;
    OfficeContinuationContext context = recorded;
    c.change(facts, path, identity, context);
    EXPECT_FALSE(confirm_observation(std::move(context), facts, path, identity)) << c.what;
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

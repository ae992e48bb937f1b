#include "store/local_conflict_store/rooted_path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(RootedPathText, splits_rooted_paths_and_refuses_the_rest) {
  struct Case {
    const char* text;
    std::vector<std::string> components;
    std::optional<RootedPathRefusal> refusal;
  };
  const Case cases[] = {
      {"/", {}, std::nullopt},
      {"/Docs", {"Docs"}, std::nullopt},
      {"/Docs/Reports 2024", {"Docs", "Reports 2024"}, std::nullopt},
      {"", {}, RootedPathRefusal::not_rooted},
      {"Docs", {}, RootedPathRefusal::not_rooted},
      {"/Docs/", {}, RootedPathRefusal::trailing_separator},
      {"//Docs", {}, RootedPathRefusal::invalid_component},
      {"/Docs/a:b", {}, RootedPathRefusal::invalid_component},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rooted_path_text(c.text);
    if (c.refusal) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.refusal);
    } else {
      ASSERT_TRUE(parsed) << word(parsed.error());
      EXPECT_EQ(*parsed, c.components);
    }
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

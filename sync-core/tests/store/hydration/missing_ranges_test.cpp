#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "store/hydration/demand.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using Ranges = std::vector<EncodedRange>;

TEST(MissingHydrationRanges, leaves_one_or_two_gaps_or_refuses) {
  struct Case {
    const char* name;
    Ranges requested;
    Ranges resident;
    std::optional<Ranges> missing;
  };
  const Case cases[] = {
      {"nothing resident", {{0, 100}}, {}, Ranges{{0, 100}}},
      {"one hole in the middle", {{0, 100}}, {{20, 30}}, Ranges{{0, 20}, {30, 100}}},
      {"three parts", {{0, 100}}, {{20, 30}, {50, 60}}, std::nullopt},
      {"fully resident", {{0, 100}}, {{0, 100}}, std::nullopt},
      {"covered by two", {{10, 50}}, {{0, 30}, {30, 60}}, std::nullopt},
      {"head resident", {{0, 100}}, {{0, 40}}, Ranges{{40, 100}}},
      {"tail resident", {{0, 100}}, {{60, 200}}, Ranges{{0, 60}}},
      {"resident outside", {{10, 20}}, {{0, 5}, {30, 40}}, Ranges{{10, 20}}},
      {"two requests, one cut", {{0, 10}, {20, 30}}, {{0, 5}}, Ranges{{5, 10}, {20, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto missing = missing_hydration_ranges(c.requested, c.resident);
    ASSERT_EQ(missing.has_value(), c.missing.has_value());
    if (!missing) continue;
    ASSERT_EQ(missing->size(), c.missing->size());
    for (std::size_t i = 0; i < missing->size(); ++i) {
      EXPECT_EQ((*missing)[i].start, (*c.missing)[i].start);
      EXPECT_EQ((*missing)[i].end_exclusive, (*c.missing)[i].end_exclusive);
    }
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

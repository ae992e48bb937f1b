#include "store/db/store_compare.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(StoreCompare, fingerprints_equal_ignores_case_only_for_md5_hex) {
  using F = std::optional<std::string_view>;
  constexpr std::string_view lower = "0123456789abcdef0123456789abcdef";
  constexpr std::string_view upper = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    const char* name;
    F a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"one absent", std::nullopt, lower, false},
      {"other absent", lower, std::nullopt, false},
      {"md5 hex in two cases", lower, upper, true},
      {"md5 hex differing", lower, "0123456789abcdef0123456789abcdee", false},
      {"31 characters against itself", lower.substr(1), lower.substr(1), true},
      {"31 characters in two cases", lower.substr(1), upper.substr(1), false},
      {"32 characters that are not hex", "0123456789abcdef0123456789abcdeX", "0123456789abcdef0123456789abcdex",
       false},
      {"other texts byte for byte", "sha256:ab", "sha256:ab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprints_equal(c.a, c.b), c.equal);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

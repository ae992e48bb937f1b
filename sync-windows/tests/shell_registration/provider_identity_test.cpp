#include "shell_registration/provider_identity.h"

#include <gtest/gtest.h>

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

TEST(ProviderIdentity, built_in_identity) {
  const auto identity = provider_identity();
  EXPECT_EQ(identity.provider_name, "Velmora Desktop");
  EXPECT_EQ(identity.provider_version, "0.1.0");
  const std::array<std::uint8_t, 16> id = {0xb7, 0xe6, 0x6c, 0x7a, 0x25, 0x06, 0x59, 0x7e,
                                           0xb9, 0xd1, 0x01, 0x25, 0x23, 0x25, 0xb5, 0x13};
  EXPECT_EQ(identity.provider_id, id);
  EXPECT_TRUE(validate_provider_text(identity));
}

TEST(ProviderIdentity, text_checks_name_before_version) {
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string name;
    std::string version;
    std::optional<ProviderTextError> error;
  };
  std::string astral_128;
  for (int i = 0; i < 128; ++i) astral_128 += astral;
  const Case cases[] = {
      {std::string(255, 'n'), "1", std::nullopt},
      {std::string(256, 'n'), "1", ProviderTextError::TooLong},
      {astral_128, "1", ProviderTextError::TooLong},
      {std::string("a\0b", 3), "", ProviderTextError::ContainsNul},
      {"", std::string("a\0b", 3), ProviderTextError::Empty},
      {"name", "", ProviderTextError::Empty},
      {"name", std::string(256, 'v'), ProviderTextError::TooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    ProviderIdentity identity = provider_identity();
    identity.provider_name = c.name;
    identity.provider_version = c.version;
    const auto result = validate_provider_text(identity);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

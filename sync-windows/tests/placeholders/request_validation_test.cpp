#include "placeholders/request_validation.h"

#include <gtest/gtest.h>

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using Refusal = PlaceholderRequestRefusal;

TEST(RequestValidation, names_are_refused_with_their_reason) {
  struct Case {
    std::string name;
    std::optional<Refusal> refusal;
  };
  const Case cases[] = {
      {"con.txt", Refusal::reserved_device_name},
      {"Com1", Refusal::reserved_device_name},
      {"LPT\xC2\xB3", Refusal::reserved_device_name},
      {"nul", Refusal::reserved_device_name},
      {"COM0", std::nullopt},
      {"COM10", std::nullopt},
      {"console", std::nullopt},
      {"a.", Refusal::trailing_space_or_dot},
      {"a ", Refusal::trailing_space_or_dot},
      {".a", std::nullopt},
      {"C:x", Refusal::name_absolute},
      {"x:y", Refusal::name_absolute},
      {":a", Refusal::forbidden_character},
      {"a/b", Refusal::name_holds_separator},
      {"a\\b", Refusal::name_holds_separator},
      {"a/./b", Refusal::name_dot_segment},
      {"..", Refusal::name_dot_segment},
      {"", Refusal::name_dot_segment},
      {"\\a", Refusal::name_absolute},
      {std::string("a\0b", 3), Refusal::name_holds_nul},
      {"a\x01", Refusal::forbidden_character},
      {"what?", Refusal::forbidden_character},
      {"Report \xE2\x82\xAC.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_placeholder_request(c.name, {1}, 0, 0, 0);
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.refusal);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

TEST(RequestValidation, identity_and_numbers) {
  EXPECT_EQ(validate_placeholder_request("a", {}, 0, 0, 0).error(), Refusal::identity_empty);
  EXPECT_EQ(validate_placeholder_request("a", std::vector<std::uint8_t>(65, 1), 0, 0, 0).error(),
            Refusal::identity_too_long);
  EXPECT_EQ(validate_placeholder_request("a", {1}, 0, 0, -1).error(), Refusal::negative_number);
  EXPECT_EQ(validate_placeholder_request("a", {1}, -1, 0, 0).error(), Refusal::negative_number);
  EXPECT_EQ(validate_placeholder_request("a", {1}, 0, -1, 0).error(), Refusal::negative_number);
  const auto ok = validate_placeholder_request("D\xC3\xA9j\xC3\xA0", std::vector<std::uint8_t>(64, 1), 10, 0, 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, std::u16string(u"D\u00e9j\u00e0\0", 5));
  EXPECT_EQ(ok->size, 10);
  EXPECT_EQ(ok->modified, 5);
  EXPECT_EQ(ok->reserved, 0);
}

TEST(RequestValidation, remote_apply_registrations) {
  const std::array<std::uint64_t, 4> words = {1, 2, 0, 4};
  const std::array<std::uint8_t, 32> identity{};
  const std::array<std::uint8_t, 16> connection{};
  const std::string text8(8, 'x');
  EXPECT_TRUE(build_remote_apply_registration(text8, text8, words, identity, 8, 0, "new.txt", connection));
  EXPECT_FALSE(build_remote_apply_registration(text8, text8, words, identity, 8, 0, std::nullopt, connection));
  EXPECT_FALSE(build_remote_apply_registration(text8, text8, words, identity, 8, 0, "a/b", connection));
  EXPECT_FALSE(build_remote_apply_registration(text8, text8, words, identity, 6, 1, "x", connection));
  EXPECT_TRUE(build_remote_apply_registration(text8, text8, words, identity, 6, 1, std::nullopt, connection));
  EXPECT_TRUE(build_remote_apply_registration(text8, text8, words, identity, 4, 2, std::nullopt, connection));
  EXPECT_FALSE(build_remote_apply_registration(text8, text8, words, identity, 6, 2, std::nullopt, connection));
  EXPECT_FALSE(build_remote_apply_registration(std::string(7, 'x'), text8, words, identity, 6, 1, std::nullopt,
                                               connection));
  EXPECT_FALSE(build_remote_apply_registration(text8, std::string(1025, 'x'), words, identity, 6, 1, std::nullopt,
                                               connection));
  EXPECT_TRUE(build_remote_apply_registration(text8, std::string(1024, 'x'), words, identity, 6, 1, std::nullopt,
                                              connection));
  const std::array<std::uint64_t, 4> zero_first = {0, 2, 3, 4};
  EXPECT_EQ(build_remote_apply_registration(text8, text8, zero_first, identity, 6, 1, std::nullopt, connection)
                .error(),
            remote_apply_registration_refused);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

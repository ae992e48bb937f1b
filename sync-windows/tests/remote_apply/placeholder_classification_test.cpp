#include "remote_apply/placeholder_classification.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using core::RemoteApplyEffect;

ExpectedPlaceholder expected_for(RemoteApplyEffect effect) {
  ExpectedPlaceholder e;
  e.effect = effect;
  e.prior_blob = std::vector<std::uint8_t>(64, 1);
  e.target_blob = std::vector<std::uint8_t>(64, 2);
  e.allowed_kinds = 0b10;  // kind 1
  e.minimum_usn = 100;
  e.logical_size = 4096;
  e.state = 5;
  return e;
}

// As the effect found it: the prior blob and every fact in place.
PresentPlaceholder before(const ExpectedPlaceholder& e) {
  PresentPlaceholder p;
  p.kind = 1;
  p.usn = 100;
  p.identity = e.prior_blob;
  p.size = e.logical_size;
  p.placeholder = true;
  p.state = expected_state_byte(e);
  return p;
}

TEST(PlaceholderClassification, one_look_tells_before_after_stale_or_refused) {
  using Spoil = std::function<void(ExpectedPlaceholder&, PresentPlaceholder&)>;
  struct Case {
    const char* name;
    RemoteApplyEffect effect;
    Spoil spoil;
    PlaceholderClass expected;
  };
  const auto nothing = [](ExpectedPlaceholder&, PresentPlaceholder&) {};
  const auto done = [](ExpectedPlaceholder& e, PresentPlaceholder& p) {
    p.identity = e.target_blob;
    p.state = e.state;
  };
  const Case cases[] = {
      {"update as found", RemoteApplyEffect::update_online_only, nothing, PlaceholderClass::before_effect},
      {"update already done", RemoteApplyEffect::update_online_only, done, PlaceholderClass::after_effect},
      {"done but still pending", RemoteApplyEffect::update_online_only,
       [&](ExpectedPlaceholder& e, PresentPlaceholder& p) {
         done(e, p);
         p.pending = 1;
       },
       PlaceholderClass::refused},
      {"usn below the minimum", RemoteApplyEffect::update_online_only,
       [](ExpectedPlaceholder&, PresentPlaceholder& p) { p.usn = 99; }, PlaceholderClass::stale_facts},
      {"kind not allowed", RemoteApplyEffect::invalidate_online_only,
       [](ExpectedPlaceholder&, PresentPlaceholder& p) { p.kind = 2; }, PlaceholderClass::stale_facts},
      {"state moved", RemoteApplyEffect::refresh_resident,
       [](ExpectedPlaceholder&, PresentPlaceholder& p) { p.state = 0; }, PlaceholderClass::stale_facts},
      {"size differs", RemoteApplyEffect::update_online_only,
       [](ExpectedPlaceholder&, PresentPlaceholder& p) { p.size = 1; }, PlaceholderClass::refused},
      {"marked relocation of another size", RemoteApplyEffect::relocate_same_link,
       [](ExpectedPlaceholder& e, PresentPlaceholder& p) {
         e.marker = 1;
         p.marker = 1;
         p.size = 1;
         p.state = 9;  // not looked at for a relocation
       },
       PlaceholderClass::before_effect},
      {"another marker", RemoteApplyEffect::update_online_only,
       [](ExpectedPlaceholder&, PresentPlaceholder& p) { p.marker = 1; }, PlaceholderClass::refused},
      {"not a placeholder", RemoteApplyEffect::update_online_only,
       [](ExpectedPlaceholder&, PresentPlaceholder& p) { p.placeholder = false; }, PlaceholderClass::refused},
      {"another source key", RemoteApplyEffect::update_online_only,
       [](ExpectedPlaceholder& e, PresentPlaceholder&) {
         e.source_key = core::make_platform_key(core::PlatformKeyKind::file, 1, {});
       },
       PlaceholderClass::refused},
      {"a third blob", RemoteApplyEffect::update_online_only,
       [](ExpectedPlaceholder&, PresentPlaceholder& p) { p.identity.assign(64, 3); }, PlaceholderClass::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = expected_for(c.effect);
    auto p = before(e);
    c.spoil(e, p);
    EXPECT_EQ(classify_placeholder_state(e, p), c.expected);
  }

  const auto update = expected_for(RemoteApplyEffect::update_online_only);
  const auto removal = expected_for(RemoteApplyEffect::remove_same_link);
  EXPECT_EQ(classify_placeholder_state(update, AbsentPlaceholder{}), PlaceholderClass::after_effect);
  EXPECT_EQ(classify_placeholder_state(removal, AbsentPlaceholder{}), PlaceholderClass::stale_facts);
  EXPECT_EQ(classify_placeholder_state(update, UndeterminedPlaceholder{}), PlaceholderClass::stale_facts);
  EXPECT_EQ(classify_placeholder_state(update, FailedInspection{}), PlaceholderClass::refused);
}

TEST(PlaceholderClassification, a_refresh_wants_the_whole_content_in_one_range) {
  const std::vector<FileRange> whole{{0, 4096}};
  const std::vector<FileRange> split{{0, 1024}, {1024, 3072}};
  const std::vector<FileRange> late{{512, 4096}};
  EXPECT_TRUE(fully_resident(whole, 4096));
  EXPECT_FALSE(fully_resident(split, 4096));
  EXPECT_FALSE(fully_resident(late, 4096));
  EXPECT_TRUE(fully_resident({}, 0));
  EXPECT_FALSE(fully_resident(whole, 0));
  EXPECT_FALSE(fully_resident({}, -1));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

#include "store/echo/replacement_chain_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class ReplacementChainChecksTest : public LocalObjectStoreTest {};

// "item-1" has a present link (token 0x11…) to the file object with key
// 0x4b…; each case moves one fact of the object or the link.
TEST_F(ReplacementChainChecksTest, item_link_has_unsettled_object_only_for_a_live_unsettled_object_on_the_link) {
  struct Case {
    const char* name;
    std::string setup;
    bool token_matches;
    bool unsettled;
  };
  const std::string object = " WHERE local_object_id=" + x(object_id_hex);
  const std::vector<Case> cases = {
      {"present and clean", "", true, false},
      {"present and dirty", "UPDATE local_objects SET dirty_state='dirty'" + object, true, true},
      {"present awaiting its echo", "UPDATE local_objects SET dirty_state='awaiting_remote_echo'" + object, true, true},
      {"missing", "UPDATE local_objects SET lifecycle='missing'" + object, true, true},
      {"recovery only", "UPDATE local_objects SET lifecycle='recovery_only'" + object, true, true},
      {"replaced, clean", "UPDATE local_objects SET lifecycle='replaced'" + object, true, false},
      {"replaced, dirty", "UPDATE local_objects SET lifecycle='replaced',dirty_state='dirty'" + object, true, false},
      {"dirty, asked with another token", "UPDATE local_objects SET dirty_state='dirty'" + object, false, false},
      {"dirty, link unbound",
       "UPDATE local_objects SET dirty_state='dirty'" + object +
           ";UPDATE platform_item_links SET link_state='unbound' WHERE item_id='item-1'",
       true, false},
      {"dirty, link names another file",
       "UPDATE local_objects SET dirty_state='dirty'" + object +
           ";UPDATE platform_item_links SET platform_local_identity=" +
           x(key_hex(core::PlatformKeyKind::file, 0x4c)) + " WHERE item_id='item-1'",
       true, false},
  };
  core::LinkToken::Bytes token{};
  token.fill(0x11);
  core::LinkToken::Bytes other{};
  other.fill(0x12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    seed();
    if (!c.setup.empty()) run(c.setup);
    const std::string before = snapshot();
    auto r =
        core::item_link_has_unsettled_object(store(), as_root("root-a"), "item-1", c.token_matches ? token : other);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.unsettled);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(ReplacementChainChecksTest, item_link_has_unsettled_object_answers_no_for_an_unknown_item) {
  seed();
  core::LinkToken::Bytes token{};
  token.fill(0x11);
  auto r = core::item_link_has_unsettled_object(store(), as_root("root-a"), "item-9", token);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_FALSE(*r);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

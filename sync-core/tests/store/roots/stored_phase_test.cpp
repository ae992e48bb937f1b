#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "store/roots/remote_apply_phase.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(StoredPhase, each_table_reads_its_words_in_order_and_writes_them_back) {
  const std::vector<std::string> remote_apply = {"running_lease",  "cache_committed",       "handle_inspected",
                                                 "effect_started", "platform_acknowledged", "writer_committed"};
  for (std::size_t i = 0; i < remote_apply.size(); ++i) {
    auto p = parse_remote_apply_phase(remote_apply[i]);
    ASSERT_TRUE(p) << remote_apply[i];
    EXPECT_EQ(static_cast<std::size_t>(*p), i);
    EXPECT_EQ(word(*p), remote_apply[i]);
  }
  const std::vector<std::string> preservation = {
      "preservation_pending", "preserving_local",      "destination_created", "content_copied", "content_verified",
      "identity_detached",    "platform_acknowledged", "local_copy_durable",  "blocked"};
  for (std::size_t i = 0; i < preservation.size(); ++i) {
    auto p = parse_preservation_phase(preservation[i]);
    ASSERT_TRUE(p) << preservation[i];
    EXPECT_EQ(static_cast<std::size_t>(*p), i);
    EXPECT_EQ(word(*p), preservation[i]);
  }
  EXPECT_EQ(parse_remote_apply_phase("writer_committed").value(), RemoteApplyPhase::writer_committed);
  EXPECT_EQ(static_cast<int>(parse_remote_apply_phase("platform_acknowledged").value()), 4);
  EXPECT_EQ(static_cast<int>(parse_preservation_phase("platform_acknowledged").value()), 6);
  EXPECT_EQ(static_cast<int>(parse_preservation_phase("blocked").value()), 8);
}

TEST(StoredPhase, near_words_and_the_other_table_s_words_are_broken_data) {
  struct Case {
    const char* text;
    bool remote_apply;  // which table is asked
  };
  const Case cases[] = {
      {"Writer_committed", true},  {"writer_committed ", true}, {"", true},
      {"blocked", true},           {"local_copy_durable", true}, {"Blocked", false},
      {" blocked", false},         {"", false},                  {"writer_committed", false},
      {"running_lease", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.remote_apply ? " (remote apply)" : " (preservation)"));
    if (c.remote_apply) {
      auto p = parse_remote_apply_phase(c.text);
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().category, StoreErrorCategory::invalid_stored_data);
    } else {
      auto p = parse_preservation_phase(c.text);
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().category, StoreErrorCategory::invalid_stored_data);
    }
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

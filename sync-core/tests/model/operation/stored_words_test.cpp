#include "model/operation/stored_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Known answers computed outside this code base (Python hashlib over the
// 39-byte tag and the big-endian framed parts).
TEST(LocalObservationTaskDigest, known_answers_and_framing) {
  EXPECT_EQ(local_observation_task_digest({}, {}),
            "c5d87b6fc92a80d19a8388ef99451338ec8f37aad36943afb5a9c45bfb6be08b");
  const auto second = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(local_observation_task_digest(bytes("root-1"), second),
            "d4a1f9444223a5d2da70557c150c6e91fbe5433047d9066abe2e6496b053b836");
  // Swapped parts, and a byte moved across the boundary, are other tasks.
  EXPECT_EQ(local_observation_task_digest(second, bytes("root-1")),
            "d779a50ce0ad00facfd2fa72ea5ba8af9a66099d286100e278695623c9b1b50d");
  EXPECT_EQ(local_observation_task_digest(bytes("root-"), bytes("1\x01\x02\x03")),
            "2e3614250be13258f9d500e02eee85719cf19eb399ce03e0e836954526ecddd2");
  // With a NUL in place of the tag's backslash-zero the empty digest would be
  // e2ed02cf…; the stored form is the one above.
  EXPECT_NE(local_observation_task_digest({}, {}),
            "e2ed02cf770c8c7d48ac7d4e9685c1319d925a5365cf705a7fae3443fb566975");
}

TEST(StoredWords, parse_exactly_and_print_back) {
  EXPECT_EQ(parse_local_object_lifecycle("recovery_only"), LocalObjectLifecycle::recovery_only);
  EXPECT_EQ(parse_local_object_dirty_state("awaiting_server_scan"), LocalObjectDirtyState::awaiting_server_scan);
  EXPECT_EQ(parse_local_object_dirty_state("awaiting_remote_echo"), LocalObjectDirtyState::awaiting_remote_echo);
  for (const char* bad : {"recovery", "Present", "present ", ""}) {
    EXPECT_FALSE(parse_local_object_lifecycle(bad)) << bad;
  }
  for (const char* bad : {"awaiting", "Clean", "dirty "}) {
    EXPECT_FALSE(parse_local_object_dirty_state(bad)) << bad;
  }
  for (int v = 0; v <= 3; ++v) {
    const auto l = static_cast<LocalObjectLifecycle>(v);
    EXPECT_EQ(parse_local_object_lifecycle(word(l)), l);
  }
  for (int v = 0; v <= 5; ++v) {
    const auto d = static_cast<LocalObjectDirtyState>(v);
    EXPECT_EQ(parse_local_object_dirty_state(word(d)), d);
  }
  for (int v = 0; v <= 12; ++v) {
    const auto c = static_cast<PreservationFailureCategory>(v);
    EXPECT_EQ(parse_preservation_failure_category(preservation_failure_category_text(c)), c);
  }
  EXPECT_EQ(preservation_failure_category_text(PreservationFailureCategory::scope_policy_not_fenced),
            "scope_policy_not_fenced");
  EXPECT_EQ(preservation_failure_category_text(PreservationFailureCategory::platform_operation_failed),
            "platform_operation_failed");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

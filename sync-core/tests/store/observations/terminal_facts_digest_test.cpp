#include "store/observations/terminal_facts_digest.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// Known answers computed with an independent SHA-256 over the framing: the
// 36-byte tag ending in backslash and "0", the framed section word, then the
// twelve framed facts.
TEST(TerminalFactsDigest, known_answers) {
  const std::array<std::uint8_t, 32> reservation = [] {
    std::array<std::uint8_t, 32> r{};
    r.fill(0x5a);
    return r;
  }();
  PreterminalFacts full;
  full.deletion_sequence = 7;
  full.clean = 1;
  full.lifecycle = "present";
  full.dirty_state = "awaiting_remote_echo";
  full.identity_generation = 3;
  full.linked_item_id = "item-9";
  full.linked_scope_id = "scope-2";
  full.base_revision = 0;
  full.base_content_version = 1;
  full.base_fingerprint = "fp-1";
  full.placement = "{\"p\":1}";
  full.reservation_digest = reservation;
  EXPECT_EQ(hex_lower(terminal_deletion_facts_digest(full)),
            "21358ef39810ae4a3e4f99d11408cd00ce07a78c4b98cd9c91093d03549397ce");

  PreterminalFacts bare;
  bare.deletion_sequence = 2;
  bare.lifecycle = "present";
  bare.dirty_state = "dirty";
  bare.identity_generation = 1;
  bare.placement = "x";
  EXPECT_EQ(hex_lower(terminal_deletion_facts_digest(bare)),
            "812d6338c845eea78ad78c720c3949a4b2929c37dc854235208a56233bd17fa1");

  // Absent values hash as their zero or empty forms.
  PreterminalFacts zeroed = bare;
  zeroed.base_revision = 0;
  zeroed.base_content_version = 0;
  zeroed.linked_item_id = "";
  zeroed.base_fingerprint = "";
  EXPECT_EQ(terminal_deletion_facts_digest(zeroed), terminal_deletion_facts_digest(bare));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

#pragma once

// The digest that seals what a local object was just before its terminal
// deletion. Stored facts carry it and every reader recomputes it, so the
// bytes fed here are a storage contract.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "model/digest.h"

namespace velmora::core {

struct PreterminalFacts {
  std::int64_t deletion_sequence = 0;
  std::int64_t clean = 0;
  std::string_view lifecycle;
  std::string_view dirty_state;
  std::int64_t identity_generation = 0;
  std::optional<std::string_view> linked_item_id;
  std::optional<std::string_view> linked_scope_id;
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string_view> base_fingerprint;
  std::string_view placement;
  std::optional<std::span<const std::uint8_t>> reservation_digest;
};

// SHA-256 under the local mutation plan tag: the section word
// "terminal-deletion-facts" and the twelve facts, each with an 8-byte
// big-endian length; integers as 8 big-endian bytes. An absent value is fed
// as its empty or zero form, so absent and zero (or empty) hash alike.
Digest32 terminal_deletion_facts_digest(const PreterminalFacts& facts);

}  // namespace velmora::core

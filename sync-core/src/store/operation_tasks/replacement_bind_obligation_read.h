#pragma once

// The open replacement bind obligations of a root, read with every recorded
// fact checked into its typed form.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class ReplacementBindState : std::uint8_t { pending, blocked, completed, superseded };
std::string_view word(ReplacementBindState state) noexcept;
std::optional<ReplacementBindState> replacement_bind_state_from_word(std::string_view word) noexcept;

// One `local_replacement_bind_obligations` row: the facts recorded when the
// obligation was made, its state and how often a bind was attempted.
struct ReplacementBindObligation {
  std::string item_id;
  std::string scope_id;
  std::string file_update_operation_id;
  std::int64_t echo_revision = 0;
  std::int64_t authority_generation = 0;
  LocalObjectId old_local_object_id;
  PlatformKey old_platform_key;
  std::int64_t old_identity_generation = 0;
  std::int64_t old_validated_usn = 0;
  LocalObjectId new_local_object_id;
  PlatformKey new_platform_key;
  std::int64_t new_identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::int64_t local_sequence = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t expected_usn = 0;
  std::int64_t logical_size = 0;
  std::array<std::uint8_t, 16> fingerprint{};
  ReplacementBindState state = ReplacementBindState::pending;
  std::int64_t attempt_count = 0;

  friend bool operator==(const ReplacementBindObligation&, const ReplacementBindObligation&) = default;
};

inline constexpr std::size_t max_bind_obligation_page = 64;

// The root's "pending" and "blocked" obligations in item order, after
// `after_item_id` when given and only `item_id`'s when given, at most
// `limit` (1 to 64). Keys outside 1 to 1024 bytes, a limit out of range, or
// a row whose facts do not read back (wrong sizes, a negative number) are
// invalid stored data at "load".
std::expected<std::vector<ReplacementBindObligation>, StoreError> read_replacement_bind_obligation(
    StateStore& store, const RootKey& root_key, const std::optional<std::string>& after_item_id,
    const std::optional<std::string>& item_id, std::size_t limit);

}  // namespace velmora::core

#pragma once

// Why the calling thread's last local delete (or a rename, move or delete
// under a sealed folder delete) was refused: a per-thread slot that the
// reconciler clears before a store call made for a file-system callback and
// takes afterwards, to report with the failed callback. Words and flags
// only, never item identifiers; never stored, never shared across threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::core {

// The owner relation when nothing tells it.
inline constexpr std::uint8_t unknown_owner_relation = 2;

struct DeleteRefusalDetail {
  std::string_view rejection_reason;
  std::string_view delete_owner_kind;
  std::string_view delete_reservation_state;
  std::string_view delete_sequence_relation;
  std::string_view delete_gap_bucket;
  std::string_view callback_item_kind;
  // pending, completed, cancelled, nondelete; absent when not counted.
  std::optional<std::array<bool, 4>> reserved_flags;
  std::uint8_t owner_relation = unknown_owner_relation;
  // The seal classifier's status and detail bytes, where one was asked.
  std::optional<std::uint8_t> seal_status;
  std::array<std::uint8_t, 2> seal_detail{};

  friend bool operator==(const DeleteRefusalDetail&, const DeleteRefusalDetail&) = default;
};

// Writers replace whatever the slot held. Only static texts are kept, so the
// views stay valid.
void record_delete_refusal_detail(const DeleteRefusalDetail& detail) noexcept;
void clear_delete_refusal_detail() noexcept;
std::optional<DeleteRefusalDetail> last_delete_refusal_detail() noexcept;
// Reads and clears.
std::optional<DeleteRefusalDetail> take_delete_refusal_detail() noexcept;

}  // namespace velmora::core

#pragma once

// Why a local planning store routine refused, with what it carries. The
// reconciler reports each variant by its word.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

enum class LocalPlanningFailureKind : std::uint8_t {
  store = 0,                // a statement failed (with the database's message)
  store_without_message = 1,
  invalid_input = 2,        // a proof failed
  preoperation_destination_parent_unresolved = 3,
  preoperation_rejected = 4,
  unexpected_materialization_family = 5,
  deferred = 6,             // an earlier content update of the object is still uploading
  source_set_limit = 7,
  replay_mismatch = 8,
  random_unavailable = 9,
  operation_store = 10,     // the operation journal refused; carries its category
};

// Where a store failure happened inside the routine's transaction.
// `inside_transaction` is a read ("load"); `write` a statement that changes rows.
enum class StorePhase : std::uint8_t { inside_transaction = 2, begin = 3, write = 4, commit = 5, rollback = 6 };

struct LocalPlanningFailure {
  LocalPlanningFailureKind kind = LocalPlanningFailureKind::invalid_input;
  std::optional<int> result_code;         // store: the database's result code
  std::optional<StorePhase> phase;        // store: where it failed
  std::string journal_category;           // operation_store: the journal's word

  friend bool operator==(const LocalPlanningFailure&, const LocalPlanningFailure&) = default;
};

// A failure that carries nothing but its kind.
inline LocalPlanningFailure planning_failure(LocalPlanningFailureKind kind) {
  LocalPlanningFailure f;
  f.kind = kind;
  return f;
}

// "store", "invalid_input", …; `deferred` has no word and answers "".
constexpr std::string_view word(LocalPlanningFailureKind kind) noexcept {
  switch (kind) {
    case LocalPlanningFailureKind::store:
    case LocalPlanningFailureKind::store_without_message: return "store";
    case LocalPlanningFailureKind::invalid_input: return "invalid_input";
    case LocalPlanningFailureKind::preoperation_destination_parent_unresolved:
      return "preoperation_destination_parent_unresolved";
    case LocalPlanningFailureKind::preoperation_rejected: return "preoperation_rejected";
    case LocalPlanningFailureKind::unexpected_materialization_family: return "unexpected_materialization_family";
    case LocalPlanningFailureKind::deferred: return "";
    case LocalPlanningFailureKind::source_set_limit: return "source_set_limit";
    case LocalPlanningFailureKind::replay_mismatch: return "replay_mismatch";
    case LocalPlanningFailureKind::random_unavailable: return "random_unavailable";
    case LocalPlanningFailureKind::operation_store: return "operation_store";
  }
  return "store";
}

}  // namespace velmora::core

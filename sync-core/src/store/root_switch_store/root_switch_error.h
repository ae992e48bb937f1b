#pragma once

// The failure of every root switch store operation: a database failure
// carrying the store's own error, or one of the registry's named kinds. The
// account-root service and the start-up status reader report the kinds under
// their words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/db/store_error.h"

namespace velmora::core {

// Numbered from 2: the database failure is the first kind of the error.
enum class RootSwitchErrorKind : std::uint8_t {
  required_registry_missing = 2,
  registry_invalid = 3,
  registry_capacity = 4,
  registry_stale = 5,
  inventory_unverifiable = 6,
  retained_history = 7,
  target_overlap = 8,
  target_not_empty = 9,
  retirement_unproven = 10,
};
std::string_view word(RootSwitchErrorKind kind) noexcept;

class RootSwitchStoreError {
 public:
  RootSwitchStoreError(StoreError database) : failure_(std::move(database)) {}
  RootSwitchStoreError(RootSwitchErrorKind kind) noexcept : failure_(kind) {}

  bool is_database() const noexcept { return std::holds_alternative<StoreError>(failure_); }
  // The store's failure when a statement failed; nothing otherwise.
  const StoreError* database() const noexcept { return std::get_if<StoreError>(&failure_); }
  // The named kind; nothing for a database failure.
  std::optional<RootSwitchErrorKind> kind() const noexcept {
    if (const auto* k = std::get_if<RootSwitchErrorKind>(&failure_)) return *k;
    return std::nullopt;
  }

  std::string describe() const;

 private:
  std::variant<StoreError, RootSwitchErrorKind> failure_;
};

}  // namespace velmora::core

#pragma once

// Giving up a replacement bind the native layer cannot carry out: the
// obligation goes from "pending" to "blocked" with the reason, and only while
// it still describes the item's link and the new, dirty file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/reservations/bind_classification.h"

namespace velmora::core {

// Why a bind was given up, as stored in the obligation's failure_category.
enum class BindObligationFailureCategory : std::uint8_t {
  native_effect_uncertain = 0,
  identity_mismatch = 1,
  usn_mismatch = 2,
  authority_stale = 3,
};
std::string_view word(BindObligationFailureCategory category) noexcept;
std::optional<BindObligationFailureCategory> bind_obligation_failure_category_from_word(std::string_view w) noexcept;

// In one deferred transaction. False, with nothing written, when the attempt
// is no longer the obligation's current one or the obligation is no longer
// pending. A root, item or operation id outside 1 to 1024 bytes is
// {load, invalid_stored_data} before any transaction. A blocked obligation
// whose link no longer shows the old file, or whose new file is no longer
// the dirty one recorded, is {write, sqlite} without a code, rolled back.
std::expected<bool, StoreError> block_replacement_bind_obligation(StateStore& store, const RootKey& root_key,
                                                                  const BindAttempt& attempt,
                                                                  BindObligationFailureCategory category);

}  // namespace velmora::core

#pragma once

// Committing a batch of placeholders the platform created under the root's
// placeholder effect authorization: each placeholder's link becomes
// "present" with its platform identity, its runtime state records the
// placeholder, its create_placeholder attempt succeeds, and the
// authorization is deleted, all in one transaction. An entry the journal no
// longer matches is skipped as unchanged; any failure rolls the whole batch
// back and leaves the authorization in place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/placeholder_authorization_token.h"
#include "store/local_objects/created_placeholder_object.h"

namespace velmora::core {

inline constexpr std::size_t max_placeholder_batch = 512;

// The placeholder exists on the platform and its identity is reported; the
// other two result kinds report no identity and are passed on to the attempt.
inline constexpr std::uint8_t placeholder_result_with_identity = 0;
inline constexpr std::uint8_t max_placeholder_result_kind = 2;

// An existing resident local file the placeholder is bound to instead of a
// new local object.
struct ExistingResidentFacts {
  PlatformKey platform_identity;
};

struct PlaceholderCreationResult {
  OperationId operation_id;
  std::string item_id;
  LinkToken link_token;
  std::int64_t identity_generation = 0;  // the link epoch it was created under
  std::int64_t lease_generation = 0;
  std::int64_t expected_revision = 0;
  std::uint8_t result_kind = placeholder_result_with_identity;
  std::optional<PlatformKey> platform_identity;  // exactly with result kind 0
  std::int64_t usn = 0;
  std::optional<ExistingResidentFacts> existing_resident;
  std::optional<CreatedPlaceholderObjectFacts> local_object;
};

enum class PlaceholderCommitOutcome : std::uint8_t {
  Committed = 0,
  Unchanged = 1,  // no longer matches the journal; its rows were left alone
};

// `entries` must list the authorization's operations in its order. Invalid
// input: a batch of 0 or more than 512, an order or set that differs from
// the authorization, negative numbers, a result kind that does not fit its
// identity, a created placeholder without its local object facts. Invalid
// stored data: no authorized row for the token, unreadable stored lists, a
// platform identity a replacement superseded, an outcome the journal does
// not record. Journal failures come back as the journal failure.
std::expected<std::vector<PlaceholderCommitOutcome>, StoreError> commit_placeholder_effect_authorization(
    StateStore& store, const RootKey& root_key, const PlaceholderAuthorizationToken& authorization_token,
    std::span<const PlaceholderCreationResult> entries);

}  // namespace velmora::core

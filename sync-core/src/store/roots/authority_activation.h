#pragma once

// Making a root authority generation active: every write made for a root is
// fenced by it. The caller's observation of the root's registration and
// authority state is proved first; then the active generation is kept, the
// newest one reactivated when its facts are unchanged, or a new one created
// with a fresh random incarnation. Every change of the active generation
// retires the work of the one it replaces and raises the root's recovery
// projection revision by one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/random_source.h"
#include "store/root_switch_store/root_switch_state.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What the caller saw before the call.
struct ExpectedRootAuthority {
  RootKey root_key;
  std::optional<std::int64_t> active_generation;  // none: no state row, or a NULL generation
  std::int64_t generation_count = 0;
  std::int64_t newest_generation = 0;             // 0 when there is none
  std::int64_t recovery_projection_revision = 0;  // 0 without a state row
  RootTag registration_tag{};                     // of the root's "windows" registration
  std::int64_t provider_registration_version = 0;
};

// The facts the active generation must carry.
struct AuthorityGenerationFacts {
  std::int64_t provider_version = 0;  // must be the registration's
  PlatformKey root_directory_identity;
  RootTag root_tag{};  // must be the registration's
};

struct AuthorityActivation {
  enum class Outcome : std::uint8_t { created = 0, reactivated = 1, unchanged = 2 };
  std::int64_t generation = 0;
  std::int64_t recovery_projection_revision = 0;
  Outcome outcome = Outcome::unchanged;
};

enum class AuthorityActivationRefusal : std::uint8_t {
  stale_root_authority,       // the database no longer is what the caller saw, or no "windows" registration
  registration_mismatch,      // the requested tag or provider version is not the registration's
  random_source_unavailable,  // the incarnation could not be drawn
};
std::string_view word(AuthorityActivationRefusal refusal) noexcept;

using AuthorityActivationError = std::variant<StoreError, AuthorityActivationRefusal>;

// One BEGIN IMMEDIATE transaction; every failure leaves the database as it
// was. A failed ROLLBACK is reported in place of the failure that caused it.
std::expected<AuthorityActivation, AuthorityActivationError> activate_root_authority_generation(
    StateStore& store, ExpectedRootAuthority expected, const RootSwitchBindings& bindings,
    const AuthorityGenerationFacts& facts, RandomSource& random);

}  // namespace velmora::core

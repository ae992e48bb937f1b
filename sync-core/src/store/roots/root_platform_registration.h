#pragma once

// Taking a sync root into service: whether the root is known, and whether its
// one platform registration (`sync_root_platforms`) lets this process act for
// it. The row is written once, while the root has no authority history; from
// then on every configuration must present the same tag, and a root whose
// registration disagrees is refused rather than served.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/item_state/identity.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The reasons a registration is refused; each stays distinct for the caller.
enum class RootRegistrationRefusal : std::uint8_t {
  root_not_configured,
  platform_held_by_other_root,
  registration_version_unsupported,
  registration_tag_mismatch,
  // The platform answered the registration with status 1, or with another
  // non-zero status.
  platform_reply_rejected,
  platform_reply_failed,
};
std::string_view word(RootRegistrationRefusal refusal) noexcept;

// A refusal, or the store's failure.
using RootRegistrationError = std::variant<RootRegistrationRefusal, StoreError>;

inline constexpr std::uint64_t supported_provider_registration_version = 1;

struct RootPlatformRegistration {
  std::optional<std::int64_t> active_authority_generation;
  std::string root_key;
  std::array<std::uint8_t, 32> writer_value{};
  std::int64_t authority_generation_count = 0;
  std::int64_t max_authority_generation = 0;
  std::int64_t recovery_projection_revision = 0;
  RootTag registration_tag{};
  std::uint64_t provider_registration_version = supported_provider_registration_version;
  // The row already stood with this tag and the root already held authority.
  bool registered_with_authority = false;

  friend bool operator==(const RootPlatformRegistration&, const RootPlatformRegistration&) = default;
};

// True from the root's first authority generation on, false for a known root
// without one. A blank or over-long key, or no `sync_roots` row, is
// `root_not_configured`. No transaction.
std::expected<bool, RootRegistrationError> probe_root_configuration(StateStore& store, std::string_view root_key);

// One BEGIN IMMEDIATE transaction: accepts the stored "windows" row carrying
// `tag` (writing nothing), or inserts it for a root that never held
// authority. A root without authority history may take the platform while
// another root holds it only as the registry's pending registration under
// `tag`. Every failure leaves the database as it was.
std::expected<RootPlatformRegistration, RootRegistrationError> ensure_root_platform_registration(
    StateStore& store, std::string_view root_key, const std::array<std::uint8_t, 32>& writer_value,
    const RootTag& tag);

struct PlatformRegistrationReply {
  std::array<std::uint8_t, 32> writer_value{};
  std::uint64_t request_sequence = 0;
  std::uint8_t status = 0;
  std::array<std::uint8_t, 32> payload{};
};

struct AcceptedRegistrationReply {
  std::uint64_t provider_registration_version = 0;
  std::array<std::uint8_t, 32> payload{};
  RootTag registration_tag{};

  friend bool operator==(const AcceptedRegistrationReply&, const AcceptedRegistrationReply&) = default;
};

// The platform's answer must be to this writer's request: another writer
// value or sequence number is a tag mismatch.
std::expected<AcceptedRegistrationReply, RootRegistrationRefusal> check_platform_registration_reply(
    const PlatformRegistrationReply& reply, const std::array<std::uint8_t, 32>& expected_writer_value,
    std::uint64_t expected_request_sequence, const RootTag& tag, std::uint64_t provider_registration_version);

}  // namespace velmora::core

#pragma once

// The root-switch registry: the one JSON document, kept in the singleton row
// `root_switch_registry`, that records every folder this database has served
// as a sync root. A root switched away from stays in it as a retired entry
// whose receipt lets any later reader prove, from the database alone, that the
// old root's write authority was given up before the new one took over.
//
// Everything here is pure: the store reads and writes the row, these
// functions decide what a document may hold and what may replace it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/json/shape.h"
#include "store/root_switch_store/root_switch_error.h"
#include "model/operation/stored_forms.h"

namespace velmora::core {

// Identifier of the registration or switch that created an entry.
using RootSwitchOperationId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t max_registry_document_bytes = 4194304;
inline constexpr std::size_t max_registry_roots = 64;
inline constexpr std::size_t max_root_ancestor_identities = 256;
inline constexpr std::size_t max_canonical_root_path_bytes = 32768;
inline constexpr std::size_t max_retirement_root_key_bytes = 2048;
inline constexpr std::uint8_t registry_document_version = 1;

// The facts of one retirement, or of an orderly disconnect that left the root
// current.
struct DurableRootRetirement {
  std::string root_key;
  std::uint64_t session_generation = 0;
  std::uint64_t provider_generation = 0;
  std::uint64_t authority_generation = 0;
  Digest32 writer_incarnation{};
  std::uint64_t registry_revision = 0;  // the revision the retirement was prepared against
  RootSwitchOperationId operation{};

  friend bool operator==(const DurableRootRetirement&, const DurableRootRetirement&) = default;
};
constexpr auto json_shape(std::type_identity<DurableRootRetirement>) {
  using R = DurableRootRetirement;
  return json::record<R>("DurableRootRetirement", json::field<&R::root_key>("root_key"),
                         json::field<&R::session_generation>("session_generation"),
                         json::field<&R::provider_generation>("provider_generation"),
                         json::field<&R::authority_generation>("authority_generation"),
                         json::field<&R::writer_incarnation>("writer_incarnation"),
                         json::field<&R::registry_revision>("registry_revision"),
                         json::field<&R::operation>("operation"))
      .strict();
}

// One root folder, current, pending or past. Everything but the phase, the
// receipt, the facts and the disconnect record is fixed when the entry is
// created.
struct RetainedRootBinding {
  Digest32 root_key_digest{};  // SHA-256 of the root key's UTF-8 bytes
  std::string canonical_path;  // drive-letter form, backslash separators
  PlatformKey directory_identity;
  std::vector<PlatformKey> ancestor_identities;
  Digest32 account_binding{};
  Digest32 environment_binding{};
  RootTag registration_tag{};
  std::uint32_t provider_version = 0;
  RootPlatformState phase = RootPlatformState::registration_pending;
  RootSwitchOperationId operation{};  // all zero for a first registration
  std::optional<Digest32> retirement_receipt;
  std::optional<DurableRootRetirement> retirement_facts;
  std::optional<DurableRootRetirement> normal_disconnect;

  friend bool operator==(const RetainedRootBinding&, const RetainedRootBinding&) = default;
};
constexpr auto json_shape(std::type_identity<RetainedRootBinding>) {
  using R = RetainedRootBinding;
  return json::record<R>("RetainedRootBinding", json::field<&R::root_key_digest>("root_key_digest"),
                         json::field<&R::canonical_path>("canonical_path"),
                         json::field<&R::directory_identity>("directory_identity"),
                         json::field<&R::ancestor_identities>("ancestor_identities"),
                         json::field<&R::account_binding>("account_binding"),
                         json::field<&R::environment_binding>("environment_binding"),
                         json::field<&R::registration_tag>("registration_tag"),
                         json::field<&R::provider_version>("provider_version"), json::field<&R::phase>("phase"),
                         json::field<&R::operation>("operation"),
                         json::field<&R::retirement_receipt>("retirement_receipt"),
                         json::field<&R::retirement_facts>("retirement_facts"),
                         json::field<&R::normal_disconnect>("normal_disconnect"))
      .strict();
}

struct RootSwitchRegistry {
  std::uint8_t version = registry_document_version;
  std::uint64_t revision = 0;  // equals the row's `revision`; +1 per rewrite
  std::vector<RetainedRootBinding> roots;

  friend bool operator==(const RootSwitchRegistry&, const RootSwitchRegistry&) = default;
};
constexpr auto json_shape(std::type_identity<RootSwitchRegistry>) {
  using R = RootSwitchRegistry;
  return json::record<R>("RootSwitchRegistry", json::field<&R::version>("version"),
                         json::field<&R::revision>("revision"), json::field<&R::roots>("roots"))
      .strict();
}

inline constexpr std::string_view owned_root_retirement_tag = "Velmora/owned-root-retirement/v1";

// The receipt of a retired entry:
//   SHA-256( "Velmora/owned-root-retirement/v1" || 0x00
//            || root_key_digest (32) || directory_identity (32)
//            || account_binding (32) || environment_binding (32)
//            || registration_tag (16) || provider_version as u32 little-endian
//            || compact JSON of `facts`, keys in declaration order )
// No lengths or separators between the parts. The entry's path, ancestors,
// phase and operation stay out (the facts' own operation goes in through the
// JSON). Fails with `registry_invalid` when the facts cannot be written as
// JSON (a root key that is not UTF-8).
std::expected<Digest32, RootSwitchErrorKind> owned_root_retirement_digest(const RetainedRootBinding& entry,
                                                                          const DurableRootRetirement& facts);

// Whether a document may be stored, in a fixed order of checks: more than 64
// roots is `registry_capacity`; every other broken rule, a canonical path that
// does not split included, is `registry_invalid`.
std::expected<void, RootSwitchErrorKind> validate_root_switch_registry_document(const RootSwitchRegistry& registry);

// The stored form: validated first, then compact JSON with every key present
// and absent values as null. Over 4 MiB is `registry_capacity`.
std::expected<std::string, RootSwitchErrorKind> serialize_root_switch_registry(const RootSwitchRegistry& registry);

// The stored text back into a validated document: over 4 MiB is
// `registry_capacity`, a text that does not read is `registry_invalid`, then
// the validity rules.
std::expected<RootSwitchRegistry, RootSwitchErrorKind> decode_root_switch_registry(std::string_view text);

// Whether a new folder may become a root beside the retained ones. The
// document is validated first (its kind is passed on); a target that is not
// empty is `target_not_empty`; more than 256 target ancestors is
// `registry_capacity`; a target path that does not split is
// `registry_invalid`; a target that is, contains or lies inside a retained
// root (by path components, byte for byte, or by identities) is
// `target_overlap`.
std::expected<void, RootSwitchErrorKind> check_root_switch_target_overlap(
    const RootSwitchRegistry& registry, std::string_view target_path, const PlatformKey& target_directory,
    std::span<const PlatformKey> target_ancestors, bool target_is_empty);

// Whether `next` may replace `stored`: every stored entry needs a counterpart
// with the same identity facts in a phase it may move to (a retired entry an
// identical one). New entries may be added.
bool root_switch_registry_covers(const RootSwitchRegistry& next, const RootSwitchRegistry& stored);

}  // namespace velmora::core

#pragma once

// Small checks that compare stored content and identity facts with observed
// ones: a stored base fingerprint binding, the connection's data version,
// temporary-file renames, and whether a local object is still the validated
// object an observation describes. (Content hash texts are read by
// `parse_content_hash_hex`.)

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// ---- base content fingerprint bindings ----

struct RawBaseFingerprintBinding {
  std::int64_t base_revision = 0;
  std::int64_t base_content_version = 0;
  std::vector<std::uint8_t> canonical_fingerprint;  // 32 bytes when sound
};

struct TypedBaseFingerprintBinding {
  std::string kind;  // "canonical_fingerprint_v1"
  std::int64_t base_revision = 0;
  std::int64_t base_content_version = 0;
  std::string algorithm;  // "sha256" or "md5"
  std::vector<std::uint8_t> digest;
};

using BaseFingerprintBinding = std::variant<RawBaseFingerprintBinding, TypedBaseFingerprintBinding>;

enum class BaseFingerprintAlgorithm : std::uint8_t { raw_canonical, sha256, md5 };

struct CheckedBaseFingerprint {
  std::int64_t revision = 0;
  std::int64_t content_version = 0;
  BaseFingerprintAlgorithm algorithm = BaseFingerprintAlgorithm::raw_canonical;
  std::vector<std::uint8_t> digest;

  friend bool operator==(const CheckedBaseFingerprint&, const CheckedBaseFingerprint&) = default;
};

struct InvalidBaseFingerprint {
  friend bool operator==(InvalidBaseFingerprint, InvalidBaseFingerprint) = default;
};

// Without an expected base: no base when neither the binding nor an observed
// fingerprint is there. With one (revision at least 1): the raw form must
// carry the observed 32-byte fingerprint; the typed form names
// "canonical_fingerprint_v1" with a SHA-256 or MD5 digest of the right
// length (the observed fingerprint is not compared then); both at the given
// revision and content version. Anything else is invalid.
std::expected<std::optional<CheckedBaseFingerprint>, InvalidBaseFingerprint> check_canonical_base_fingerprint(
    const std::optional<BaseFingerprintBinding>& binding, bool base_expected, std::int64_t base_revision,
    const std::optional<std::vector<std::uint8_t>>& observed_fingerprint, std::int64_t base_content_version);

// ---- the connection's data version ----

// SQLite's data version counter of the store's connection (it changes when
// another connection commits). A failed read is {load, sqlite}; a negative
// value is invalid stored data.
std::expected<std::int64_t, StoreError> read_data_version(StateStore& store);

// ---- temporary-file renames ----

// A "rename" of a "file" within the same stable parent to a name editors and
// downloaders use for transient files.
bool is_temporary_file_rename(std::string_view mutation_kind, std::string_view item_kind,
                              std::string_view source_placement, std::optional<std::string_view> destination_placement);

// ---- observed identity ----

enum class ObservedObjectKind : std::uint8_t { file, folder };

// The identity facts of one local observation.
struct ObservedIdentityFacts {
  bool complete = false;  // the observation's own test for complete identity facts
  ObservedObjectKind kind = ObservedObjectKind::file;
  PlatformKey platform_key;
  std::int64_t identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t observed_usn = 0;
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  std::int64_t authority_generation = 0;
  std::string placement;  // EchoPlacement text
};

// Whether the object is still the present object the facts describe, under
// the active authority generation, validated on a present link of its key and
// generation at its USN (above 0 and not above the observed one). Incomplete
// facts answer no; a negative generation, creation evidence, USN or
// authority generation is {load, invalid_stored_data}; a failed read {load,
// sqlite}.
std::expected<bool, StoreError> local_object_identity_is_current(StateStore& store, const RootKey& root_key,
                                                                 const LocalObjectId& local_object_id,
                                                                 const ObservedIdentityFacts& facts);

// Whether the observed entry is a settled local object (present, clean,
// validated, its item applied and quiet, no work of it open beyond the
// echoes still owed) whose placement changed only in its collision key: a
// case-only or normalisation-only rename the batch commit can take as the
// same object. Any step that cannot be proven answers no; a negative
// identity fact is {load, invalid_stored_data}; a failed read {load, sqlite}.
std::expected<bool, StoreError> placement_change_is_collision_key_only(StateStore& store, const RootKey& root_key,
                                                                      const ObservedIdentityFacts& facts);

}  // namespace velmora::core

#pragma once

// What the operation runtime records when it claims a remote-apply task: the
// identity of the claimed checkpoint, the lease facts that the effect on the
// placeholder relies on (the Windows layer compares the disk with them), and
// the bounded target list taken over from the hydration service. Validating
// constructors and pure checks only; the rows are the store's.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/change/content_binding.h"
#include "model/change/remote_item_state.h"
#include "model/item_state/identity.h"
#include "model/manifest/manifest_item.h"

namespace velmora::core {

// How far a claimed remote apply has got; the words are those of the
// checkpoint row's `phase` column.
enum class RemoteApplyPhase : std::uint8_t {
  running_lease,
  cache_committed,
  handle_inspected,
  effect_started,
  platform_acknowledged,
  writer_committed,
};
std::string_view word(RemoteApplyPhase phase) noexcept;
std::optional<RemoteApplyPhase> remote_apply_phase_from_word(std::string_view text) noexcept;

// The values of the claimed checkpoint. Callers check identity_generation
// above 0 themselves.
struct RemoteApplyCheckpointRecord {
  std::string operation_id;     // 8 to 1024 bytes
  std::string idempotency_key;  // 8 to 1024 bytes
  std::string item_id;          // 1 to 1024 bytes
  std::uint64_t attempt_number = 0;  // not 0
  std::uint64_t revision = 0;
  LinkToken link_token;
  std::uint64_t identity_generation = 0;
  RemoteApplyEffect effect = RemoteApplyEffect::update_online_only;
  ContentPresence expected_prior_presence = ContentPresence::online_only;
  RemoteApplyPhase phase = RemoteApplyPhase::running_lease;

  friend bool operator==(const RemoteApplyCheckpointRecord&, const RemoteApplyCheckpointRecord&) = default;
};

// The one refusal of these constructors: the values do not make a record.
enum class RemoteApplyFactsRefusal : std::uint8_t { invalid_facts = 0 };
std::string_view word(RemoteApplyFactsRefusal refusal) noexcept;  // "invalid_facts"

std::expected<RemoteApplyCheckpointRecord, RemoteApplyFactsRefusal> build_remote_apply_checkpoint(
    RemoteApplyCheckpointRecord values);

// The destination parent of a prepared apply: a folder path relative to the
// root of its sync scope, or the parent's platform key with the 64-byte
// identity the parent folder is expected to carry.
struct ScopeRootRelativeParent {
  std::string relative_path;

  friend bool operator==(const ScopeRootRelativeParent&, const ScopeRootRelativeParent&) = default;
};
struct PlatformIdentityParent {
  PlatformKey platform_key;
  PlaceholderIdentityBlob expected_identity{};

  friend bool operator==(const PlatformIdentityParent&, const PlatformIdentityParent&) = default;
};
using PreparedDestinationParent = std::variant<ScopeRootRelativeParent, PlatformIdentityParent>;

struct RemoteApplyLeaseFacts {
  RemoteApplyCheckpointRecord checkpoint;
  std::optional<std::vector<std::uint8_t>> source_local_identity;  // 1 to 4096 bytes when present
  std::uint64_t prior_identity_generation = 0;
  std::uint64_t target_identity_generation = 0;
  // The identity blob the placeholder is to carry (bytes 8..24: the target
  // root tag); 1 to 4096 bytes.
  std::vector<std::uint8_t> target_file_identity;
  std::optional<PreparedDestinationParent> destination_parent;
  // The name component the effect protects: 1 to 255 UTF-16 units, without
  // U+0000, "/" or "\".
  std::string protected_component;
  RemoteItemKind item_kind = RemoteItemKind::file;
  std::uint64_t logical_size = 0;
  std::uint64_t modified_unix_ms = 0;
  std::optional<std::uint64_t> expected_usn;
  std::optional<ExactRemoteContentBinding> exact_content_binding;
  // Chosen by the caller (1 whenever the store rebuilds facts from a row);
  // sealed, and the first owner number of an owner seal.
  std::uint64_t caller_value = 0;

  friend bool operator==(const RemoteApplyLeaseFacts&, const RemoteApplyLeaseFacts&) = default;
};

// Checks, in this order: the source identity's length when present, the
// protected component's length in UTF-16 units, its characters, then the
// target identity's length. Nothing else is tested here.
std::expected<RemoteApplyLeaseFacts, RemoteApplyFactsRefusal> build_remote_apply_lease_facts(
    RemoteApplyLeaseFacts values);

// The target identity as it reads under the prior identity generation: only
// for a well-formed 64-byte blob carrying the checkpoint's link token and the
// target generation; bytes 0..56 are kept and the generation replaced.
std::optional<PlaceholderIdentityBlob> restamp_placeholder_identity_blob(const RemoteApplyLeaseFacts& facts);

// ---- targets taken over from the hydration service ----

inline constexpr std::size_t max_remote_apply_targets = 32;
// Both callers stop with this message when the list they hand over is refused.
inline constexpr std::string_view remote_apply_targets_invariant = "bounded actor-owned custody admission";

struct RemoteApplyTarget {
  std::string id;              // 1 to 1024 bytes
  std::uint64_t number = 0;    // not 0

  friend bool operator==(const RemoteApplyTarget&, const RemoteApplyTarget&) = default;
};

struct RemoteApplyTargets {
  std::vector<RemoteApplyTarget> targets;
  std::size_t count = 0;
  std::uint8_t flag = 0;  // travels unchanged: whether the admission is still open

  friend bool operator==(const RemoteApplyTargets&, const RemoteApplyTargets&) = default;
};

enum class RemoteApplyTargetsRefusal : std::uint8_t {
  too_many_targets,
  invalid_identifier,
  zero_number,
  duplicate_target,
};
std::string_view word(RemoteApplyTargetsRefusal refusal) noexcept;

// At most 32 targets; each with an identifier of 1 to 1024 bytes and a
// non-zero number; no two with the same identifier and number (the same
// identifier with different numbers is allowed). Checked target by target in
// list order.
std::expected<RemoteApplyTargets, RemoteApplyTargetsRefusal> validate_remote_apply_targets(
    std::uint8_t flag, std::vector<RemoteApplyTarget> targets);

}  // namespace velmora::core

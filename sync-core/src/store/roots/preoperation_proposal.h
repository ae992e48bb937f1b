#pragma once

// Recording a platform's pre-operation callback (rename, move or delete of a
// placeholder) before the platform goes ahead: one journal entry that
// describes the change as if already observed, and one pre-operation
// proposal waiting for it to be acknowledged, completed or cancelled. The
// callback is answered only after this commit, so a crash during the change
// loses nothing, and a repeated callback is never recorded twice.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/observed_delete_store/proposal_seal_checks.h"
#include "store/operation_store/activity_store/office_handoff_detection.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

class SameContentClaimRegistry;

enum class PreoperationKind : std::uint8_t { rename, move, deletion };
std::string_view word(PreoperationKind kind) noexcept;  // "rename", "move", "delete"

struct PreoperationProposalRequest {
  std::optional<std::int64_t> expected_local_change_sequence;
  std::optional<std::int64_t> expected_remote_revision;
  std::vector<std::uint8_t> placeholder_identity;  // the 64-byte blob form
  std::optional<std::string> target_path;          // rename and move: "/" or "\" separated
  std::optional<ReplayedMemberReference> replayed_member;
  std::array<std::uint8_t, 32> callback_correlation_hash{};
  std::int64_t observed_unix_ms = 0;
  bool is_directory = false;
  PreoperationKind requested_kind = PreoperationKind::rename;
};

struct RecordedPreoperationProposal {
  std::string proposal_id;
  std::vector<std::uint8_t> placeholder_identity;
  std::array<std::uint8_t, 32> callback_correlation_hash{};
  std::uint64_t identity_generation = 0;
  std::int64_t sequence = 0;
  bool is_directory = false;
  PreoperationKind recorded_kind = PreoperationKind::rename;

  friend bool operator==(const RecordedPreoperationProposal&, const RecordedPreoperationProposal&) = default;
};

enum class ProposalFailureKind : std::uint8_t { store_error, invalid, destination_unresolved, refused };

// Refusal codes travel to the reconciler as they are.
struct ProposalFailure {
  ProposalFailureKind kind = ProposalFailureKind::store_error;
  StoreError error;         // store_error only
  std::uint8_t reason = 0;  // refused only

  ProposalFailure(StoreError e) : error(std::move(e)) {}  // NOLINT: a store failure passes through as it is
  static ProposalFailure invalid() { return ProposalFailure(ProposalFailureKind::invalid, 0); }
  static ProposalFailure destination_unresolved() {
    return ProposalFailure(ProposalFailureKind::destination_unresolved, 0);
  }
  static ProposalFailure refused(std::uint8_t code) { return ProposalFailure(ProposalFailureKind::refused, code); }

 private:
  ProposalFailure(ProposalFailureKind k, std::uint8_t code) : kind(k), reason(code) {}
};

// Proposal and event ids are the prefixes plus the lower-case hex of this
// digest: unframed, "preoperation-v1", then the parts as they are.
struct ProposalDigestParts {
  std::string_view root_key;
  std::span<const std::uint8_t, 32> correlation_hash;
  std::span<const std::uint8_t> local_object_id;
  std::int64_t sequence = 0;
  PreoperationKind kind = PreoperationKind::rename;
  std::string_view source_placement;
  std::optional<std::string_view> destination_placement;
};
std::array<std::uint8_t, 32> preoperation_proposal_digest(const ProposalDigestParts& parts);

// One BEGIN IMMEDIATE transaction; nothing is written when it fails. The
// proposal is "accepted" at once. Clears the calling thread's delete refusal
// detail on entry; a refusal may leave it, or the refusal probe, set.
std::expected<RecordedPreoperationProposal, ProposalFailure> record_preoperation_proposal(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const PreoperationProposalRequest& request, SameContentClaimRegistry& held_objects);

struct RecordedOfficeProposal {
  RecordedPreoperationProposal proposal;
  OfficeHandoff handoff;
};

// The same recording for a rename an office editor makes while the file's
// refresh runs: the running refresh must be found (else refused 5), the
// proposal waits "pending" for its decision and names the refresh, its
// sequence follows the editor's renames, and the item link moves to the
// refresh's generation in the same transaction.
std::expected<RecordedOfficeProposal, ProposalFailure> record_office_preoperation_proposal(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const PreoperationProposalRequest& request, SameContentClaimRegistry& held_objects);

}  // namespace velmora::core

#pragma once

// Whether a dirty local file holds content the service already has: its own
// base (rewritten with the same bytes), the system's own upload come back as
// the item's current revision, or a newer remote revision waiting to be
// applied. The proof gathers every stored fact the settlement relies on, in
// one read-only pass inside the caller's transaction, so that the change can
// be settled instead of uploaded. Its users re-run the query and compare, or
// check the live file against its identity facts: the proof goes stale with
// the transaction.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_followup_upload_proof.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The system's own content update whose echo made the item's current remote
// revision.
struct SameContentWriterEcho {
  std::string operation_id;
  std::uint64_t sequence = 0;
  std::uint64_t checkpoint_revision = 0;  // the highest of the upload's attempts, 0 without any
  bool native_ack_pending = false;        // the placeholder still owes the echo's acknowledgement
  std::optional<NamespaceFollowupUploadProof> followup_proof;  // only for a namespace follow-up upload

  friend bool operator==(const SameContentWriterEcho&, const SameContentWriterEcho&) = default;
};

struct SameContentProof {
  // The present local file.
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  std::uint64_t platform_identity_generation = 0;
  std::uint64_t creation_evidence = 0;
  std::uint64_t current_modified_100ns = 0;
  std::uint64_t current_size = 0;
  // The 8 stored bytes read as one big-endian number; `journal_id_bytes`
  // gives them back unchanged, which digests over them rely on.
  std::uint64_t journal_id = 0;
  std::uint64_t observed_usn = 0;
  std::uint64_t local_change_sequence = 0;
  std::string last_event_id;
  std::string current_placement;
  std::string linked_item_id;
  std::string linked_scope_id;
  std::uint64_t base_remote_revision = 0;
  std::uint64_t base_content_version = 0;
  std::string base_fingerprint;

  // From the placement.
  std::string component;
  StableParentKind stable_parent_kind = StableParentKind::root_anchor;
  PlatformKey stable_parent_platform_key;
  std::uint64_t stable_parent_creation_100ns = 0;

  // The item's platform link, and the parent item's when it is present.
  std::uint64_t last_validated_usn = 0;
  LinkToken link_token;
  PlatformKey platform_local_identity;
  std::uint64_t identity_generation = 0;
  std::optional<sql::Bytes> parent_link_token;
  std::optional<std::uint64_t> parent_link_identity_generation;

  std::uint64_t active_authority_generation = 0;
  RootTag registration_tag{};

  bool remote_content_pending = false;  // a newer remote content revision waits to be applied
  std::optional<SameContentWriterEcho> writer_echo;
  bool writer_echo_form = false;  // the checks were made in their writer-echo form

  std::array<std::uint8_t, 8> journal_id_bytes() const noexcept;

  friend bool operator==(const SameContentProof&, const SameContentProof&) = default;
};

// The proof for the present file with `platform_key`, or nothing when any
// fact is missing. Failures: a failed read is {load, sqlite}; a placement
// that is not a well-formed document, or an identity of the wrong size, is
// {load, invalid_stored_data}; failures of the follow-up proof, the
// pre-storage retry classification and the directory-delete check pass
// through unchanged. Writes nothing.
std::expected<std::optional<SameContentProof>, StoreError> load_same_content_proof(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  const PlatformKey& platform_key);

// The observed state the proof stands on, as an upload commits to it; the
// journal id goes in as its 8 stored bytes.
UploadObservationFacts same_content_observed_facts(const SameContentProof& proof);

// The observed USN and the active authority generation, both positive in any
// proof the query builds; a zero is a programming error and stops.
std::uint64_t same_content_writer_proved(const SameContentProof& proof);
std::uint64_t same_content_writer_authority(const SameContentProof& proof);

}  // namespace velmora::core

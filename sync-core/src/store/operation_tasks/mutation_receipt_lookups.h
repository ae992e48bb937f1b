#pragma once

// Yes-or-no lookups that hold a mutation receipt against the attempt, the
// echo expectation, the local object and the stable snapshot it belongs to,
// and the check that a content follow-up upload matches the namespace change
// it follows. Each answers from one EXISTS and writes nothing; a failing read
// is {load, sqlite}. A receipt names its echo by the lower-case hexadecimal
// text of the echo's client mutation id.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The operation's receipt (its own, or the one of the mutation its echo was
// handed off to) is reconciled at the echoed revision with a request
// fingerprint; its echo, of the active authority generation, was echoed and
// its observation planned to the echo's operation; and this attempt is
// blocked as "reconcile_mutation" under `lease_generation` (none matches
// only an attempt without a lease).
std::expected<bool, StoreError> reconciled_receipt_blocked_attempt(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id,
                                                                   std::int64_t attempt_number,
                                                                   std::optional<std::int64_t> lease_generation);

// What a de-duplicated file update's receipt is checked against.
struct DeduplicatedUploadFacts {
  std::int64_t attempt_number = 0;
  std::int64_t lease_generation = 0;
  std::string_view item_id;
  std::int64_t sequence = 0;
  std::span<const std::uint8_t> client_mutation_id;
  LocalObjectId local_object_id;
  std::string_view expected_parent_item_id;
  std::int64_t expected_revision = 0;
  std::string_view expected_fingerprint;  // lower-case
  std::int64_t expected_size = 0;
};

// The receipt was acknowledged as de-duplicated without a remote item,
// revision or echo revision; its file update echo (this object, sequence,
// item, parent, revision, fingerprint, size and client mutation id) was
// responded to but not yet seen; this attempt succeeded under this lease;
// and the object awaits its remote echo at this sequence.
std::expected<bool, StoreError> deduplicated_upload_receipt_awaits_echo(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id,
                                                                        const DeduplicatedUploadFacts& facts);

// The upload's receipt (no semantic result, remote item or revision; a
// content version) with its succeeded latest attempt, echo and object is in
// one of the settled shapes: acknowledged and awaited, or reconciled at the
// echoed revision with the object clean, awaiting, edited again after the
// echo, or replaced through a terminal lane whose bind obligation completed.
// The object keeps the echoed size or moved on by at most 256 changes on a
// validated link, and the echo's snapshot has the promised size and
// checksum. `ignore_placement` skips comparing the object's placement with
// the echoed one.
std::expected<bool, StoreError> upload_receipt_consistent(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id, bool ignore_placement);

// A reconciled receipt of an unlinked file create (plain or de-duplicated)
// matches its echoed create, and the object awaits its echo or is dirty after
// a succeeded bind of an existing resident file; the object moved on only by
// quiet observations of the same file. None for either key asks about any.
std::expected<bool, StoreError> unlinked_create_receipt_reconciled(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId* local_object_id,
                                                                   const OperationId* operation_id);

// The reconciled receipt of a file update whose source object was replaced:
// the completed bind obligation, the terminal lane with a clean terminal
// absence and deletion facts, and the settled successor with its own
// reconciled update all agree with the echoed item and snapshot.
std::expected<bool, StoreError> replaced_source_receipt_reconciled(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id);

// The same question on a bare connection, for the journal's start-up proof,
// which runs before any store handle exists; a failed read comes back as the
// database's own failure for the caller to word.
sql::Result<bool> replaced_source_receipt_reconciled(sql::Connection& conn, const RootKey& root_key,
                                                     const OperationId& operation_id);

// What a content follow-up upload is checked against.
struct FollowupUploadFacts {
  std::string_view source_event_id;
  LocalObjectId local_object_id;
  std::int64_t sequence = 0;
  std::string_view item_id;
  std::int64_t size = 0;
  std::string_view namespace_operation_id;
  std::span<const std::uint8_t> md5_checksum;
  PlatformKey platform_key;
  std::int64_t identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::optional<std::int64_t> observed_usn;
  std::int64_t modified_100ns = 0;
  std::int64_t base_revision = 0;
  std::int64_t namespace_echo_revision = 0;
  std::string_view mutation_operation_id;
  std::int64_t base_content_version = 0;
  std::string_view base_fingerprint;
  bool observation_settled = false;  // else pending and unplanned
  std::optional<std::string_view> settled_planned_operation_id;
  bool object_replaced = false;  // else present
};

// The upload, made from this one event and carrying a namespace content
// follow-up, has an echoed file update of this object, sequence, item, size
// and MD5 checksum; its watcher content observation, object and stable
// snapshot match the facts; and the namespace echo it follows (a rename or
// move whose plan had this base) was echoed at the given revision, handed off
// to this mutation, whose latest attempt succeeded, and acknowledged.
std::expected<bool, StoreError> followup_upload_matches_namespace_echo(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       const FollowupUploadFacts& facts);

}  // namespace velmora::core

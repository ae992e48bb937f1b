#pragma once

// Yes-or-no questions about the echo expectation of an operation, its
// native acknowledgement and the upload it belongs to. Each answers from one
// statement and writes nothing; a failing read is {load, sqlite}. (Whether
// an acknowledgement was never tried is the native acknowledgement proof's
// own check.)

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A completed namespace undo of the echo expectation under `alias`: the task
// "namespace-undo:<op>" restored the handed-off mutation's object for the
// echo's sequence, item, revision and generation, and committed its
// relocation in a leased retry that succeeded. `alias` must be a fixed SQL
// identifier of the caller's statement.
std::string namespace_undo_completed_condition(std::string_view alias);

// The operation's echo expectation is of the root's active generation.
std::expected<bool, StoreError> echo_in_active_generation_exists(StateStore& store, const RootKey& root_key,
                                                                 std::string_view operation_id);
// The operation expects a rename or move echo.
std::expected<bool, StoreError> namespace_echo_expected(StateStore& store, const RootKey& root_key,
                                                        std::string_view operation_id);
std::expected<bool, StoreError> file_create_echo_expected(StateStore& store, const RootKey& root_key,
                                                          std::string_view operation_id);

// These two read the operation's expectation itself: none is a failure.
std::expected<bool, StoreError> echo_is_file_create(StateStore& store, const RootKey& root_key,
                                                    std::string_view operation_id);
// At `sequence`, expecting a revision below `revision`.
std::expected<bool, StoreError> echo_sequence_matches_with_older_revision(StateStore& store, const RootKey& root_key,
                                                                          std::string_view operation_id,
                                                                          std::int64_t sequence,
                                                                          std::int64_t revision);

// A file update echo of the object before `sequence`.
std::expected<bool, StoreError> earlier_file_update_echo_exists(StateStore& store, const RootKey& root_key,
                                                                const LocalObjectId& local_object_id,
                                                                std::int64_t sequence);
// The operation's file update echo of the active generation still waits on
// its response (pending or already echoed).
std::expected<bool, StoreError> pending_file_update_echo_exists(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id);
// A pending create echo of the object in the active generation comes before
// the earliest of the listed events (a JSON array of event ids).
std::expected<bool, StoreError> earlier_pending_create_echo_exists(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::string_view event_ids_json);

// The operation's file update echo was acknowledged natively at a USN.
std::expected<bool, StoreError> file_update_echo_acknowledged(StateStore& store, const RootKey& root_key,
                                                              std::string_view operation_id);

// The file update echoed at a newer revision than expected while its latest
// attempt, past its whole transfer, waits blocked for reconciliation.
std::expected<bool, StoreError> echoed_update_awaits_reconcile(StateStore& store, const RootKey& root_key,
                                                               std::string_view operation_id);

// The upload's echo is untouched, its object still dirty at the echo's
// sequence, and this running attempt has no receipt or transfer progress.
std::expected<bool, StoreError> running_upload_echo_untouched(StateStore& store, const RootKey& root_key,
                                                              std::string_view operation_id,
                                                              std::int64_t attempt_number);


// The operation's file update echo with exactly these facts came back and
// was answered, at a revision above 0.
struct FileUpdateEchoFacts {
  LocalObjectId local_object_id{};
  std::int64_t sequence = 0;
  std::string_view expected_item_id;
  std::int64_t expected_revision = 0;
  std::int64_t expected_size = 0;
  std::string_view expected_fingerprint;  // lower-case hex
  std::span<const std::uint8_t> client_mutation_id;
};
std::expected<bool, StoreError> file_update_echo_confirmed(StateStore& store, const RootKey& root_key,
                                                           std::string_view operation_id,
                                                           const FileUpdateEchoFacts& facts);

// A content snapshot of one object at one sequence, as the caller saw it.
struct SnapshotFacts {
  LocalObjectId local_object_id{};
  std::int64_t sequence = 0;
  PlatformKey platform_key{};
  std::int64_t platform_identity_generation = 0;
  std::int64_t size = 0;
  std::span<const std::uint8_t> checksum;
  std::int64_t creation_evidence = 0;
  std::int64_t modified_100ns = 0;
  std::optional<std::int64_t> observed_usn;  // none matches only a snapshot without one
};
// The snapshot (identity, size and checksum only) was superseded and
// belongs to the operation's echo in this generation.
std::expected<bool, StoreError> superseded_snapshot_of_echo_exists(StateStore& store, const RootKey& root_key,
                                                                   const SnapshotFacts& snapshot,
                                                                   std::string_view operation_id,
                                                                   std::int64_t authority_generation);
// A stable snapshot with exactly these facts and the object's journal id.
std::expected<bool, StoreError> stable_snapshot_matches(StateStore& store, const RootKey& root_key,
                                                        const SnapshotFacts& snapshot);
// An MD5 snapshot with exactly these facts and its observation's journal
// id, whose echo of this operation expects `expected_fingerprint`.
std::expected<bool, StoreError> md5_snapshot_matches_echo(StateStore& store, const RootKey& root_key,
                                                          const SnapshotFacts& snapshot, std::string_view operation_id,
                                                          std::string_view expected_fingerprint);


// The operation's file create echo of the active generation came back and
// was answered; the created item matches it; the object, awaiting that echo,
// is linked to the item by a planned link; its planned observation is one of
// the operation's sources; the MD5 snapshot matches; and the latest transfer
// attempt is a leased retry that succeeded.
struct FileCreateEchoFacts {
  LocalObjectId local_object_id{};
  std::int64_t sequence = 0;
  std::string_view expected_parent_item_id;
  std::span<const std::uint8_t> snapshot_checksum;
  std::int64_t size = 0;
  std::span<const std::uint8_t> client_mutation_id;
  PlatformKey platform_key{};
  std::int64_t platform_identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::int64_t modified_100ns = 0;
  std::optional<std::int64_t> observed_usn;
  std::string_view expected_fingerprint;  // lower-case hex
};
std::expected<bool, StoreError> echoed_file_create_awaiting_link(StateStore& store, const RootKey& root_key,
                                                                 std::string_view operation_id,
                                                                 const FileCreateEchoFacts& facts);

// The object of the operation's echo has a rename or move echo of the item
// that came back at `revision` and was acknowledged at the link's validated
// USN; the object, dirty, and the item's state and tree row agree with its
// base content under `parent_item_id`; no later rename or move of the object
// waits on its acknowledgement.
std::expected<bool, StoreError> namespace_echo_settled_for_item(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id,
                                                                std::string_view item_id, std::int64_t revision,
                                                                std::int64_t base_content_version,
                                                                std::string_view parent_item_id);

// A running upload whose file update echo is untouched while its object
// moved on through an unbroken run of content changes of the same identity,
// planned from the plan the upload depends on; no receipt, no transfer.
struct OvertakenUpload {
  std::string_view operation_id;
  LocalObjectId local_object_id{};
  std::int64_t echo_sequence = 0;
  std::int64_t attempt_number = 0;
  std::int64_t lease_generation = 0;
  std::int64_t current_sequence = 0;
  PlatformKey platform_key{};
  std::int64_t platform_identity_generation = 0;
};
std::expected<bool, StoreError> running_upload_overtaken_by_content_changes(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const OvertakenUpload& upload);

// An older, unechoed expectation of the object from another operation that
// is not listed (a JSON array of operation ids), was not undone, and was not
// superseded by `replacing_operation_id` with its hand-off target cancelled
// untouched.
std::expected<bool, StoreError> older_unsettled_echo_exists(StateStore& store, const RootKey& root_key,
                                                            const LocalObjectId& local_object_id,
                                                            std::string_view replacing_operation_id,
                                                            std::int64_t sequence,
                                                            std::string_view ignored_operation_ids_json);

// What a settled acknowledgement must find on the object and its link.
struct AcknowledgementFacts {
  std::string_view item_id;
  LocalObjectId local_object_id{};
  std::int64_t authority_generation = 0;  // must be the active one
  PlatformKey platform_key{};
  std::string_view placement;
  std::int64_t observed_usn = 0;
  LinkToken link_token{};
  std::int64_t identity_generation = 0;
  std::int64_t last_validated_usn = 0;
};
// The operation's acknowledgement is pending while its echo (a rename or
// move, or a same-size file update) came back, answered or proven, and the
// clean object, its link and the item's state agree with these facts.
std::expected<bool, StoreError> acknowledgement_ready_to_settle(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id,
                                                                const AcknowledgementFacts& facts);

}  // namespace velmora::core

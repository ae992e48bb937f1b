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
#include <string_view>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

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

}  // namespace velmora::core

#pragma once

// The two questions the upload pipeline asks before it trusts a snapshot it
// took of a local file: is the file's first upload still exactly the queued
// one it was planned as, and does an observation still describe the upload's
// source file. Each is one statement; both only read, inside the caller's
// transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace upload_source_sql {
// The stable content snapshot (alias snapshot) records the local object
// (alias object) exactly as it is now.
// The replaced file (alias predecessor) is the same save of the same base as
// the object: same item, scope, place and base.
inline constexpr sql::ConstText predecessor_same_save =
    " AND predecessor.linked_item_id=object.linked_item_id AND predecessor.linked_scope_id=object.linked_scope_id"
    " AND predecessor.current_placement=object.current_placement"
    " AND predecessor.base_remote_revision=object.base_remote_revision"
    " AND predecessor.base_content_version=object.base_content_version"
    " AND predecessor.base_content_size=object.base_content_size"
    " AND predecessor.base_fingerprint=object.base_fingerprint";
// The latest attempt (alias attempt) of the upload task (alias upload).
inline constexpr sql::ConstText upload_latest_attempt_join =
    " JOIN operation_attempts AS attempt ON attempt.root_key=upload.root_key"
    " AND attempt.operation_id=upload.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=upload.root_key AND latest.operation_id=upload.operation_id)";
inline constexpr sql::ConstText snapshot_records_object =
    " AND snapshot.size=object.current_size AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.creation_evidence=object.creation_evidence"
    " AND snapshot.modified_100ns=object.current_modified_100ns AND snapshot.observed_usn IS object.observed_usn"
    " AND snapshot.journal_id IS object.journal_id";
// ?1 root, ?2 object, ?3 platform key, ?4 identity generation, ?5 change
// sequence, ?6 creation evidence, ?7 modification time, ?8 size, ?9 the
// parent folder's platform key, ?10 its creation evidence (0 for the sync
// root folder), ?11 USN, ?12 journal id, ?13-?15 the stable parent's key
// (hex), creation time and kind.
extern const std::string_view unstarted_unlinked_create_upload;
// ?1 root, ?2 object, ?3 change sequence, ?4 last event, ?5 platform key,
// ?6 identity generation, ?7 creation evidence, ?8 size, ?9 modification
// time, ?10 journal id, ?11 USN, ?12-?14 the stable parent, ?15 a linked
// update is allowed, ?16 the root whose active authority is read, ?17 the
// link identity is taken as it stands.
extern const std::string_view upload_source_observation;
}  // namespace upload_source_sql

// The file as the upload pipeline holds it. Journal id and USN may be
// absent; absent matches only absent.
struct UploadSourceFile {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  std::int64_t platform_identity_generation = 0;
  std::int64_t local_change_sequence = 0;
  std::int64_t creation_evidence = 0;
  std::int64_t modified_100ns = 0;
  std::int64_t size = 0;
  std::optional<std::span<const std::uint8_t>> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::string_view stable_parent_key_hex;  // lower-case, as placements store it
  std::int64_t stable_parent_creation_100ns = 0;
  std::string_view stable_parent_kind;  // "root_anchor" or "platform_directory"
};

// The folder the new file is created under, by the identity its local
// object carries; the sync root folder is named with creation evidence 0.
struct UploadParentFolder {
  PlatformKey platform_key;
  std::int64_t creation_evidence = 0;
};

struct UnstartedUnlinkedCreateUpload {
  std::string payload;  // the upload task's stored payload
  std::string parent_item_id;
  sql::Bytes client_mutation_id;
};

// The queued first upload of the unlinked file: its observation at the
// file's sequence planned by the upload, its stable MD5 snapshot and its
// pending create echo all describe the file exactly, the echo promises the
// upload's checksum under the active authority, the latest attempt has not
// started (or waits to retry after an interruption, or after a retryable
// or offline failure that was already retried), and the parent still
// certifies: the owner scope's root at "/" over the sync root folder, or a
// clean, linked, validated folder. Absent is none; a failing read is
// {load, sqlite}. Writes nothing.
std::expected<std::optional<UnstartedUnlinkedCreateUpload>, StoreError> find_unstarted_unlinked_create_upload(
    StateStore& store, const RootKey& root_key, const UploadSourceFile& file, const UploadParentFolder& parent);

struct UploadSourceObservationQuery {
  UploadSourceFile file;
  std::string_view last_event_id;
  // A linked file's content update may be certified, not only a new file.
  bool linked_update_allowed = false;
  // Take the link's identity as it stands: no continuity proof of the
  // link's platform identity or generation is asked.
  bool link_identity_relaxed = false;
};

struct UploadSourceCertification {
  std::optional<std::int64_t> active_authority_generation;  // none without an authority row
  bool certified = false;
};

// Whether the observation (the last event at the file's sequence) still
// describes the upload's source: a dirty file exactly as observed, the
// observation unplanned or planned by a linked update plan of its item, and
// nothing newer. A new file must be unnamed by any platform link; a linked
// file (only when allowed) needs a present, validated link whose identity is
// the file's or that of a replaced file it took over (directly, or through a
// superseded bind within 16 lanes), a clean runtime state that applied the
// live tree file, and no open bind obligation. Always answers; a failing
// read is {load, sqlite}. Writes nothing.
std::expected<UploadSourceCertification, StoreError> certify_upload_source_observation(
    StateStore& store, const RootKey& root_key, const UploadSourceObservationQuery& query);

}  // namespace velmora::core

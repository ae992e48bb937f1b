#include "store/roots/blocked_unlinked_create_check.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "model/item_state/platform_key_hex.h"
#include "model/operation/echo_placement_text.h"
#include "model/operation/upload_digests.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/item_runtime/reservation_parent.h"
#include "store/roots/echo_proof_reads.h"

namespace velmora::core {
namespace {

// ?3 the request's authority generation, or NULL when there is none to hold
// the root to.
constexpr std::string_view unlinked_dirty_file_object_sql =
    "SELECT object.platform_key,object.platform_identity_generation,object.local_change_sequence,"
    "object.creation_evidence,object.current_size,object.current_modified_100ns,object.journal_id,"
    "object.observed_usn,object.current_placement,"
    "COALESCE(active.active_authority_generation,(SELECT MAX(g.authority_generation) "
    "FROM root_authority_generations g WHERE g.root_key=object.root_key)) "
    "FROM local_objects AS object JOIN root_authority_state AS active USING(root_key) "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.kind='file' "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.linked_item_id IS NULL "
    "AND object.linked_scope_id IS NULL AND object.base_remote_revision IS NULL "
    "AND object.base_content_version IS NULL AND object.base_content_size IS NULL "
    "AND object.base_fingerprint IS NULL AND object.observed_usn>0 AND length(object.journal_id)=8 "
    "AND (?3 IS NULL OR active.active_authority_generation=?3)";

struct UnlinkedObject {
  sql::Bytes platform_key;
  std::uint64_t platform_identity_generation = 0;
  std::uint64_t local_change_sequence = 0;
  std::uint64_t creation_evidence = 0;
  std::uint64_t current_size = 0;
  std::uint64_t current_modified_100ns = 0;
  sql::Bytes journal_id;
  std::uint64_t observed_usn = 0;
  std::string current_placement;
  std::uint64_t authority_generation = 0;
};

sql::Result<UnlinkedObject> read_unlinked_object(const sql::Row& row) {
  UnlinkedObject r;
  return sql::RowColumns(row)(r.platform_key)(r.platform_identity_generation)(r.local_change_sequence)(
             r.creation_evidence)(r.current_size)(r.current_modified_100ns)(r.journal_id)(r.observed_usn)(
             r.current_placement)(r.authority_generation)
      .finish(std::move(r));
}

// One observed version of the file: the object's own, or the snapshot's.
struct ObservedVersion {
  std::uint64_t sequence = 0;
  std::uint64_t observed_usn = 0;
  std::uint64_t modified_100ns = 0;
  std::uint64_t size = 0;
};

// The object's identity and stable parent, checked once.
struct ObjectFacts {
  PlatformKey platform_key;
  UsnJournalPosition position;
  PlatformKey parent_key;
  std::uint64_t parent_creation_100ns = 0;
  StableParentKind parent_kind = StableParentKind::root_anchor;
};

std::optional<ObjectFacts> checked_facts(const UnlinkedObject& o) {
  auto key = PlatformKey::from_bytes(o.platform_key);
  auto placement = parse_checked_echo_placement(o.current_placement);
  if (!key || o.journal_id.size() != 8 || !placement) return std::nullopt;
  auto parent_key = parse_platform_key_hex(placement->parent_platform_key);
  if (!parent_key) return std::nullopt;
  ObjectFacts f{*key, {}, *parent_key, placement->parent_creation_100ns, StableParentKind::root_anchor};
  if (placement->parent_kind == "platform_directory") {
    f.parent_kind = StableParentKind::platform_directory;
  } else if (placement->parent_kind != "root_anchor") {
    return std::nullopt;
  }
  std::copy(o.journal_id.begin(), o.journal_id.end(), f.position.journal_id.begin());
  return f;
}

UploadSnapshotProvenance provenance_of(const LocalObjectId& id, const UnlinkedObject& o, const ObjectFacts& f,
                                       const ObservedVersion& v) {
  UploadObservationFacts facts;
  facts.platform_key = f.platform_key;
  facts.platform_identity_generation = o.platform_identity_generation;
  facts.sequence = v.sequence;
  facts.creation_evidence = o.creation_evidence;
  facts.modified_100ns = v.modified_100ns;
  facts.size = v.size;
  facts.usn_position = UsnJournalPosition{f.position.journal_id, v.observed_usn};
  facts.stable_parent_platform_key = f.parent_key;
  facts.stable_parent_creation_100ns = f.parent_creation_100ns;
  facts.stable_parent_kind = f.parent_kind;
  return upload_snapshot_provenance_digest(id, facts).provenance();
}

std::unexpected<StoreError> broken(std::string detail) {
  return std::unexpected(invalid_stored_data_at_load(std::move(detail)));
}

// The blocked upload's payload still sends exactly the snapshot, under the
// reserved parent and with the echo's mutation id.
bool payload_matches(const UploadContentPayloadV1& p, const BlockedUnlinkedCreateUpload& blocked,
                     const ReservationParent& parent, const UploadSnapshotProvenance& snapshot_provenance,
                     const UnlinkedObject& o) {
  return p.unlinked_file_create && p.expected_item_id.empty() &&
         p.expected_parent_item_id == parent.parent_item_id && p.expected_revision == 0 &&
         blocked.client_mutation_id.size() == p.client_mutation_id.size() &&
         std::equal(p.client_mutation_id.begin(), p.client_mutation_id.end(), blocked.client_mutation_id.begin()) &&
         p.snapshot_provenance == snapshot_provenance && p.snapshot_size == blocked.snapshot_size &&
         blocked.snapshot_checksum.size() == p.snapshot_md5.size() &&
         std::equal(p.snapshot_md5.begin(), p.snapshot_md5.end(), blocked.snapshot_checksum.begin()) &&
         p.creation_evidence == o.creation_evidence && p.modified_100ns == blocked.snapshot_modified_100ns &&
         p.observed_usn == blocked.snapshot_observed_usn;
}

}  // namespace

std::expected<bool, StoreError> blocked_unlinked_create_upload_matches(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const UnlinkedCreateUploadRequest* request) {
  std::optional<std::int64_t> held_generation;
  if (request && request->authority_generation) {
    // A generation past the largest stored integer matches no root.
    if (!sql::fits_integer(*request->authority_generation)) return false;
    held_generation = static_cast<std::int64_t>(*request->authority_generation);
  }
  auto row = sql::optional_row(store.connection().query_single_row(
      unlinked_dirty_file_object_sql, {root_key.view(), local_object_id.bytes(), held_generation},
      &read_unlinked_object));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row) return false;
  const UnlinkedObject& object = **row;
  const auto facts = checked_facts(object);
  if (!facts) return broken("unlinked object identity or placement");

  auto parent = resolve_reservation_parent(store, root_key, object.current_placement, std::nullopt, std::nullopt,
                                           ParentAdmission::with_sync_root_folder);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent) return broken("unlinked object reservation parent");

  const bool counted = object.platform_identity_generation != 0 && object.local_change_sequence != 0;
  if (request) {
    if (!request->authority_generation || *request->authority_generation != object.authority_generation ||
        request->snapshot_size != object.current_size) {
      return false;
    }
    if (!counted) return broken("unlinked object generation or sequence");
    const ObservedVersion now{object.local_change_sequence, object.observed_usn, object.current_modified_100ns,
                              object.current_size};
    if (!(provenance_of(local_object_id, object, *facts, now) == request->provenance)) return false;
  }

  const ReservationParent& slot = **parent;
  auto blocked = find_blocked_unlinked_create_upload(
      store, root_key, local_object_id,
      BlockedCreateSlot{slot.scope_id, slot.parent_item_id, slot.collision_key, slot.component});
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  if (!*blocked) return false;

  auto payload = read_payload_envelope_json((*blocked)->upload_payload, PayloadEnvelopeName::stored_payload_envelope);
  if (!payload) return broken("blocked upload payload");
  const auto* upload = std::get_if<UploadContentPayloadV1>(&*payload);
  if (!upload) return false;
  if (object.platform_identity_generation == 0 || (*blocked)->snapshot_sequence == 0) {
    return broken("blocked upload generation or sequence");
  }
  const ObservedVersion snapshot{(*blocked)->snapshot_sequence, (*blocked)->snapshot_observed_usn,
                                 (*blocked)->snapshot_modified_100ns, (*blocked)->snapshot_size};
  return payload_matches(*upload, **blocked, slot, provenance_of(local_object_id, object, *facts, snapshot), object);
}

}  // namespace velmora::core

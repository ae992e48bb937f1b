#include "store/local_objects/local_object_reads.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

sql::RowColumns& base_columns(sql::RowColumns& c, LocalObjectBaseColumns& b) {
  return c(b.base_remote_revision)(b.base_content_size)(b.base_fingerprint)(b.base_content_version);
}

}  // namespace

sql::Result<std::optional<std::uint64_t>> read_optional_unsigned_base_content_version(const sql::Row& row) {
  return row.opt_u64(0);
}

sql::Result<JournalFence> read_journal_fence(const sql::Row& row) {
  JournalFence r;
  return sql::RowColumns(row)(r.journal_id)(r.observed_usn).finish(std::move(r));
}

sql::Result<LocalObjectAdmissionFacts> read_local_object_admission_facts(const sql::Row& row) {
  LocalObjectAdmissionFacts r;
  sql::RowColumns c(row);
  c(r.linked_item_id)(r.kind)(r.platform_identity_generation)(r.current_placement)(r.base_remote_revision);
  c(r.base_content_version)(r.base_fingerprint)(r.lifecycle)(r.dirty_state)(r.current_size)(r.base_content_size);
  return c.finish(std::move(r));
}

sql::Result<LocalObjectBaseAndScope> read_local_object_base_and_scope(const sql::Row& row) {
  LocalObjectBaseAndScope r;
  sql::RowColumns c(row);
  c(r.base_remote_revision)(r.base_content_size)(r.base_content_version)(r.base_fingerprint)(r.linked_scope_id);
  return c.finish(std::move(r));
}

sql::Result<LocalObjectBaseColumns> read_local_object_base(const sql::Row& row) {
  LocalObjectBaseColumns r;
  sql::RowColumns c(row);
  base_columns(c, r);
  return c.finish(std::move(r));
}

sql::Result<UnreplacedObjectByIdentity> read_unreplaced_object_by_identity(const sql::Row& row) {
  UnreplacedObjectByIdentity r;
  sql::RowColumns c(row);
  c(r.local_object_id)(r.local_change_sequence)(r.lifecycle)(r.dirty_state)(r.journal_id)(r.observed_usn);
  c(r.platform_identity_generation);
  return c.finish(std::move(r));
}

sql::Result<LocalObjectSummary> read_local_object_summary(const sql::Row& row) {
  LocalObjectSummary r;
  sql::RowColumns c(row);
  c(r.platform_key)(r.platform_identity_generation)(r.current_placement)(r.current_size)(r.local_change_sequence);
  c(r.kind)(r.lifecycle)(r.dirty_state)(r.linked_item_id);
  return c.finish(std::move(r));
}

sql::Result<LocalObjectPresenceProbe> read_local_object_presence_probe(const sql::Row& row) {
  LocalObjectPresenceProbe r;
  return sql::RowColumns(row)(r.platform_key)(r.local_change_sequence)(r.missing).finish(std::move(r));
}

sql::Result<LocalObjectIdentityAndBase> read_local_object_identity_and_base(const sql::Row& row) {
  LocalObjectIdentityAndBase r;
  sql::RowColumns c(row);
  c(r.platform_key)(r.platform_identity_generation)(r.creation_evidence)(r.journal_id)(r.observed_usn)(r.kind);
  c(r.lifecycle)(r.dirty_state)(r.linked_item_id)(r.linked_scope_id);
  base_columns(c, r.base);
  return c.finish(std::move(r));
}

sql::Result<LocalObjectIdentityEvidence> read_local_object_identity_evidence(const sql::Row& row) {
  LocalObjectIdentityEvidence r;
  return sql::RowColumns(row)(r.platform_key)(r.creation_evidence).finish(std::move(r));
}

sql::Result<LocalObjectIdentityEvidence> read_local_object_identity_evidence_and_dirty_state(const sql::Row& row) {
  LocalObjectIdentityEvidence r;
  std::string dirty_state;
  auto read = sql::RowColumns(row)(r.platform_key)(r.creation_evidence)(dirty_state).finish(std::move(r));
  if (read) read->dirty_state = std::move(dirty_state);
  return read;
}

sql::Result<LocalObjectLifecyclePlacementKind> read_local_object_lifecycle_placement_kind(const sql::Row& row) {
  LocalObjectLifecyclePlacementKind r;
  return sql::RowColumns(row)(r.lifecycle)(r.current_placement)(r.kind).finish(std::move(r));
}

sql::Result<LocalObjectCurrentFacts> read_local_object_current_facts(const sql::Row& row) {
  LocalObjectCurrentFacts r;
  return sql::RowColumns(row)(r.current_placement)(r.current_size)(r.current_modified_100ns)(r.linked_item_id)
      .finish(std::move(r));
}

sql::Result<LocalObjectStateForMutation> read_local_object_state_for_mutation(const sql::Row& row) {
  LocalObjectStateForMutation r;
  sql::RowColumns c(row);
  c(r.platform_identity_generation)(r.current_placement)(r.current_size)(r.local_change_sequence)(r.linked_item_id);
  c(r.lifecycle)(r.dirty_state)(r.last_event_id)(r.kind);
  return c.finish(std::move(r));
}

}  // namespace velmora::core

#include "store/operation_store/journal_upload_source.h"

#include "store/local_conflict_store/open_conflict_lineage.h"
#include "store/operation_store/journal_error.h"
#include "store/db/sql.h"
#include "store/operation_tasks/upload_source_lookups.h"
#include "store/operation_tasks/upload_source_plan.h"
#include "store/reservations/upload_lineage_checks.h"

namespace velmora::core {
namespace {

bool numbers_fit(const UploadContentPayloadV1& u) {
  const auto& p = u.snapshot_provenance;
  bool fit = sql::fits_integer(p.sequence) && sql::fits_integer(p.platform_identity_generation) &&
             sql::fits_integer(u.snapshot_size) && sql::fits_integer(u.modified_100ns) &&
             sql::fits_integer(u.creation_evidence) && sql::fits_integer(u.expected_revision) &&
             (!u.observed_usn || sql::fits_integer(*u.observed_usn));
  if (const auto& f = u.namespace_content_followup) {
    fit = fit && sql::fits_integer(f->echoed_revision) && sql::fits_integer(f->base_revision) &&
          sql::fits_integer(f->base_content_version) && sql::fits_integer(f->base_size);
  }
  return fit;
}

// An update of a linked file. A newer save runs only while the newest upload
// it supersedes in the object's lineage is exactly the one it names; then the
// observation may be planned to a plan whose other uploads are those older
// saves. The object's current upload still counts on a snapshot a later
// save superseded. Either lookup failing is stored data the journal cannot
// vouch for.
std::expected<bool, StoreError> linked_update_source_current(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id,
                                                             const UploadContentPayloadV1& u) {
  const auto& p = u.snapshot_provenance;
  const bool newer_save = u.newer_save_predecessor.has_value();
  if (newer_save) {
    auto newest = find_newer_save_predecessor_upload(store, root_key, p.local_object_id, operation_id,
                                                     static_cast<std::int64_t>(p.sequence));
    if (!newest) return journal_broken("newer-save lineage: " + newest.error().describe());
    if (*newest != u.newer_save_predecessor) return false;
  }
  auto current = is_current_upload_of_dirty_object(store.connection(), root_key, operation_id);
  if (!current) return journal_broken("current upload of the object: " + current.error().describe());
  const LinkedUploadSourceAllowance allow{.superseded_snapshot = *current, .covered_predecessors = newer_save};
  return linked_upload_source_current(store, root_key, operation_id, u, allow);
}

}  // namespace

std::expected<bool, StoreError> upload_source_still_current(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id,
                                                            const UploadContentPayloadV1& u) {
  const auto& p = u.snapshot_provenance;
  auto conflicted = lineage_has_open_local_conflict(store, root_key.view(), p.local_object_id.view());
  if (!conflicted) return journal_refusal(journal_sqlite, "read: " + conflicted.error().describe());
  if (*conflicted) return false;
  if (!numbers_fit(u)) return journal_refusal(journal_invalid_operation, "upload number out of range");

  auto found = u.namespace_content_followup
                   ? linked_upload_after_namespace_handoff_current(store, root_key, operation_id, u,
                                                                   *u.namespace_content_followup)
               : u.unlinked_file_create ? unlinked_upload_source_current(store, root_key, operation_id, u)
                                        : linked_update_source_current(store, root_key, operation_id, u);
  // The lookup's own {load, sqlite} failure keeps the database's code, so a
  // lost lock still reaches the callers that retry it.
  if (!found) return std::unexpected(std::move(found.error()));
  return *found;
}

}  // namespace velmora::core

#include "store/operation_store/journal_upload_source.h"

#include "store/local_conflict_store/open_conflict_lineage.h"
#include "store/operation_store/journal_error.h"
#include "store/db/sql.h"
#include "store/operation_tasks/upload_source_lookups.h"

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

}  // namespace

std::expected<bool, StoreError> upload_source_still_current(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id,
                                                            const UploadContentPayloadV1& u) {
  const auto& p = u.snapshot_provenance;
  auto conflicted = lineage_has_open_local_conflict(store, root_key.view(), p.local_object_id.view());
  if (!conflicted) return journal_refusal(journal_sqlite, "read: " + conflicted.error().describe());
  if (*conflicted) return false;
  if (!numbers_fit(u)) return journal_refusal(journal_invalid_operation, "upload number out of range");

  if (!u.namespace_content_followup && !u.unlinked_file_create && u.newer_save_predecessor) {
    // Stand-in: the newest upload this one supersedes in the object's
    // lineage cannot be looked up yet, so a newer save is not proven current.
    return false;
  }
  // Stand-in: whether this is the current upload of the object's dirty
  // change cannot be asked yet, so a superseded snapshot never counts.
  const LinkedUploadSourceAllowance allow{.superseded_snapshot = false, .covered_predecessors = false};
  auto found = u.namespace_content_followup
                   ? linked_upload_after_namespace_handoff_current(store, root_key, operation_id, u,
                                                                   *u.namespace_content_followup)
               : u.unlinked_file_create ? unlinked_upload_source_current(store, root_key, operation_id, u)
                                        : linked_upload_source_current(store, root_key, operation_id, u, allow);
  // The lookup's own {load, sqlite} failure keeps the database's code, so a
  // lost lock still reaches the callers that retry it.
  if (!found) return std::unexpected(std::move(found.error()));
  return *found;
}

}  // namespace velmora::core

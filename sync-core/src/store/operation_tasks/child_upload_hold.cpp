#include "store/operation_tasks/child_upload_hold.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "model/json/codec.h"
#include "store/observed_delete_store/local_file_deletion_proof.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/operation_tasks/local_object_lookups.h"
#include "store/remote_tree/settled_file_update_echo.h"

namespace velmora::core {

namespace {

constexpr std::int64_t listed_uploads = 513;

// A follow-up upload that has not started still belongs to the namespace
// change it follows, not to the folder's children.
constexpr std::string_view listed_uploads_sql =
    "SELECT task.payload FROM operation_tasks AS task WHERE task.root_key=?1 AND task.intent='upload_content' "
    "AND (json_type(task.payload,'$.payload.UploadContent.namespace_content_followup') IS NULL "
    "OR NOT EXISTS(SELECT 1 FROM operation_attempts AS first WHERE first.root_key=task.root_key "
    "AND first.operation_id=task.operation_id AND first.attempt_number=0 AND first.lease_generation IS NULL "
    "AND first.started_unix_ms IS NULL AND first.retry_count=0 AND first.checkpoint_revision=0) "
    "OR EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=task.root_key "
    "AND later.operation_id=task.operation_id AND later.attempt_number>0) "
    "OR EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=task.root_key "
    "AND receipt.operation_id=task.operation_id) "
    "OR EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=task.root_key "
    "AND checkpoint.operation_id=task.operation_id)) "
    "ORDER BY task.created_order LIMIT ?2";

constexpr std::uint64_t signed_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The upload is done with when its object's deletion is proven through the
// settled update echo of that same object and sequence.
std::expected<bool, StoreError> finished_by_deletion(StateStore& store, const RootKey& root_key,
                                                     const UploadSnapshotProvenance& provenance) {
  auto deletion = find_deletion_echo_operation(store, root_key, provenance.local_object_id);
  if (!deletion) return std::unexpected(std::move(deletion.error()));
  if (!*deletion) return false;
  auto operation = OperationId::from(**deletion);
  if (!operation) return false;
  auto settled = load_settled_file_update_echo(store, root_key, *operation, {});
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (!*settled) return false;
  const EchoReceiptFacts& facts = **settled;
  const auto object = provenance.local_object_id.view();
  if (!std::equal(facts.local_object_id.begin(), facts.local_object_id.end(), object.begin(), object.end()) ||
      facts.sequence != static_cast<std::int64_t>(provenance.sequence)) {
    return false;
  }
  return prove_local_file_deletion(store, root_key, facts);
}

}  // namespace

std::expected<bool, StoreCheckFailure> folder_has_pending_child_upload(StateStore& store, const RootKey& root_key,
                                                                       const PlatformKey& folder_platform_key) {
  auto payloads = store.connection().query_rows(
      listed_uploads_sql, {root_key.view(), listed_uploads}, [](const sql::Row& row) { return row.text(0); },
      sql::Caching::uncached);
  if (!payloads) return std::unexpected(StoreCheckFailure::store_failure);
  if (static_cast<std::int64_t>(payloads->size()) >= listed_uploads) return true;
  for (const std::string& text : *payloads) {
    auto envelope = json::read<StoredOperationPayloadEnvelope>(text);
    if (!envelope) return true;
    const auto* upload = std::get_if<UploadContentPayloadV1>(&envelope->payload);
    if (upload == nullptr) return true;
    const UploadSnapshotProvenance& provenance = upload->snapshot_provenance;
    if (provenance.platform_identity_generation > signed_max || provenance.sequence > signed_max) {
      return std::unexpected(StoreCheckFailure::refused);
    }
    auto finished = finished_by_deletion(store, root_key, provenance);
    if (!finished) return std::unexpected(StoreCheckFailure::store_failure);
    if (*finished) continue;
    auto under = object_under_stable_parent(store, root_key, provenance.local_object_id, provenance.platform_key,
                                            static_cast<std::int64_t>(provenance.platform_identity_generation),
                                            static_cast<std::int64_t>(provenance.sequence), folder_platform_key);
    if (!under) return std::unexpected(StoreCheckFailure::store_failure);
    if (*under) return true;
  }
  return false;
}

}  // namespace velmora::core

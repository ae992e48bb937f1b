#include "store/echo/dirty_scan_explanation.h"

#include <cstdint>
#include <utility>

#include "model/invariant.h"
#include "store/observed_delete_store/sealed_ancestor_delete.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/echo/same_content_proof.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 platform key: the present object whose own current change is a
// content update echoed as the item's current revision with exactly the
// object's size and the tree's hash, sent whole by its own upload.
constexpr std::string_view own_echo_sql =
    "SELECT object.local_object_id FROM local_objects AS object"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key"
    " AND echo.local_object_id=object.local_object_id AND echo.sequence=object.local_change_sequence"
    " JOIN sync_tree_items AS tree ON tree.root_key=echo.root_key AND tree.item_id=echo.expected_item_id"
    " JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.lifecycle='present'"
    " AND echo.expected_mutation_kind='file_update' AND echo.echo_state='echoed'"
    " AND echo.authoritative_echo_revision=tree.revision AND echo.expected_placement=object.current_placement"
    " AND echo.authority_generation=authority.active_authority_generation"
    " AND tree.size=object.current_size AND tree.size=echo.expected_size"
    " AND lower(tree.content_hash)=lower(echo.expected_fingerprint)"
    " AND COALESCE(json_extract(upload.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0"
    " AND json_type(upload.payload,'$.payload.UploadContent.namespace_content_followup') IS NULL"
    " AND ((json_type(upload.payload,'$.payload.UploadContent.upload_mode_policy') IS NULL"
    " AND tree.size<33554432)"
    " OR (json_extract(upload.payload,'$.payload.UploadContent.upload_mode_policy')='above_500_mib'"
    " AND tree.size<=524288000))"
    " ORDER BY echo.operation_id LIMIT 1";

std::expected<std::optional<DirtyScanExplanation>, StoreError> explained_by_proof(
    const SameContentProof& proof, const UploadObservationFacts& matched) {
  invariant(proof.platform_identity_generation != 0 && proof.local_change_sequence != 0,
            "validated sequence and generation");
  auto provenance = upload_snapshot_provenance_digest(proof.local_object_id, same_content_observed_facts(proof));
  if (!(provenance.facts() == matched)) return std::nullopt;
  const bool followup = proof.writer_echo && proof.writer_echo->followup_proof.has_value();
  return DirtyScanExplanation{std::move(provenance), proof.remote_content_pending || followup};
}

std::expected<std::optional<DirtyScanExplanation>, StoreError> explained_by_own_echo(
    StateStore& store, const RootKey& root_key, const ScannedFileFacts& observation,
    const UploadObservationFacts& matched) {
  auto object = sql::optional_row(store.connection().query_single_row(
      own_echo_sql, {root_key.view(), sql::blob(observation.platform_key.bytes())},
      [](const sql::Row& row) { return row.blob(0); }, sql::Caching::uncached));
  if (!object) return std::unexpected(store_db_failure(StoreOperation::load, object.error()));
  if (!*object) return std::nullopt;
  auto id = LocalObjectId::from_bytes(**object);
  if (!id) return std::unexpected(invalid_stored_data_at_load("own echo local object id"));
  auto under_delete = is_under_sealed_directory_delete(store, root_key, *id, "");
  if (!under_delete) return std::unexpected(std::move(under_delete.error()));
  if (*under_delete) return std::nullopt;
  return DirtyScanExplanation{upload_snapshot_provenance_digest(*id, matched), false};
}

}  // namespace

std::expected<std::optional<DirtyScanExplanation>, StoreError> explain_dirty_scan_observation(
    StateStore& store, const RootKey& root_key, const ScannedFileFacts& observation) {
  auto proof = load_same_content_proof(store, root_key, observation.platform_key);
  if (!proof) return std::unexpected(std::move(proof.error()));
  auto matched = match_dirty_file_observation(store, root_key, observation);
  if (!matched) return std::unexpected(std::move(matched.error()));
  if (!*matched) return std::nullopt;
  if (*proof) return explained_by_proof(**proof, **matched);
  return explained_by_own_echo(store, root_key, observation, **matched);
}

}  // namespace velmora::core

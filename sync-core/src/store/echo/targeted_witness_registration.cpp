#include "store/echo/targeted_witness_registration.h"

#include <string>
#include <utility>
#include <vector>

#include "model/item_state/placement.h"
#include "model/operation/echo_placement_text.h"
#include "store/operation_store/activity_store/witness_candidate_checks.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/reservations/witnessed_remote_file.h"

namespace velmora::core {

namespace {

// Live files named ?2 whose parent is the folder a witness of collision key
// ?3 stands in: the "/" scope's root for the active root directory's anchor,
// or the present linked folder of that key and creation time. ?1 root.
constexpr std::string_view tree_name_candidates_sql =
    "SELECT tree.item_id, tree.scope_id, tree.parent_item_id, tree.name, tree.revision, tree.modified_unix_ms,"
    " tree.owner_id, tree.size, tree.content_hash FROM sync_tree_items AS tree"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN root_authority_state AS authority ON authority.root_key=tree.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=authority.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    " WHERE tree.root_key=?1 AND tree.name=?2 AND tree.kind='file' AND tree.tombstone=0"
    " AND EXISTS(SELECT 1 FROM temp.local_conflict_targeted_witnesses AS witness"
    " WHERE witness.root_key=tree.root_key AND witness.collision_key=?3"
    " AND CASE json_extract(witness.placement,'$.stable_parent.kind')"
    " WHEN 'root_anchor' THEN json_extract(witness.placement,'$.stable_parent.platform_key')"
    "=lower(hex(generation.root_directory_identity)) AND scope.virtual_path='/'"
    " AND EXISTS(SELECT 1 FROM scope_root_identities AS identity WHERE identity.root_key=tree.root_key"
    " AND identity.scope_id=tree.scope_id AND identity.item_id=tree.parent_item_id)"
    " WHEN 'platform_directory' THEN EXISTS(SELECT 1 FROM local_objects AS parent"
    " WHERE parent.root_key=tree.root_key AND parent.linked_item_id=tree.parent_item_id"
    " AND parent.linked_scope_id=tree.scope_id AND parent.kind='folder' AND parent.lifecycle='present'"
    " AND lower(hex(parent.platform_key))=json_extract(witness.placement,'$.stable_parent.platform_key')"
    " AND parent.creation_evidence=json_extract(witness.placement,'$.stable_parent.creation_100ns'))"
    " ELSE 0 END)"
    " ORDER BY tree.item_id LIMIT 2";

sql::Result<WitnessedRemoteFile> read_tree_name_candidate(const sql::Row& row) {
  WitnessedRemoteFile f;
  return sql::RowColumns(row)(f.item_id)(f.scope_id)(f.parent_item_id)(f.name)(f.revision)(f.modified_unix_ms)(
             f.owner_id)(f.size)(f.content_hash)
      .finish(std::move(f));
}

// Either check answering yes accounts for the candidate.
std::expected<bool, StoreError> already_accounted_for(StateStore& store, const RootKey& root_key,
                                                      const WitnessedCandidate& candidate,
                                                      const WitnessContext& context) {
  auto covered = candidate_dirty_file_covered(store, root_key, candidate, context);
  if (!covered || *covered) return covered;
  return candidate_in_office_successor_family(store, root_key, candidate, context);
}

std::expected<void, StoreError> register_candidate(StateStore& store, const RootKey& root_key,
                                                   const WitnessedCandidate& candidate,
                                                   const WitnessContext& context) {
  auto accounted = already_accounted_for(store, root_key, candidate, context);
  if (!accounted) return std::unexpected(std::move(accounted.error()));
  if (*accounted || candidate.excluded || !candidate.identity) return {};
  const auto placement = placement_from_native_path(PlacementPlatform::windows, candidate.relative_path);
  if (!placement) return std::unexpected(invalid_stored_data_at_load("witnessed candidate path"));
  const auto stored = read_echo_placement_texts(candidate.placement);
  if (!stored) return std::unexpected(invalid_stored_data_at_load("witnessed candidate placement"));
  auto files = read_tree_name_candidates(store, root_key, stored->component, placement->collision_key);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const WitnessedRemoteFile& file : *files) {
    if (auto r = register_witnessed_remote_file(store, root_key, file, candidate, *placement, context); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<std::vector<WitnessedRemoteFile>, StoreError> read_tree_name_candidates(StateStore& store,
                                                                                      const RootKey& root_key,
                                                                                      std::string_view name,
                                                                                      std::string_view collision_key) {
  auto files = store.connection().query_rows(tree_name_candidates_sql, {root_key.view(), name, collision_key},
                                             read_tree_name_candidate, sql::Caching::uncached);
  if (!files) return std::unexpected(store_db_failure(StoreOperation::load, files.error()));
  return std::move(*files);
}

std::expected<void, StoreError> register_targeted_witness_files(StateStore& store, const RootKey& root_key,
                                                                std::span<const WitnessedCandidate> candidates,
                                                                const WitnessContext& context) {
  for (const WitnessedCandidate& candidate : candidates) {
    if (auto r = register_candidate(store, root_key, candidate, context); !r) return r;
  }
  return {};
}

}  // namespace velmora::core

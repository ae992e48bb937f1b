#include "store/echo/relocated_update_identity.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "model/item_state/identity.h"
#include "store/local_conflict_store/placement_collision_key.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/db/statement_outcome.h"
#include "store/local_objects/dirty_file_lineage.h"
#include "store/local_objects/remote_apply_claim_reads.h"
#include "store/local_objects/root_anchor_placement.h"
#include "store/remote_tree/renamed_replacement_base.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 upload: the dirty object that holds the platform link of the
// echo's item, if any.
constexpr std::string_view anchor_sql =
    "SELECT anchor.local_object_id,anchor.platform_key,anchor.creation_evidence "
    "FROM mutation_echo_expectations AS echo "
    "JOIN platform_item_links AS link ON link.root_key=echo.root_key AND link.item_id=echo.expected_item_id "
    "JOIN local_objects AS anchor ON anchor.root_key=link.root_key "
    "AND anchor.platform_key=link.platform_local_identity "
    "AND anchor.platform_identity_generation=link.identity_generation "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND anchor.dirty_state='dirty' LIMIT 1";

struct AnchorRow {
  sql::Bytes local_object_id;
  sql::Bytes platform_key;
  std::int64_t creation_evidence = 0;
};

sql::Result<AnchorRow> read_anchor(const sql::Row& row) {
  AnchorRow a;
  return sql::RowColumns(row)(a.local_object_id)(a.platform_key)(a.creation_evidence).finish(std::move(a));
}

// The item's parent is the scope's root folder: the root is the one the lease
// was taken under, in every binding, and still registered as such.
constexpr sql::ConstText scope_root_parent =
    "lease.parent_form='scope_root_relative' AND lease.parent_relative_path IN ('','/') "
    "AND lease.parent_local_identity IS NULL AND lease.parent_expected_identity IS NULL "
    "AND parent_link.item_id IS NULL "
    "AND EXISTS(SELECT 1 FROM sync_scopes AS scope JOIN scope_root_identities AS scope_root "
    "ON scope_root.root_key=scope.root_key AND scope_root.scope_id=scope.scope_id "
    "WHERE scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id AND scope.virtual_path='/' "
    "AND scope.role IN ('owner','collaborator') AND scope_root.item_id=tree.parent_item_id) "
    "AND json_extract(object.current_placement,'$.stable_parent.kind')='root_anchor' "
    "AND json_extract(object.current_placement,'$.stable_parent.platform_key')="
    "lower(hex(current.root_directory_identity)) "
    "AND current.account_binding=historical.account_binding "
    "AND current.environment_binding=historical.environment_binding "
    "AND current.root_directory_identity=historical.root_directory_identity "
    "AND current.root_incarnation=historical.root_incarnation AND current.provider_version=historical.provider_version "
    "AND EXISTS(SELECT 1 FROM sync_root_platforms AS platform WHERE platform.root_key=tree.root_key "
    "AND platform.platform='windows' AND platform.registration_tag=current.root_tag "
    "AND platform.provider_registration_version=current.provider_version)";

// The object, or a replaced predecessor with the same item, place, base and
// journal that the link still names: clean at the link's USN, or the
// confirmed dirty anchor ?3 seen after it.
constexpr sql::ConstText anchor_stands_for_object =
    "(anchor.local_object_id=object.local_object_id OR (anchor.lifecycle='replaced' "
    "AND ((anchor.dirty_state='clean' AND anchor.observed_usn=link.last_validated_usn) "
    "OR (anchor.local_object_id=?3 AND anchor.dirty_state='dirty' AND anchor.observed_usn>link.last_validated_usn)) "
    "AND anchor.linked_item_id=object.linked_item_id AND anchor.linked_scope_id=object.linked_scope_id "
    "AND anchor.current_placement=object.current_placement "
    "AND anchor.base_remote_revision=object.base_remote_revision "
    "AND anchor.base_content_version=object.base_content_version "
    "AND anchor.base_content_size=object.base_content_size AND anchor.base_fingerprint=object.base_fingerprint "
    "AND anchor.journal_id=object.journal_id AND anchor.observed_usn<=object.observed_usn "
    "AND anchor.local_change_sequence<object.local_change_sequence))";

constexpr sql::ConstText remote_apply_member =
    "json_extract(task.payload,'$.payload.Metadata.RemoteApply.";

// ?1 root, ?2 upload, ?3 the confirmed dirty anchor or NULL. The item was
// last changed by a finished same-link relocation of the file as the object
// still has it, and nothing else is pending on it.
constexpr auto relocation_sql =
    "SELECT lease.target_file_identity,lease.parent_expected_identity,link.link_token,link.identity_generation,"
    "parent_link.link_token,parent_link.identity_generation,current.root_tag,object.current_placement,tree.item_id,"
    "anchor.local_object_id,object.local_object_id,object.platform_key "
    "FROM mutation_echo_expectations AS echo "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN item_runtime_states AS state ON state.root_key=echo.root_key AND state.item_id=echo.expected_item_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id "
    "AND tree.scope_id=state.scope_id "
    "JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id "
    "AND link.scope_id=state.scope_id "
    "JOIN local_objects AS anchor ON anchor.root_key=link.root_key "
    "AND anchor.platform_key=link.platform_local_identity "
    "AND anchor.platform_identity_generation=link.identity_generation "
    "JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=state.root_key "
    "AND checkpoint.item_id=state.item_id AND checkpoint.revision=state.applied_revision "
    "JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key "
    "AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number "
    "JOIN operation_tasks AS task ON task.root_key=checkpoint.root_key AND task.operation_id=checkpoint.operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key "
    "AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number "
    "JOIN local_objects AS source ON source.root_key=lease.root_key "
    "AND source.platform_key=lease.source_local_identity "
    "AND source.platform_identity_generation=lease.prior_identity_generation "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "JOIN root_authority_generations AS current ON current.root_key=authority.root_key "
    "AND current.authority_generation=authority.active_authority_generation "
    "JOIN root_authority_generations AS historical ON historical.root_key=echo.root_key "
    "AND historical.root_tag=lease.target_root_tag "
    "JOIN sync_tree_items AS parent ON parent.root_key=tree.root_key AND parent.item_id=tree.parent_item_id "
    "LEFT JOIN platform_item_links AS parent_link ON parent_link.root_key=parent.root_key "
    "AND parent_link.item_id=parent.item_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.expected_parent_item_id=tree.parent_item_id AND echo.expected_revision=tree.revision "
    "AND echo.expected_placement=object.current_placement AND echo.authority_generation=current.authority_generation "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.kind='file' "
    "AND state.local_mutation_state IN ('clean','dirty') AND anchor.kind='file' "
    "AND state.platform_identity_generation=link.identity_generation AND link.link_state='present' "
    "AND link.last_validated_usn>0 AND object.observed_usn>=link.last_validated_usn AND " +
    anchor_stands_for_object +
    " AND tree.tombstone=0 AND tree.kind='file' AND tree.revision=state.applied_revision "
    "AND state.pending_remote_action='none' AND state.conflict_state='none' AND state.content_presence='resident' "
    "AND state.base_revision=state.applied_revision AND state.content_bound_revision=state.applied_revision "
    "AND object.base_remote_revision=state.base_revision AND object.base_content_version>0 "
    "AND object.base_content_version=state.base_content_version AND state.content_version=state.base_content_version "
    "AND object.base_fingerprint=state.base_content_fingerprint "
    "AND state.base_content_fingerprint=state.content_fingerprint "
    "AND lower(tree.content_hash)=lower(state.content_fingerprint) AND tree.size=object.base_content_size "
    "AND checkpoint.effect='relocate_same_link' AND checkpoint.expected_prior_presence='resident' "
    "AND checkpoint.phase='writer_committed' AND checkpoint.terminal_disposition IS NULL "
    "AND checkpoint.prepared_context_json IS NULL AND checkpoint.link_token=link.link_token "
    "AND checkpoint.identity_generation=link.identity_generation "
    "AND lease.target_identity_generation=link.identity_generation "
    "AND lease.target_identity_generation>lease.prior_identity_generation AND current.root_tag=historical.root_tag "
    "AND lease.item_kind='file' AND lease.logical_size=tree.size AND lease.modified_unix_ms=tree.modified_unix_ms "
    "AND lease.content_version IS NULL AND lease.content_fingerprint IS NULL "
    "AND lease.protected_component=tree.name AND json_extract(object.current_placement,'$.component')=tree.name "
    "AND source.lifecycle='replaced' AND source.dirty_state='clean' AND source.kind='file' "
    "AND source.local_object_id<>anchor.local_object_id AND source.platform_key=anchor.platform_key "
    "AND source.linked_item_id=anchor.linked_item_id AND source.linked_scope_id=anchor.linked_scope_id "
    "AND source.creation_evidence=anchor.creation_evidence AND anchor.journal_id IS NOT NULL "
    "AND source.journal_id=anchor.journal_id AND source.observed_usn>0 AND source.observed_usn=lease.expected_usn "
    "AND source.observed_usn<=link.last_validated_usn AND source.base_remote_revision>=0 "
    "AND source.base_remote_revision<checkpoint.revision "
    "AND source.base_content_version=object.base_content_version "
    "AND source.base_fingerprint=object.base_fingerprint AND source.base_content_size=object.base_content_size "
    "AND source.current_size=source.base_content_size "
    "AND task.idempotency_key=checkpoint.idempotency_key AND task.expected_revision=checkpoint.revision "
    "AND task.intent='apply_remote_placement' AND task.affected_identities=json_array(tree.item_id) "
    "AND json_valid(task.payload) AND " + remote_apply_member + "effect')='RelocateSameLink' "
    "AND " + remote_apply_member + "logical_size')=lease.logical_size "
    "AND " + remote_apply_member + "modified_unix_ms')=lease.modified_unix_ms "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS refresh WHERE refresh.root_key=task.root_key "
    "AND refresh.intent='refresh_resident_content' AND refresh.plan_id=task.plan_id "
    "AND refresh.source_event_ids=task.source_event_ids AND refresh.affected_identities=task.affected_identities "
    "AND refresh.expected_revision=task.expected_revision) "
    "AND attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.finished_unix_ms IS NOT NULL "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "AND parent.tombstone=0 AND parent.kind='folder' "
    "AND ((lease.parent_form='platform_local_identity' AND parent_link.link_state='present' "
    "AND parent_link.platform_local_identity=lease.parent_local_identity "
    "AND lower(hex(lease.parent_local_identity))="
    "json_extract(object.current_placement,'$.stable_parent.platform_key')) "
    "OR (" + scope_root_parent + ")) "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS open WHERE open.root_key=echo.root_key "
    "AND open.item_id=echo.expected_item_id AND open.state IN ('pending','blocked')) "
    "LIMIT 1";

sql::Result<RelocatedUpdateAnchorFacts> read_relocation(const sql::Row& row) {
  RelocatedUpdateAnchorFacts f;
  return sql::RowColumns(row)(f.target_file_identity)(f.parent_expected_identity)(f.link_token)(
             f.identity_generation)(f.parent_link_token)(f.parent_identity_generation)(f.root_tag)(
             f.current_placement)(f.item_id)(f.anchor_local_object_id)(f.local_object_id)(f.platform_key)
      .finish(std::move(f));
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

// A placeholder identity written for this root and this link: its root tag
// is the root's current one and its link token and generation the link's.
// (The blob holds the 16-byte root tag before the 32-byte link token.)
bool identity_names(std::span<const std::uint8_t> blob, const sql::Bytes& link_token, std::int64_t generation,
                    const sql::Bytes& root_tag) {
  auto identity = parse_placeholder_identity_blob(blob);
  if (!identity || generation < 0) return false;
  if (identity->identity_generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  return link_token.size() == identity->link_token.view().size() &&
         same_bytes(link_token, identity->link_token.view()) && root_tag.size() == identity->root_tag.size() &&
         same_bytes(root_tag, identity->root_tag) &&
         static_cast<std::int64_t>(identity->identity_generation) == generation;
}

// The parent the relocation expected is the item's parent as linked now, or
// the scope root when it expected none.
bool parent_matches(const RelocatedUpdateAnchorFacts& f) {
  if (f.parent_expected_identity) {
    return f.parent_link_token && f.parent_identity_generation &&
           identity_names(*f.parent_expected_identity, *f.parent_link_token, *f.parent_identity_generation,
                          f.root_tag);
  }
  if (f.parent_link_token || f.parent_identity_generation) return false;
  auto placement = root_anchor_placement_from_json(f.current_placement);
  return placement && placement_collision_key_matches(f.current_placement, *placement);
}

// The anchor confirmed as the successor that kept the base after an accepted
// rename, or none.
std::expected<std::optional<sql::Bytes>, StoreError> confirmed_anchor(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& operation_id) {
  auto anchor = sql::optional_row(store.connection().query_single_row(
      anchor_sql, {root_key.view(), operation_id.view()}, read_anchor, sql::Caching::uncached));
  if (!anchor) return std::unexpected(store_row_failure(StoreOperation::load, anchor.error(), "update anchor"));
  if (!*anchor) return std::optional<sql::Bytes>();
  auto key = PlatformKey::from_bytes((*anchor)->platform_key);
  if (!key) return std::optional<sql::Bytes>();
  auto successor = find_renamed_replacement_base(store, root_key, *key, (*anchor)->creation_evidence, false);
  if (!successor) return std::unexpected(std::move(successor.error()));
  if (!*successor || !same_bytes((*successor)->view(), (*anchor)->local_object_id)) {
    return std::optional<sql::Bytes>();
  }
  return std::optional<sql::Bytes>(std::move((*anchor)->local_object_id));
}

// A relocation found under an anchor other than the object holds only when
// the object ends its replacement lineage.
std::expected<bool, StoreError> lineage_settled(StateStore& store, const RootKey& root_key,
                                                const OperationId& operation_id, const RelocatedUpdateAnchorFacts& f) {
  if (f.anchor_local_object_id == f.local_object_id) return true;
  auto key = PlatformKey::from_bytes(f.platform_key);
  auto object = LocalObjectId::from_bytes(f.local_object_id);
  if (!key || !object) return false;
  return dirty_platform_file_lineage_settled(store, root_key, *key, PendingLineageUpload{operation_id, *object});
}

}  // namespace

std::expected<bool, StoreError> relocated_update_identity_settled(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id) {
  auto anchor = confirmed_anchor(store, root_key, operation_id);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  const sql::Param admitted = *anchor ? sql::blob(**anchor) : sql::Param(sql::null);
  auto facts = sql::optional_row(store.connection().query_single_row(
      relocation_sql.view(), {root_key.view(), operation_id.view(), admitted}, read_relocation,
      sql::Caching::uncached));
  if (!facts) return std::unexpected(store_row_failure(StoreOperation::load, facts.error(), "relocated update"));
  if (!*facts) return false;
  const RelocatedUpdateAnchorFacts& f = **facts;

  auto settled = lineage_settled(store, root_key, operation_id, f);
  if (!settled || !*settled) return settled;
  auto eligible = find_eligible_native_echo_ack_for_item(store, root_key, f.item_id);
  if (!eligible) return std::unexpected(std::move(eligible.error()));
  if (*eligible) return false;
  return parent_matches(f) && identity_names(f.target_file_identity, f.link_token, f.identity_generation, f.root_tag);
}

}  // namespace velmora::core

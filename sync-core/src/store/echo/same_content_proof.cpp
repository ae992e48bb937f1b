#include "store/echo/same_content_proof.h"

#include <utility>
#include <vector>

#include "model/invariant.h"
#include "model/item_state/platform_key_hex.h"
#include "store/observed_delete_store/sealed_ancestor_delete.h"
#include "model/operation/echo_placement_text.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/echo/upload_pre_storage_retries.h"

namespace velmora::core {

namespace {

// Step 1: the echo of the system's own content update that made the item's
// current revision; the smallest operation id wins.
constexpr std::string_view writer_echo_sql =
    "SELECT e.operation_id, e.local_object_id, e.sequence,"
    " (SELECT COALESCE(MAX(a.checkpoint_revision), 0) FROM operation_attempts a"
    "   WHERE a.root_key=e.root_key AND a.operation_id=e.operation_id),"
    " n.ack_state, n.ack_usn, n.attempt_count,"
    " COALESCE(s.platform_key=o.platform_key AND s.platform_identity_generation=o.platform_identity_generation"
    "   AND s.creation_evidence=o.creation_evidence AND s.journal_id=o.journal_id AND s.observed_usn>0"
    "   AND s.observed_usn<=o.observed_usn AND s.sequence<=o.local_change_sequence"
    "   AND s.checksum_algorithm='md5', 0),"
    " COALESCE(json_type(t.payload, '$.payload.UploadContent.namespace_content_followup')='object', 0)"
    " FROM local_objects o"
    " JOIN sync_tree_items ti ON ti.root_key=o.root_key AND ti.item_id=o.linked_item_id"
    "  AND ti.scope_id=o.linked_scope_id"
    " JOIN mutation_echo_expectations e ON e.root_key=o.root_key AND e.expected_item_id=ti.item_id"
    " JOIN operation_tasks t ON t.root_key=e.root_key AND t.operation_id=e.operation_id"
    " JOIN stable_content_snapshots s ON s.root_key=e.root_key AND s.local_object_id=e.local_object_id"
    "  AND s.sequence=e.sequence"
    " LEFT JOIN native_echo_acknowledgements n ON n.root_key=e.root_key AND n.operation_id=e.operation_id"
    " JOIN root_authority_state ras ON ras.root_key=o.root_key"
    " WHERE o.root_key=?1 AND o.platform_key=?2 AND o.lifecycle='present'"
    " AND o.base_remote_revision=ti.revision AND o.base_content_size=ti.size"
    " AND lower(o.base_fingerprint)=lower(ti.content_hash) AND o.base_content_version>0"
    " AND e.expected_mutation_kind='file_update' AND e.expected_item_kind='file' AND e.echo_state='echoed'"
    " AND e.authoritative_echo_revision=ti.revision AND e.expected_revision<ti.revision"
    " AND e.authority_generation=ras.active_authority_generation"
    " AND e.expected_parent_item_id=ti.parent_item_id AND e.expected_placement=o.current_placement"
    " AND e.expected_size=ti.size AND lower(e.expected_fingerprint)=lower(ti.content_hash)"
    " AND s.snapshot_state='stable' AND s.size=e.expected_size"
    " AND lower(hex(s.checksum))=lower(e.expected_fingerprint)"
    " AND t.intent='upload_content'"
    " AND IFNULL(json_extract(t.payload, '$.payload.UploadContent.unlinked_file_create'), 0)=0"
    " AND IFNULL(json_type(t.payload, '$.payload.UploadContent.namespace_content_followup'), 'object')='object'"
    " AND ((json_type(t.payload, '$.payload.UploadContent.upload_mode_policy') IS NULL AND s.size<33554432)"
    "  OR (json_extract(t.payload, '$.payload.UploadContent.upload_mode_policy')='above_500_mib'"
    "   AND s.size<=524288000))"
    " ORDER BY e.operation_id LIMIT 1";

// Step 2: whether the item's link still names a replaced predecessor of the
// present file (at most 16 replacements back, each a same-place file).
constexpr std::string_view lineage_link_sql =
    "WITH RECURSIVE lineage(id, depth, path) AS ("
    " SELECT local_object_id, 0, ',' || hex(local_object_id) || ',' FROM local_objects"
    "  WHERE root_key=?1 AND platform_key=?2 AND lifecycle='present'"
    " UNION ALL"
    " SELECT old.local_object_id, lineage.depth + 1, lineage.path || hex(old.local_object_id) || ','"
    " FROM lineage"
    " JOIN local_replacement_lanes r ON r.root_key=?1 AND r.new_local_object_id=lineage.id"
    " JOIN local_objects nw ON nw.root_key=?1 AND nw.local_object_id=lineage.id"
    " JOIN local_objects old ON old.root_key=?1 AND old.local_object_id=r.old_local_object_id"
    " WHERE lineage.depth<16 AND instr(lineage.path, ',' || hex(old.local_object_id) || ',')=0"
    "  AND old.kind='file' AND nw.kind='file' AND old.lifecycle='replaced'"
    "  AND old.linked_item_id=nw.linked_item_id AND old.linked_scope_id=nw.linked_scope_id"
    "  AND old.current_placement=nw.current_placement AND old.journal_id=nw.journal_id"
    "  AND old.local_change_sequence<nw.local_change_sequence)"
    " SELECT EXISTS(SELECT 1 FROM lineage"
    "  JOIN local_objects member ON member.root_key=?1 AND member.local_object_id=lineage.id"
    "  JOIN local_objects p ON p.root_key=?1 AND p.platform_key=?2 AND p.lifecycle='present'"
    "  JOIN platform_item_links k ON k.root_key=?1 AND k.item_id=p.linked_item_id AND k.scope_id=p.linked_scope_id"
    "  WHERE lineage.depth>0 AND k.platform_local_identity=member.platform_key"
    "  AND k.identity_generation=member.platform_identity_generation"
    "  AND member.observed_usn>=k.last_validated_usn)";

// Step 3: unfinished echoes of the item left on predecessors (through every
// lane) that were attempted; each must be a pre-storage upload history.
constexpr std::string_view predecessor_echoes_sql =
    "WITH RECURSIVE lineage(id, depth, path) AS ("
    " SELECT local_object_id, 0, ',' || hex(local_object_id) || ',' FROM local_objects"
    "  WHERE root_key=?1 AND platform_key=?2 AND lifecycle='present'"
    " UNION ALL"
    " SELECT r.old_local_object_id, lineage.depth + 1, lineage.path || hex(r.old_local_object_id) || ','"
    " FROM lineage JOIN local_replacement_lanes r ON r.root_key=?1 AND r.new_local_object_id=lineage.id"
    " WHERE lineage.depth<16 AND instr(lineage.path, ',' || hex(r.old_local_object_id) || ',')=0)"
    " SELECT e.operation_id, e.expected_mutation_kind FROM lineage"
    " JOIN local_objects p ON p.root_key=?1 AND p.platform_key=?2 AND p.lifecycle='present'"
    " JOIN sync_tree_items ti ON ti.root_key=?1 AND ti.item_id=p.linked_item_id AND ti.scope_id=p.linked_scope_id"
    " JOIN mutation_echo_expectations e ON e.root_key=?1 AND e.local_object_id=lineage.id"
    " WHERE lineage.depth>0 AND e.expected_item_id=p.linked_item_id AND e.echo_state<>'echoed'"
    " AND (e.expected_mutation_kind<>'file_update' OR (e.expected_revision>=ti.revision"
    "  AND (e.expected_size IS NOT ti.size OR lower(e.expected_fingerprint) IS NOT lower(ti.content_hash))))"
    " AND EXISTS(SELECT 1 FROM operation_attempts a WHERE a.root_key=?1 AND a.operation_id=e.operation_id"
    "  AND a.attempt_number>0)";

// Step 4: the candidate. ?3 the writer-echo form, ?4 the link may still name
// a replaced predecessor, ?5 the writer echo is a namespace follow-up.
constexpr std::string_view candidate_sql =
    "SELECT o.local_object_id, o.platform_key, o.platform_identity_generation, o.creation_evidence,"
    " o.current_modified_100ns, o.current_size, o.journal_id, o.observed_usn, o.local_change_sequence,"
    " o.last_event_id, o.current_placement, o.linked_item_id, o.linked_scope_id, o.base_remote_revision,"
    " o.base_content_version, o.base_fingerprint, k.last_validated_usn, k.link_token,"
    " ras.active_authority_generation, rp.registration_tag, pk.link_token, pk.identity_generation,"
    " ti.revision>rs.applied_revision, k.platform_local_identity, k.identity_generation"
    " FROM local_objects o"
    " JOIN local_observation_journal j ON j.root_key=o.root_key AND j.local_object_id=o.local_object_id"
    "  AND j.sequence=o.local_change_sequence AND j.event_id=o.last_event_id"
    " JOIN sync_tree_items ti ON ti.root_key=o.root_key AND ti.item_id=o.linked_item_id"
    "  AND ti.scope_id=o.linked_scope_id"
    " JOIN sync_scopes sc ON sc.root_key=o.root_key AND sc.scope_id=ti.scope_id"
    " JOIN item_runtime_states rs ON rs.root_key=o.root_key AND rs.item_id=ti.item_id AND rs.scope_id=ti.scope_id"
    " JOIN platform_item_links k ON k.root_key=o.root_key AND k.item_id=ti.item_id AND k.scope_id=ti.scope_id"
    " JOIN root_authority_state ras ON ras.root_key=o.root_key"
    " JOIN sync_root_platforms rp ON rp.root_key=o.root_key AND rp.platform='windows'"
    " JOIN root_authority_generations g ON g.root_key=o.root_key"
    "  AND g.authority_generation=ras.active_authority_generation AND g.root_tag=rp.registration_tag"
    "  AND g.provider_version=rp.provider_registration_version"
    " LEFT JOIN platform_item_links pk ON pk.root_key=o.root_key AND pk.item_id=ti.parent_item_id"
    "  AND pk.scope_id=ti.scope_id AND pk.link_state='present'"
    " WHERE o.root_key=?1 AND o.platform_key=?2"
    // the object
    " AND o.kind='file' AND o.lifecycle='present' AND o.dirty_state='dirty' AND o.observed_usn>0"
    " AND length(o.journal_id)=8 AND o.platform_identity_generation>0 AND o.base_remote_revision>=0"
    " AND o.base_content_version>0 AND o.base_content_size=o.current_size AND length(o.base_fingerprint)=32"
    // scope and tree item
    " AND sc.role IN ('owner','collaborator')"
    " AND ti.tombstone=0 AND ti.kind='file' AND ti.name=json_extract(o.current_placement, '$.component')"
    // runtime state
    " AND rs.remote_lifecycle='active' AND rs.placeholder_presence='present'"
    " AND (rs.applied_revision=o.base_remote_revision OR (?3 AND rs.applied_revision<=o.base_remote_revision))"
    " AND rs.base_revision=o.base_remote_revision AND rs.base_content_version=o.base_content_version"
    " AND lower(rs.base_content_fingerprint)=lower(o.base_fingerprint)"
    " AND rs.local_mutation_state IN ('clean','dirty') AND rs.conflict_state='none'"
    // remote shape: the base itself, or a newer content revision waiting
    " AND ((ti.revision=o.base_remote_revision AND (rs.applied_revision=ti.revision OR ?3)"
    "   AND ti.size=o.base_content_size AND lower(ti.content_hash)=lower(o.base_fingerprint)"
    "   AND rs.pending_remote_action='none')"
    "  OR (ti.revision>rs.applied_revision AND rs.pending_remote_action='content'"
    "   AND rs.pending_revision=ti.revision AND rs.pending_content_fingerprint=ti.content_hash))"
    // stable parent
    " AND ((json_extract(o.current_placement, '$.stable_parent.kind')='platform_directory'"
    "   AND EXISTS(SELECT 1 FROM local_objects po WHERE po.root_key=o.root_key"
    "    AND po.linked_item_id=ti.parent_item_id AND po.linked_scope_id=ti.scope_id AND po.lifecycle='present'"
    "    AND po.dirty_state='clean' AND po.kind='folder' AND po.platform_key=pk.platform_local_identity"
    "    AND po.platform_identity_generation=pk.identity_generation"
    "    AND lower(hex(po.platform_key))=json_extract(o.current_placement, '$.stable_parent.platform_key')"
    "    AND po.creation_evidence=json_extract(o.current_placement, '$.stable_parent.creation_100ns')))"
    "  OR (json_extract(o.current_placement, '$.stable_parent.kind')='root_anchor'"
    "   AND EXISTS(SELECT 1 FROM scope_root_identities sr WHERE sr.root_key=o.root_key"
    "    AND sr.scope_id=ti.scope_id AND sr.item_id=ti.parent_item_id"
    "    AND lower(hex(g.root_directory_identity))=json_extract(o.current_placement, '$.stable_parent.platform_key'))))"
    // the link
    " AND k.link_state='present'"
    " AND ((k.platform_local_identity=o.platform_key AND k.identity_generation=o.platform_identity_generation) OR ?4)"
    " AND rs.platform_identity_generation=k.identity_generation"
    " AND k.last_validated_usn>0 AND k.last_validated_usn<=o.observed_usn"
    " AND ras.active_authority_generation>0"
    // the latest journal entry records the current state
    " AND j.kind='content_modified' AND j.source IN ('watcher_scan','initial_scan')"
    " AND ((j.status IN ('pending','coalesced') AND j.planned_operation_id IS NULL)"
    "  OR (?3 AND j.status='planned' AND EXISTS(SELECT 1 FROM mutation_echo_expectations je"
    "   WHERE je.root_key=o.root_key AND je.local_object_id=o.local_object_id AND je.sequence=j.sequence"
    "   AND je.echo_state='echoed' AND je.authoritative_echo_revision=ti.revision)))"
    " AND j.suppression_operation_id IS NULL"
    " AND j.observed_platform_key=o.platform_key AND j.observed_generation=o.platform_identity_generation"
    " AND j.observed_creation_evidence=o.creation_evidence AND j.observed_size=o.current_size"
    " AND j.observed_modified_100ns=o.current_modified_100ns AND j.observed_journal_id=o.journal_id"
    " AND j.observed_usn=o.observed_usn AND j.after_placement=o.current_placement"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal x WHERE x.root_key=o.root_key"
    "  AND x.local_object_id=o.local_object_id AND x.sequence>j.sequence)"
    // every other entry settled, or an older scan of the same content, or
    // (writer form) the source of an older own content update
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal x WHERE x.root_key=o.root_key"
    "  AND x.local_object_id=o.local_object_id AND x.sequence<>j.sequence"
    "  AND x.status NOT IN ('settled','suppressed')"
    "  AND NOT (x.kind='content_modified' AND x.source IN ('watcher_scan','initial_scan')"
    "   AND x.status IN ('pending','coalesced') AND x.planned_operation_id IS NULL"
    "   AND x.suppression_operation_id IS NULL AND x.observed_platform_key=o.platform_key"
    "   AND x.observed_generation=o.platform_identity_generation"
    "   AND x.observed_creation_evidence=o.creation_evidence AND x.observed_size=o.current_size"
    "   AND x.observed_modified_100ns=o.current_modified_100ns AND x.observed_journal_id=o.journal_id"
    "   AND x.observed_usn>0 AND x.observed_usn<=o.observed_usn AND x.after_placement=o.current_placement)"
    "  AND NOT (?3 AND x.kind='content_modified' AND x.after_placement=o.current_placement"
    "   AND EXISTS(SELECT 1 FROM operation_dependencies d"
    "    JOIN mutation_echo_expectations oe ON oe.root_key=d.root_key AND oe.operation_id=d.operation_id"
    "    JOIN operation_tasks ut ON ut.root_key=oe.root_key AND ut.operation_id=oe.operation_id"
    "    JOIN operation_tasks st ON st.root_key=d.root_key AND st.operation_id=d.depends_on_operation_id"
    "    WHERE d.root_key=o.root_key AND d.depends_on_operation_id=x.planned_operation_id"
    "    AND oe.local_object_id=o.local_object_id AND oe.sequence>=x.sequence"
    "    AND oe.expected_mutation_kind='file_update' AND oe.expected_item_id=ti.item_id"
    "    AND oe.expected_parent_item_id=ti.parent_item_id AND oe.expected_revision<ti.revision"
    "    AND oe.authority_generation=ras.active_authority_generation"
    "    AND oe.expected_placement=o.current_placement"
    "    AND IFNULL(json_extract(ut.payload, '$.payload.UploadContent.unlinked_file_create'), 0)=0"
    "    AND json_type(ut.payload, '$.payload.UploadContent.namespace_content_followup') IS NULL"
    "    AND EXISTS(SELECT 1 FROM json_each(st.source_event_ids) se WHERE se.value=x.event_id))))"
    " AND (SELECT count(*) FROM (SELECT 1 FROM local_observation_journal x WHERE x.root_key=o.root_key"
    "  AND x.local_object_id=o.local_object_id AND x.status IN ('pending','coalesced') LIMIT 17))<=16"
    " AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots s WHERE s.root_key=o.root_key"
    "  AND s.local_object_id=o.local_object_id AND s.sequence>=j.sequence"
    "  AND NOT (?3 AND s.sequence=j.sequence AND s.size=ti.size AND lower(hex(s.checksum))=lower(ti.content_hash)))"
    // no unfinished echo of the object, apart from the two exempt kinds
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations u"
    "  LEFT JOIN native_echo_acknowledgements un ON un.root_key=u.root_key AND un.operation_id=u.operation_id"
    "  WHERE u.root_key=o.root_key AND u.local_object_id=o.local_object_id"
    "  AND (u.echo_state<>'echoed' OR (u.expected_mutation_kind IN ('rename','move','file_update')"
    "   AND IFNULL(un.ack_state, '')<>'acknowledged'))"
    "  AND NOT (?3 AND u.expected_mutation_kind='file_update' AND u.expected_item_id=ti.item_id"
    "   AND u.expected_parent_item_id=ti.parent_item_id AND u.expected_placement=o.current_placement"
    "   AND u.authority_generation=ras.active_authority_generation AND u.expected_revision<ti.revision)"
    "  AND NOT (?5 AND u.expected_mutation_kind='file_update' AND u.echo_state='echoed'"
    "   AND u.authoritative_echo_revision<ti.revision AND un.operation_id IS NULL"
    "   AND EXISTS(SELECT 1 FROM local_replacement_bind_obligations b WHERE b.root_key=u.root_key"
    "    AND b.file_update_operation_id=u.operation_id AND b.state='completed')))"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals pp WHERE pp.root_key=o.root_key"
    "  AND pp.local_object_id=o.local_object_id AND pp.completion_state='pending')"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations b WHERE b.root_key=o.root_key"
    "  AND b.item_id=ti.item_id AND b.state IN ('pending','blocked'))"
    // a remote apply still open on the item (not committed, not ended)
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints c WHERE c.root_key=o.root_key AND c.item_id=ti.item_id"
    "  AND c.phase<>'writer_committed' AND c.terminal_disposition IS NULL)"
    " ORDER BY o.local_object_id LIMIT 1";

struct WriterEchoRow {
  std::string operation_id;
  sql::Bytes local_object_id;
  std::uint64_t sequence = 0;
  std::uint64_t checkpoint_revision = 0;
  std::optional<std::string> ack_state;
  std::optional<std::uint64_t> ack_usn;
  std::optional<std::uint64_t> attempt_count;
  bool snapshot_identity = false;
  bool followup = false;
};

sql::Result<WriterEchoRow> read_writer_echo(const sql::Row& row) {
  WriterEchoRow r;
  return sql::RowColumns(row)(r.operation_id)(r.local_object_id)(r.sequence)(r.checkpoint_revision)(r.ack_state)(
             r.ack_usn)(r.attempt_count)(r.snapshot_identity)(r.followup)
      .finish(std::move(r));
}

struct CandidateRow {
  sql::Bytes local_object_id;
  sql::Bytes platform_key;
  std::uint64_t platform_identity_generation = 0;
  std::uint64_t creation_evidence = 0;
  std::uint64_t current_modified_100ns = 0;
  std::uint64_t current_size = 0;
  sql::Bytes journal_id;
  std::uint64_t observed_usn = 0;
  std::uint64_t local_change_sequence = 0;
  std::string last_event_id;
  std::string current_placement;
  std::string linked_item_id;
  std::string linked_scope_id;
  std::uint64_t base_remote_revision = 0;
  std::uint64_t base_content_version = 0;
  std::string base_fingerprint;
  std::uint64_t last_validated_usn = 0;
  sql::Bytes link_token;
  std::uint64_t active_authority_generation = 0;
  sql::Bytes registration_tag;
  std::optional<sql::Bytes> parent_link_token;
  std::optional<std::uint64_t> parent_link_identity_generation;
  bool remote_content_pending = false;
  sql::Bytes platform_local_identity;
  std::uint64_t identity_generation = 0;
};

sql::Result<CandidateRow> read_candidate(const sql::Row& row) {
  CandidateRow r;
  sql::RowColumns c(row);
  c(r.local_object_id)(r.platform_key)(r.platform_identity_generation)(r.creation_evidence)(
      r.current_modified_100ns)(r.current_size)(r.journal_id)(r.observed_usn)(r.local_change_sequence)(
      r.last_event_id)(r.current_placement)(r.linked_item_id)(r.linked_scope_id)(r.base_remote_revision)(
      r.base_content_version)(r.base_fingerprint)(r.last_validated_usn)(r.link_token)(r.active_authority_generation)(
      r.registration_tag)(r.parent_link_token)(r.parent_link_identity_generation)(r.remote_content_pending)(
      r.platform_local_identity)(r.identity_generation);
  return c.finish(std::move(r));
}

using ProofStep = std::expected<void, StoreError>;

StoreError proof_load_failure(const sql::DatabaseError& e) { return store_db_failure(StoreOperation::load, e); }

// Step 1 with its follow-up proof. Nothing inside the optional means no
// writer echo; `abandon` is set when the follow-up cannot be proven, which
// ends the whole query with nothing.
struct WriterEchoFinding {
  std::optional<WriterEchoRow> row;
  std::optional<NamespaceFollowupUploadProof> followup_proof;
  bool abandon = false;
};

std::expected<WriterEchoFinding, StoreError> find_writer_echo(StateStore& store, const RootKey& root_key,
                                                              const PlatformKey& platform_key) {
  auto row = sql::optional_row(
      store.connection().query_single_row(writer_echo_sql, {root_key.view(), platform_key.bytes()}, read_writer_echo));
  if (!row) return std::unexpected(proof_load_failure(row.error()));
  WriterEchoFinding found;
  found.row = std::move(*row);
  if (!found.row || !found.row->followup) return found;
  auto operation = OperationId::from(found.row->operation_id);
  if (!operation) return std::unexpected(invalid_stored_data_at_load("writer echo operation id"));
  auto proof = build_namespace_followup_upload_proof(store, root_key, *operation, false);
  if (!proof) return std::unexpected(std::move(proof.error()));
  if (!*proof) {
    found.abandon = true;
    return found;
  }
  found.followup_proof = std::move(**proof);
  return found;
}

// An unfinished predecessor echo blocks unless it is an upload whose whole
// history stayed before storage (cancelled as superseded, or still waiting).
std::expected<bool, StoreError> predecessor_echo_blocks(StateStore& store, const RootKey& root_key,
                                                        const std::string& operation_id, const std::string& kind) {
  if (kind != "file_update") return true;
  for (auto tail : {PreStorageTail::superseded, PreStorageTail::waiting_retry}) {
    auto classified = classify_upload_pre_storage_retries(store.connection(), root_key.view(), operation_id, tail);
    if (!classified) return std::unexpected(std::move(classified.error()));
    if (*classified) return false;
  }
  return true;
}

// Steps 2 and 3.
std::expected<bool, StoreError> link_names_predecessor(StateStore& store, const RootKey& root_key,
                                                       const PlatformKey& platform_key) {
  auto& conn = store.connection();
  auto names = conn.query_i64(lineage_link_sql, {root_key.view(), platform_key.bytes()});
  if (!names) return std::unexpected(proof_load_failure(names.error()));
  if (*names == 0) return false;
  auto echoes = conn.query_rows(predecessor_echoes_sql, {root_key.view(), platform_key.bytes()},
                                [](const sql::Row& row) -> sql::Result<std::pair<std::string, std::string>> {
                                  std::pair<std::string, std::string> r;
                                  return sql::RowColumns(row)(r.first)(r.second).finish(std::move(r));
                                });
  if (!echoes) return std::unexpected(proof_load_failure(echoes.error()));
  for (const auto& [operation_id, kind] : *echoes) {
    auto blocks = predecessor_echo_blocks(store, root_key, operation_id, kind);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    if (*blocks) return false;
  }
  return true;
}

struct PlacementFacts {
  std::string component;
  StableParentKind kind = StableParentKind::root_anchor;
  PlatformKey parent_key;
  std::uint64_t parent_creation_100ns = 0;
};

// Step 6: the stored placement, read strictly.
std::expected<PlacementFacts, StoreError> read_placement(const std::string& text) {
  auto checked = parse_checked_echo_placement(text);
  if (!checked) return std::unexpected(invalid_stored_data_at_load("same-content placement"));
  auto key = parse_platform_key_hex(checked->parent_platform_key);
  if (!key) return std::unexpected(invalid_stored_data_at_load("same-content stable parent key"));
  PlacementFacts facts;
  facts.component = checked->component;
  facts.parent_key = *key;
  facts.parent_creation_100ns = checked->parent_creation_100ns;
  if (checked->parent_kind == "platform_directory") {
    facts.kind = StableParentKind::platform_directory;
  } else if (checked->parent_kind == "root_anchor") {
    facts.kind = StableParentKind::root_anchor;
  } else {
    return std::unexpected(invalid_stored_data_at_load("same-content stable parent kind"));
  }
  return facts;
}

// Step 7: whether the writer echo survives its acknowledgement state, and
// with what pending flag. None: the query ends with nothing.
std::optional<SameContentWriterEcho> settle_writer_ack(const WriterEchoRow& row,
                                                       std::optional<NamespaceFollowupUploadProof> proof,
                                                       const sql::Bytes& candidate_object) {
  SameContentWriterEcho echo{row.operation_id, row.sequence, row.checkpoint_revision, false, std::move(proof)};
  // An upload of a replaced predecessor is acknowledged on that object, not here.
  if (row.local_object_id != candidate_object || !row.ack_state) return echo;
  if (*row.ack_state == "acknowledged") return echo;
  if (*row.ack_state == "pending" && !row.ack_usn && row.attempt_count == std::uint64_t{0} &&
      row.snapshot_identity) {
    echo.native_ack_pending = true;
    return echo;
  }
  return std::nullopt;
}

template <class Id>
std::expected<Id, StoreError> exact_identity(const sql::Bytes& bytes, const char* what) {
  auto id = Id::from_bytes(bytes);
  if (!id) return std::unexpected(invalid_stored_data_at_load(what));
  return *id;
}

std::uint64_t journal_number(const sql::Bytes& bytes) {
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

// Step 8: sizes checked in a fixed order, then the proof.
std::expected<SameContentProof, StoreError> assemble(CandidateRow row, PlacementFacts placement) {
  SameContentProof p;
  auto object = exact_identity<LocalObjectId>(row.local_object_id, "same-content local object id");
  if (!object) return std::unexpected(std::move(object.error()));
  auto key = exact_identity<PlatformKey>(row.platform_key, "same-content platform key");
  if (!key) return std::unexpected(std::move(key.error()));
  if (row.journal_id.size() != 8) return std::unexpected(invalid_stored_data_at_load("same-content journal id"));
  auto token = exact_identity<LinkToken>(row.link_token, "same-content link token");
  if (!token) return std::unexpected(std::move(token.error()));
  if (row.registration_tag.size() != p.registration_tag.size())
    return std::unexpected(invalid_stored_data_at_load("same-content registration tag"));
  auto linked = exact_identity<PlatformKey>(row.platform_local_identity, "same-content link identity");
  if (!linked) return std::unexpected(std::move(linked.error()));

  p.local_object_id = *object;
  p.platform_key = *key;
  p.platform_identity_generation = row.platform_identity_generation;
  p.creation_evidence = row.creation_evidence;
  p.current_modified_100ns = row.current_modified_100ns;
  p.current_size = row.current_size;
  p.journal_id = journal_number(row.journal_id);
  p.observed_usn = row.observed_usn;
  p.local_change_sequence = row.local_change_sequence;
  p.last_event_id = std::move(row.last_event_id);
  p.current_placement = std::move(row.current_placement);
  p.linked_item_id = std::move(row.linked_item_id);
  p.linked_scope_id = std::move(row.linked_scope_id);
  p.base_remote_revision = row.base_remote_revision;
  p.base_content_version = row.base_content_version;
  p.base_fingerprint = std::move(row.base_fingerprint);
  p.component = std::move(placement.component);
  p.stable_parent_kind = placement.kind;
  p.stable_parent_platform_key = placement.parent_key;
  p.stable_parent_creation_100ns = placement.parent_creation_100ns;
  p.last_validated_usn = row.last_validated_usn;
  p.link_token = *token;
  p.platform_local_identity = *linked;
  p.identity_generation = row.identity_generation;
  p.parent_link_token = std::move(row.parent_link_token);
  p.parent_link_identity_generation = row.parent_link_identity_generation;
  p.active_authority_generation = row.active_authority_generation;
  for (std::size_t i = 0; i < p.registration_tag.size(); ++i) p.registration_tag[i] = row.registration_tag[i];
  p.remote_content_pending = row.remote_content_pending;
  return p;
}

}  // namespace

std::array<std::uint8_t, 8> SameContentProof::journal_id_bytes() const noexcept {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(journal_id >> (8 * (7 - i)));
  return out;
}

std::expected<std::optional<SameContentProof>, StoreError> load_same_content_proof(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  const PlatformKey& platform_key) {
  auto writer = find_writer_echo(store, root_key, platform_key);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (writer->abandon) return std::nullopt;
  const bool writer_form = writer->row.has_value();
  const bool followup = writer_form && writer->row->followup;

  auto lineage = link_names_predecessor(store, root_key, platform_key);
  if (!lineage) return std::unexpected(std::move(lineage.error()));

  auto candidate = sql::optional_row(store.connection().query_single_row(
      candidate_sql, {root_key.view(), platform_key.bytes(), writer_form, *lineage, followup}, read_candidate));
  if (!candidate) return std::unexpected(proof_load_failure(candidate.error()));
  if (!*candidate) return std::nullopt;
  CandidateRow row = std::move(**candidate);

  auto object = exact_identity<LocalObjectId>(row.local_object_id, "same-content local object id");
  if (!object) return std::unexpected(std::move(object.error()));
  auto sealed = is_under_sealed_directory_delete(store, root_key, *object, row.linked_item_id);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (*sealed) return std::nullopt;

  auto placement = read_placement(row.current_placement);
  if (!placement) return std::unexpected(std::move(placement.error()));

  std::optional<SameContentWriterEcho> echo;
  if (writer_form) {
    echo = settle_writer_ack(*writer->row, std::move(writer->followup_proof), row.local_object_id);
    if (!echo) return std::nullopt;
  }

  auto proof = assemble(std::move(row), std::move(*placement));
  if (!proof) return std::unexpected(std::move(proof.error()));
  proof->writer_echo = std::move(echo);
  proof->writer_echo_form = writer_form;
  return std::optional<SameContentProof>(std::move(*proof));
}

UploadObservationFacts same_content_observed_facts(const SameContentProof& proof) {
  UploadObservationFacts facts;
  facts.platform_key = proof.platform_key;
  facts.platform_identity_generation = proof.platform_identity_generation;
  facts.sequence = proof.local_change_sequence;
  facts.creation_evidence = proof.creation_evidence;
  facts.modified_100ns = proof.current_modified_100ns;
  facts.size = proof.current_size;
  facts.usn_position = UsnJournalPosition{proof.journal_id_bytes(), proof.observed_usn};
  facts.stable_parent_platform_key = proof.stable_parent_platform_key;
  facts.stable_parent_creation_100ns = proof.stable_parent_creation_100ns;
  facts.stable_parent_kind = proof.stable_parent_kind;
  return facts;
}

std::uint64_t same_content_writer_proved(const SameContentProof& proof) {
  invariant(proof.observed_usn > 0, "writer proved positive");
  return proof.observed_usn;
}

std::uint64_t same_content_writer_authority(const SameContentProof& proof) {
  invariant(proof.active_authority_generation > 0, "writer proved positive");
  return proof.active_authority_generation;
}

}  // namespace velmora::core

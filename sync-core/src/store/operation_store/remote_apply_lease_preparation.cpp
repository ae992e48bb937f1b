#include "store/operation_store/remote_apply_lease_preparation.h"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/digest.h"
#include "model/word_table.h"
#include "model/json/codec.h"
#include "store/local_conflict_store/link_identity_pair.h"
#include "store/local_conflict_store/remote_tombstone_task.h"
#include "store/echo/relocate_echo_settlement.h"
#include "store/reservations/root_anchor.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/remote_apply_task_reads.h"
#include "store/attempts/remote_apply_target_row.h"
#include "store/db/row_columns.h"
#include "store/remote_tree/platform_link_state.h"
#include "store/roots/parent_folder_by_key.h"

namespace velmora::core {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::string_view, 3> lease_parent_form_words = {"none", "scope_root_relative",
                                                                     "platform_local_identity"};

// A state that no longer satisfies what the lease requires; the detail
// names the requirement.
StoreError lease_precondition(std::string detail) {
  return StoreError::invalid_stored_data("remote-apply lease precondition: " + std::move(detail));
}

constexpr std::string_view prepared_context_sql =
    "SELECT prepared_context_json FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view lease_facts_exist_sql =
    "SELECT COUNT(*) FROM remote_apply_lease_facts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";

constexpr std::string_view insert_lease_facts_sql =
    "INSERT INTO remote_apply_lease_facts(root_key,operation_id,attempt_number,source_local_identity,"
    "prior_identity_generation,target_identity_generation,target_root_tag,target_file_identity,parent_form,"
    "parent_relative_path,parent_local_identity,parent_expected_identity,protected_component,item_kind,"
    "logical_size,modified_unix_ms,expected_usn,content_version,content_fingerprint) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)";

constexpr std::string_view store_context_sql =
    "UPDATE remote_apply_checkpoints SET prepared_context_json=?1 WHERE root_key=?2 AND operation_id=?3"
    " AND prepared_context_json IS NULL";

constexpr std::string_view folder_children_sql =
    "SELECT EXISTS(SELECT 1 FROM platform_item_links AS link WHERE link.root_key=?1 AND link.item_id=?2"
    " AND link.link_state='present'"
    " AND (EXISTS(SELECT 1 FROM sync_tree_items AS tree WHERE tree.root_key=link.root_key"
    " AND tree.item_id=link.item_id AND tree.kind='folder')"
    " OR EXISTS(SELECT 1 FROM local_objects AS folder WHERE folder.root_key=link.root_key"
    " AND folder.platform_key=link.platform_local_identity AND folder.kind='folder' AND folder.lifecycle='present'))"
    " AND ((link.platform_local_identity IS NOT NULL AND EXISTS(SELECT 1 FROM local_objects AS child"
    " WHERE child.root_key=link.root_key AND child.lifecycle<>'replaced'"
    " AND json_extract(child.current_placement,'$.stable_parent.platform_key')=lower(hex(link.platform_local_identity))))"
    " OR EXISTS(SELECT 1 FROM sync_tree_items AS child_item JOIN platform_item_links AS child_link"
    " ON child_link.root_key=child_item.root_key AND child_link.item_id=child_item.item_id"
    " WHERE child_item.root_key=link.root_key AND child_item.parent_item_id=link.item_id"
    " AND child_link.link_state='present')))";


StoredPreparedRemoteApplyContext context_from_facts(const RemoteApplyLeaseFacts& facts,
                                                    std::optional<StoredExactRemoteContentBinding> binding) {
  StoredPreparedRemoteApplyContext c;
  c.source_file_key = facts.source_local_identity;
  c.prior_identity_generation = facts.prior_identity_generation;
  c.target_identity_generation = facts.target_identity_generation;
  c.target_file_identity = facts.target_file_identity;
  if (facts.destination_parent) c.destination_parent = stored_prepared_parent(*facts.destination_parent);
  c.protected_component = facts.protected_component;
  c.item_kind = facts.item_kind;
  c.logical_size = facts.logical_size;
  c.modified_unix_ms = facts.modified_unix_ms;
  c.expected_usn = facts.expected_usn;
  c.exact_content_binding = std::move(binding);
  return c;
}

// A later claim of the same attempt: the stored context is the lease; it must
// still be exactly what this code would write for it.
std::expected<PreparedRemoteApplyLease, StoreError> replay(StateStore& store, const RootKey& root_key,
                                                           const RemoteApplyCheckpointRecord& checkpoint,
                                                           RemoteApplyLeaseProbe lease_probe,
                                                           const std::string& stored_text) {
  auto facts_rows = store.connection().query_i64(lease_facts_exist_sql,
                                                 {root_key.view(), checkpoint.operation_id, checkpoint.attempt_number});
  if (!facts_rows) return std::unexpected(store_error_at(StoreOperation::load, facts_rows.error()));
  if (*facts_rows != 1) return broken_stored_data("prepared context without lease facts");
  auto context = json::read<StoredPreparedRemoteApplyContext>(stored_text);
  if (!context) return broken_stored_data("prepared context: " + context.error().describe());
  if (json::write(*context) != stored_text) return broken_stored_data("prepared context is not canonical");

  RemoteApplyLeaseFacts facts;
  facts.checkpoint = checkpoint;
  facts.source_local_identity = context->source_file_key;
  facts.prior_identity_generation = context->prior_identity_generation;
  facts.target_identity_generation = context->target_identity_generation;
  facts.target_file_identity = context->target_file_identity;
  if (context->destination_parent) {
    auto parent = prepared_parent_from_stored(*context->destination_parent);
    if (!parent) return broken_stored_data("prepared context parent");
    facts.destination_parent = *parent;
  }
  facts.protected_component = context->protected_component;
  facts.item_kind = context->item_kind;
  facts.logical_size = context->logical_size;
  facts.modified_unix_ms = context->modified_unix_ms;
  facts.expected_usn = context->expected_usn;
  if (context->exact_content_binding) {
    auto binding = exact_remote_content_binding_from_stored(*context->exact_content_binding);
    if (!binding) return broken_stored_data("prepared context content binding");
    facts.exact_content_binding = *binding;
  }
  facts.caller_value = lease_probe;
  auto built = build_remote_apply_lease_facts(std::move(facts));
  if (!built) return broken_stored_data("prepared context facts");
  return PreparedRemoteApplyLease{checkpoint, std::move(*built), std::move(*context), false};
}

std::expected<RemoteApplyTask, StoreError> read_remote_apply_payload(const std::string& text) {
  auto doc = json::read<StoredOperationPayloadDocument>(text);
  if (!doc) return broken_stored_data("task payload: " + doc.error().describe());
  const auto* metadata = std::get_if<MetadataPayload>(&doc->payload);
  if (!metadata || !metadata->task.remote_apply())
    return broken_stored_data("task payload is not a remote-apply payload");
  return *metadata->task.remote_apply();
}

// Payload effects are numbered from UpdateOnlineOnly, checkpoint effects
// from create_placeholder.
bool same_effect(RemoteApplyTaskEffect payload, RemoteApplyEffect checkpoint) {
  return static_cast<int>(payload) + 1 == static_cast<int>(checkpoint);
}

// The one local file a removal of an item that already left the tree acts
// on: the item's only live object, clean and at the USN its link was last
// validated at, one generation behind the link the claim advanced. With no
// tree row left, its placement is the only record of where the file is.
// ?1 root, ?2 item, ?3 operation, ?4 revision, ?5 the checkpoint's generation.
constexpr std::string_view vanished_object_sql =
    "SELECT object.platform_key, object.platform_identity_generation, object.observed_usn, object.kind,"
    " object.current_size, object.current_modified_100ns, platform.registration_tag, task.payload,"
    " CASE WHEN json_type(object.current_placement,'$.stable_parent.platform_key')='text'"
    " THEN json_extract(object.current_placement,'$.stable_parent.platform_key') END,"
    " CASE WHEN json_type(object.current_placement,'$.stable_parent.creation_100ns')='integer'"
    " THEN json_extract(object.current_placement,'$.stable_parent.creation_100ns') END,"
    " CASE WHEN json_type(object.current_placement,'$.stable_parent.kind')='text'"
    " THEN json_extract(object.current_placement,'$.stable_parent.kind') END,"
    " CASE WHEN json_type(object.current_placement,'$.component')='text'"
    " THEN json_extract(object.current_placement,'$.component') END"
    " FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN sync_root_platforms AS platform ON platform.root_key=object.root_key AND platform.platform='windows'"
    " JOIN operation_tasks AS task ON task.root_key=object.root_key AND task.operation_id=?3"
    " WHERE object.root_key=?1 AND object.linked_item_id=?2 AND object.lifecycle='present'"
    " AND object.dirty_state='clean' AND object.platform_key=link.platform_local_identity"
    " AND object.observed_usn>0 AND object.observed_usn=link.last_validated_usn AND object.journal_id IS NOT NULL"
    " AND object.platform_identity_generation=state.platform_identity_generation"
    " AND link.identity_generation=?5 AND link.identity_generation=object.platform_identity_generation+1"
    " AND link.link_state='present'"
    " AND state.applied_revision=?4 AND state.pending_revision=?4 AND state.pending_remote_action='tombstone'"
    " AND state.local_mutation_state='clean' AND state.conflict_state='none'"
    " AND (SELECT COUNT(*) FROM local_objects AS live WHERE live.root_key=object.root_key"
    " AND live.linked_item_id=object.linked_item_id AND live.lifecycle<>'replaced')=1";

// The 1970 epoch in the 100 ns units since 1601 that file times use.
constexpr std::int64_t unix_epoch_100ns = 116444736000000000;

std::expected<RootTag, StoreError> registration_root_tag(const Bytes& registration_tag) {
  if (registration_tag.size() != 16) return broken_stored_data("registration tag");
  RootTag root_tag{};
  std::copy(registration_tag.begin(), registration_tag.end(), root_tag.begin());
  return root_tag;
}

struct VanishedObject {
  Bytes platform_key;
  std::int64_t generation = 0;
  std::int64_t observed_usn = 0;
  std::optional<RemoteItemKind> kind;  // none for a word that names no kind
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  Bytes registration_tag;
  std::string payload;
  // Placement members of the types they must have, else none.
  std::optional<std::string> parent_key;
  std::optional<std::int64_t> parent_creation;
  std::optional<std::string> parent_kind;
  std::optional<std::string> component;
};

sql::Result<VanishedObject> vanished_object_of(const sql::Row& row) {
  VanishedObject o;
  sql::RowColumns columns(row);
  columns(o.platform_key)(o.generation)(o.observed_usn).known_word(o.kind, remote_item_kind_from_word);
  columns(o.size)(o.modified_100ns)(o.registration_tag)(o.payload)(o.parent_key)(o.parent_creation)(o.parent_kind);
  columns(o.component);
  return columns.finish(std::move(o));
}

// The task the removal was planned with: a plain same-link removal whose
// size and time were taken from this very file.
std::expected<RemoteApplyTask, StoreError> vanished_removal_task(const VanishedObject& o) {
  auto doc = json::read<StoredOperationPayloadDocument>(o.payload);
  if (!doc) return broken_stored_data("task payload: " + doc.error().describe());
  const auto* metadata = std::get_if<MetadataPayload>(&doc->payload);
  const RemoteApplyTask* task = metadata ? metadata->task.remote_apply() : nullptr;
  if (!task || task->effect != RemoteApplyTaskEffect::remove_same_link || task->depends_on_operation_id)
    return std::unexpected(lease_precondition("task is not a plain same-link removal"));
  if (o.size < 0 || task->logical_size != static_cast<std::uint64_t>(o.size))
    return std::unexpected(lease_precondition("task size differs from the local file"));
  // The task's time was taken from this file; it must convert back exactly.
  if (o.modified_100ns < unix_epoch_100ns || (o.modified_100ns - unix_epoch_100ns) % 10000 != 0 ||
      static_cast<std::uint64_t>((o.modified_100ns - unix_epoch_100ns) / 10000) != task->modified_unix_ms)
    return std::unexpected(lease_precondition("task time differs from the local file"));
  return *task;
}

// The parent the local file was found under: the root anchor, which must
// still be the root's directory and tag, or a linked folder.
std::expected<PreparedDestinationParent, StoreError> vanished_parent(StateStore& store, const RootKey& root_key,
                                                                     const VanishedObject& o, const RootTag& root_tag,
                                                                     std::string_view item_id) {
  if (o.parent_kind == std::optional<std::string>("root_anchor")) {
    auto current = root_anchor_is_current(store, root_key, *o.parent_key, root_tag);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return std::unexpected(lease_precondition("root directory or root tag changed"));
    return ScopeRootRelativeParent{"/"};
  }
  auto parent = load_parent_folder_by_key(store, root_key.view(), *o.parent_key, *o.parent_creation, item_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent) return broken_stored_data("parent folder of the local file is not linked");
  const ParentFolderLink& p = **parent;
  if (p.platform_key.size() != 32 || p.identity_generation < 1)
    return broken_stored_data("parent folder link");
  auto token = LinkToken::from_bytes(p.link_token);
  if (!token) return broken_stored_data("parent folder link token");
  const PlaceholderIdentityBlob expected =
      write_placeholder_identity_blob({root_tag, *token, static_cast<std::uint64_t>(p.identity_generation)});
  auto pair = decode_link_identity_pair(p.platform_key, expected);
  if (!pair)
    return broken_stored_data("parent folder identity: " + std::string(word(pair.error())));
  return PlatformIdentityParent{pair->key, pair->identity};
}

// The identity the placeholder is to carry (under `generation`) and the
// caller's value complete the facts, which must then validate.
std::expected<RemoteApplyLeaseFacts, StoreError> completed_facts(RemoteApplyLeaseFacts facts, const RootTag& root_tag,
                                                                 std::uint64_t generation,
                                                                 RemoteApplyLeaseProbe lease_probe) {
  auto blob = write_placeholder_identity_blob({root_tag, facts.checkpoint.link_token, generation});
  facts.target_file_identity.assign(blob.begin(), blob.end());
  facts.caller_value = lease_probe;
  auto built = build_remote_apply_lease_facts(std::move(facts));
  if (!built) return broken_stored_data("lease facts do not validate");
  return std::move(*built);
}

// The removal of a local file whose item the remote tree no longer lists:
// every fact comes from the file's local object, its placement and the
// parent it was found under, since there is no tree row to derive them from.
std::expected<RemoteApplyLeaseFacts, StoreError> vanished_item_removal_facts(
    StateStore& store, const RootKey& root_key, const RemoteApplyCheckpointRecord& checkpoint,
    RemoteApplyLeaseProbe lease_probe) {
  if (!sql::fits_integer(checkpoint.revision) || !sql::fits_integer(checkpoint.identity_generation))
    return std::unexpected(lease_precondition("value out of range"));
  auto row = store.connection().query_single_row(
      vanished_object_sql,
      {root_key.view(), checkpoint.item_id, checkpoint.operation_id, checkpoint.revision,
       checkpoint.identity_generation},
      vanished_object_of);
  if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "vanished item's local object"));
  const VanishedObject& o = *row;
  auto task = vanished_removal_task(o);
  if (!task) return std::unexpected(task.error());
  if (!o.parent_key || !o.parent_creation || *o.parent_creation < 0)
    return broken_stored_data("local object placement has no stable parent");
  auto root_tag = registration_root_tag(o.registration_tag);
  if (!root_tag) return std::unexpected(root_tag.error());

  RemoteApplyLeaseFacts facts;
  facts.checkpoint = checkpoint;
  auto parent = vanished_parent(store, root_key, o, *root_tag, checkpoint.item_id);
  if (!parent) return std::unexpected(parent.error());
  facts.destination_parent = std::move(*parent);
  if (!o.component) return broken_stored_data("local object placement has no component");
  if (!o.kind || (*o.kind == RemoteItemKind::folder && o.size != 0))
    return broken_stored_data("local object kind");
  if (o.generation < 1 || o.observed_usn < 1)
    return broken_stored_data("local object generation or USN");
  facts.item_kind = *o.kind;
  facts.source_local_identity = o.platform_key;
  facts.prior_identity_generation = static_cast<std::uint64_t>(o.generation);
  facts.target_identity_generation = static_cast<std::uint64_t>(o.generation) + 1;
  facts.expected_usn = static_cast<std::uint64_t>(o.observed_usn);
  facts.protected_component = *o.component;
  facts.logical_size = static_cast<std::uint64_t>(o.size);
  facts.modified_unix_ms = task->modified_unix_ms;
  return completed_facts(std::move(facts), *root_tag, checkpoint.identity_generation, lease_probe);
}

// The link and runtime state the lease stands on, as the claim left them.
std::expected<void, StoreError> check_target_link(const RemoteApplyTargetRow& t,
                                                  const RemoteApplyCheckpointRecord& checkpoint) {
  if (!t.parent_is_scope_top && t.parent_kind != RemoteItemKind::folder)
    return std::unexpected(lease_precondition("parent is not a folder"));
  if (t.link_state != PlatformLinkState::present) return std::unexpected(lease_precondition("link is not present"));
  if (t.link_identity_generation < 1) return broken_stored_data("link identity generation");
  if (static_cast<std::uint64_t>(t.link_identity_generation) != checkpoint.identity_generation)
    return std::unexpected(lease_precondition("link identity generation moved"));
  if (!t.platform_identity_generation) return std::unexpected(lease_precondition("runtime state has no identity generation"));
  if (*t.platform_identity_generation < 1) return broken_stored_data("runtime identity generation");
  return {};
}

// The scope root, the parent's present link, or none when the parent has no
// present link.
std::expected<std::optional<PreparedDestinationParent>, StoreError> target_parent(const RemoteApplyTargetRow& t,
                                                                                 const RootTag& root_tag) {
  if (t.parent_is_scope_top) return ScopeRootRelativeParent{t.scope_virtual_path};
  if (t.parent_link_state != PlatformLinkState::present) return std::nullopt;
  if (!t.parent_platform_local_identity || t.parent_platform_local_identity->size() != 32)
    return std::unexpected(lease_precondition("parent link has no platform identity"));
  if (!t.parent_link_token || t.parent_link_token->size() != 32)
    return broken_stored_data("parent link token");
  if (!t.parent_identity_generation) return std::unexpected(lease_precondition("parent link generation"));
  if (*t.parent_identity_generation < 1) return broken_stored_data("parent link generation");
  PlatformIdentityParent parent;
  parent.platform_key = *PlatformKey::from_bytes(*t.parent_platform_local_identity);
  parent.expected_identity = write_placeholder_identity_blob(
      {root_tag, *LinkToken::from_bytes(*t.parent_link_token), static_cast<std::uint64_t>(*t.parent_identity_generation)});
  return parent;
}

// The exact content the effect binds: the resident content a dehydration
// gives up, or the pending content of any other effect but a relocation.
std::expected<std::optional<ExactRemoteContentBinding>, StoreError> target_content_binding(
    const RemoteApplyTargetRow& t, const RemoteApplyCheckpointRecord& checkpoint) {
  std::optional<std::int64_t> version;
  const std::optional<std::string>* fingerprint = nullptr;
  if (checkpoint.effect == RemoteApplyEffect::dehydrate_residency) {
    version = t.content_version;
    fingerprint = &t.content_fingerprint;
  } else if (checkpoint.effect != RemoteApplyEffect::relocate_same_link) {
    version = t.pending_content_version;
    fingerprint = &t.pending_content_fingerprint;
  }
  if (!version || *version < 1 || !fingerprint || !*fingerprint) return std::nullopt;
  auto parsed = parse_content_hash_hex(**fingerprint);
  if (!parsed) return std::nullopt;
  if (!t.size || *t.size < 0) return broken_stored_data("tree size of a bound content");
  return ExactRemoteContentBinding{static_cast<std::uint64_t>(*version), static_cast<std::uint64_t>(*t.size), *parsed,
                                   false};
}

std::expected<RemoteApplyLeaseFacts, StoreError> fresh_facts(StateStore& store, const RootKey& root_key,
                                                             const RemoteApplyCheckpointRecord& checkpoint,
                                                             RemoteApplyLeaseProbe lease_probe) {
  const bool count_tombstoned_parents = checkpoint.effect == RemoteApplyEffect::remove_same_link;
  auto row = read_remote_apply_target_row(store, root_key, checkpoint.item_id, checkpoint.operation_id,
                                          count_tombstoned_parents);
  if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "remote-apply target row"));
  const RemoteApplyTargetRow& t = *row;
  if (auto link = check_target_link(t, checkpoint); !link) return std::unexpected(link.error());
  auto root_tag = registration_root_tag(t.registration_tag);
  if (!root_tag) return std::unexpected(root_tag.error());

  RemoteApplyLeaseFacts facts;
  facts.checkpoint = checkpoint;
  facts.prior_identity_generation = static_cast<std::uint64_t>(*t.platform_identity_generation);
  facts.target_identity_generation = static_cast<std::uint64_t>(t.link_identity_generation);
  auto parent = target_parent(t, *root_tag);
  if (!parent) return std::unexpected(parent.error());
  facts.destination_parent = std::move(*parent);
  facts.item_kind = t.kind;
  auto task = read_remote_apply_payload(t.task_payload);
  if (!task) return std::unexpected(task.error());
  if (!same_effect(task->effect, checkpoint.effect))
    return broken_stored_data("payload effect differs");
  if (facts.item_kind == RemoteItemKind::folder && task->logical_size != 0)
    return broken_stored_data("folder payload with a size");
  auto binding = target_content_binding(t, checkpoint);
  if (!binding) return std::unexpected(binding.error());
  facts.exact_content_binding = *binding;

  facts.source_local_identity = t.platform_local_identity;
  if (t.last_validated_usn) {
    if (*t.last_validated_usn < 0) return broken_stored_data("negative validated USN");
    facts.expected_usn = static_cast<std::uint64_t>(*t.last_validated_usn);
  }
  facts.protected_component = t.name;
  facts.modified_unix_ms = task->modified_unix_ms;
  facts.logical_size = facts.exact_content_binding ? facts.exact_content_binding->logical_size : task->logical_size;
  const std::uint64_t generation = facts.target_identity_generation;
  return completed_facts(std::move(facts), *root_tag, generation, lease_probe);
}

}  // namespace

std::string_view word(LeaseParentForm form) noexcept { return word_in(lease_parent_form_words, form); }

std::optional<LeaseParentForm> lease_parent_form_from_word(std::string_view text) noexcept {
  return find_word<LeaseParentForm>(lease_parent_form_words, text);
}

void read_lease_parent(sql::RowColumns& columns, LeaseParent& parent) {
  columns.word(parent.form, lease_parent_form_from_word)(parent.local_identity)(parent.expected_identity);
}

Digest32 remote_apply_binding_digest(const RootKey& root_key, const RemoteApplyLeaseFacts& facts) {
  const auto& c = facts.checkpoint;
  Sha256Writer w;
  w.tag("velmora-sync/remote-apply-binding/v1");
  w.framed_be(root_key.view()).framed_be(c.operation_id).u64_be(c.attempt_number).u64_be(c.revision);
  w.u64_be(facts.modified_unix_ms);
  if (facts.source_local_identity) w.u8(1).framed_be(*facts.source_local_identity);
  else w.u8(0);
  w.u64_be(facts.prior_identity_generation).u64_be(facts.target_identity_generation);
  w.framed_be(facts.target_file_identity);
  if (!facts.destination_parent) {
    w.u8(0);
  } else if (const auto* rel = std::get_if<ScopeRootRelativeParent>(&*facts.destination_parent)) {
    w.u8(1).framed_be(rel->relative_path);
  } else {
    const auto& p = std::get<PlatformIdentityParent>(*facts.destination_parent);
    w.u8(2).framed_be(p.platform_key.view()).framed_be(p.expected_identity);
  }
  w.framed_be(facts.protected_component);
  w.u8(facts.item_kind == RemoteItemKind::file ? 1 : 2);
  if (facts.expected_usn) w.u8(1).u64_be(*facts.expected_usn);
  else w.u8(0);
  const auto& b = *facts.exact_content_binding;
  w.u64_be(b.content_version).u64_be(b.logical_size);
  w.u8(b.fingerprint.algorithm() == ContentFingerprintAlgorithm::md5 ? 1 : 2);
  w.framed_be(b.fingerprint.bytes());
  w.bytes(c.link_token.view()).u64_be(c.identity_generation);
  return w.finish();
}

namespace {
// The facts of an attempt leased for the first time, written as its lease
// facts row and its stored context.
std::expected<PreparedRemoteApplyLease, StoreError> fresh_lease(StateStore& store, const RootKey& root_key,
                                                                const RemoteApplyCheckpointRecord& checkpoint,
                                                                RemoteApplyLeaseProbe lease_probe);
}  // namespace

std::expected<PreparedRemoteApplyLease, StoreError> prepare_remote_apply_lease(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              const RemoteApplyCheckpointRecord& checkpoint,
                                                                              RemoteApplyLeaseProbe lease_probe) {
  auto& conn = store.connection();
  auto stored = conn.query_single_row(prepared_context_sql, {root_key.view(), checkpoint.operation_id},
                                      [](const sql::Row& row) { return row.opt_text(0); });
  if (!stored) return std::unexpected(store_error_at(StoreOperation::load, stored.error()));
  auto lease = *stored ? replay(store, root_key, checkpoint, lease_probe, **stored)
                       : fresh_lease(store, root_key, checkpoint, lease_probe);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto settled = check_relocate_echo_settled(store, root_key, lease->facts);
  if (!settled) return std::unexpected(std::move(settled.error()));
  lease->relocate_echo_settled = *settled;
  return lease;
}

namespace {

// The facts of an attempt leased for the first time: from the item's tree
// row, or, for a removal whose item already left the tree (its eligibility
// says the local object alone may stand for it), from its local object.
std::expected<RemoteApplyLeaseFacts, StoreError> first_lease_facts(StateStore& store, const RootKey& root_key,
                                                                   const RemoteApplyCheckpointRecord& checkpoint,
                                                                   RemoteApplyLeaseProbe lease_probe) {
  bool vanished_item = false;
  if (checkpoint.effect == RemoteApplyEffect::remove_same_link) {
    if (!sql::fits_integer(checkpoint.revision)) return std::unexpected(lease_precondition("value out of range"));
    const auto operation = OperationId::from(checkpoint.operation_id);
    if (!operation) return std::unexpected(lease_precondition("operation id is blank or too long"));
    auto eligible = load_eligible_remote_tombstone_task(store, root_key, checkpoint.item_id, *operation,
                                                        static_cast<std::int64_t>(checkpoint.revision));
    if (!eligible) return std::unexpected(std::move(eligible.error()));
    vanished_item = *eligible;
  }
  return vanished_item ? vanished_item_removal_facts(store, root_key, checkpoint, lease_probe)
                       : fresh_facts(store, root_key, checkpoint, lease_probe);
}

// The parent columns of a lease facts row: the form and the values of it.
struct ParentColumns {
  LeaseParentForm form = LeaseParentForm::none;
  std::optional<std::string> relative_path;
  std::optional<Bytes> local_identity;
  std::optional<Bytes> expected_identity;
};

ParentColumns parent_columns(const std::optional<PreparedDestinationParent>& parent) {
  ParentColumns c;
  if (!parent) return c;
  if (const auto* rel = std::get_if<ScopeRootRelativeParent>(&*parent)) {
    c.form = LeaseParentForm::scope_root_relative;
    c.relative_path = rel->relative_path;
    return c;
  }
  const auto& p = std::get<PlatformIdentityParent>(*parent);
  c.form = LeaseParentForm::platform_local_identity;
  c.local_identity = Bytes(p.platform_key.bytes().begin(), p.platform_key.bytes().end());
  c.expected_identity = Bytes(p.expected_identity.begin(), p.expected_identity.end());
  return c;
}

// Writes the lease facts row and the checkpoint's prepared context.
std::expected<void, StoreError> store_lease(StateStore& store, const RootKey& root_key,
                                            const RemoteApplyCheckpointRecord& checkpoint,
                                            const RemoteApplyLeaseFacts& facts, const PlaceholderIdentity& identity,
                                            const std::optional<Digest32>& digest, const std::string& context_text) {
  auto& conn = store.connection();
  const ParentColumns parent = parent_columns(facts.destination_parent);
  const Bytes root_tag(identity.root_tag.begin(), identity.root_tag.end());
  std::optional<std::uint64_t> content_version;
  if (facts.exact_content_binding) content_version = facts.exact_content_binding->content_version;
  auto inserted = conn.execute(
      insert_lease_facts_sql,
      {root_key.view(), checkpoint.operation_id, checkpoint.attempt_number, facts.source_local_identity,
       facts.prior_identity_generation, facts.target_identity_generation, root_tag, facts.target_file_identity,
       word(parent.form), parent.relative_path, parent.local_identity, parent.expected_identity, facts.protected_component,
       word(facts.item_kind), facts.logical_size, facts.modified_unix_ms, facts.expected_usn, content_version, digest});
  if (!inserted) return std::unexpected(store_error_at(StoreOperation::write, inserted.error()));
  if (*inserted != 1) return broken_stored_data("lease facts insert changed no row");
  auto updated = conn.execute(store_context_sql, {context_text, root_key.view(), checkpoint.operation_id});
  if (!updated) return std::unexpected(store_error_at(StoreOperation::write, updated.error()));
  if (*updated != 1) return broken_stored_data("prepared context already stored");
  return {};
}

std::expected<PreparedRemoteApplyLease, StoreError> fresh_lease(StateStore& store, const RootKey& root_key,
                                                                const RemoteApplyCheckpointRecord& checkpoint,
                                                                RemoteApplyLeaseProbe lease_probe) {
  auto facts = first_lease_facts(store, root_key, checkpoint, lease_probe);
  if (!facts) return std::unexpected(facts.error());

  std::optional<StoredExactRemoteContentBinding> stored_binding;
  std::optional<Digest32> digest;
  if (facts->exact_content_binding) {
    auto sb = stored_exact_remote_content_binding(*facts->exact_content_binding);
    if (!sb) return broken_stored_data("content binding has no stored form");
    stored_binding = std::move(*sb);
    digest = remote_apply_binding_digest(root_key, *facts);
  }
  auto identity = parse_placeholder_identity_blob(facts->target_file_identity);
  if (!identity) return broken_stored_data("target file identity");
  StoredPreparedRemoteApplyContext context = context_from_facts(*facts, stored_binding);
  const std::string context_text = json::write(context);

  for (std::uint64_t v : {checkpoint.attempt_number, facts->prior_identity_generation,
                          facts->target_identity_generation, facts->logical_size, facts->modified_unix_ms,
                          facts->expected_usn.value_or(0),
                          facts->exact_content_binding ? facts->exact_content_binding->content_version : 0})
    if (!sql::fits_integer(v)) return std::unexpected(lease_precondition("value out of range"));

  auto stored = store_lease(store, root_key, checkpoint, *facts, *identity, digest, context_text);
  if (!stored) return std::unexpected(stored.error());
  return PreparedRemoteApplyLease{checkpoint, std::move(*facts), std::move(context), false};
}

}  // namespace

std::expected<bool, StoreError> folder_link_has_local_children(StateStore& store, const RootKey& root_key,
                                                              std::string_view item_id) {
  auto r = store.connection().query_i64(folder_children_sql, {root_key.view(), item_id});
  if (!r) return std::unexpected(store_error_at(StoreOperation::load, r.error()));
  return *r != 0;
}

}  // namespace velmora::core

#include "store/placeholders/replacement_bind.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "model/item_state/placement.h"
#include "model/item_state/platform_key_hex.h"
#include "store/db/row_columns.h"
#include "store/db/store_transaction.h"
#include "store/echo/echoed_file_update_fingerprint.h"
#include "store/local_objects/successor_lane.h"
#include "store/observations/kind_digest_id.h"
#include "store/reservations/bind_classification.h"

namespace velmora::core {
namespace {

constexpr std::string_view bind_facts_sql =
    "SELECT tree.name, scope.virtual_path, platform.registration_tag,"
    " EXISTS(SELECT 1 FROM scope_root_identities AS root_item WHERE root_item.root_key=bind.root_key"
    "  AND root_item.scope_id=bind.scope_id AND root_item.item_id=tree.parent_item_id),"
    " EXISTS(SELECT 1 FROM scope_root_identities AS root_item WHERE root_item.root_key=bind.root_key"
    "  AND root_item.scope_id=bind.scope_id AND root_item.item_id=bind.item_id),"
    " parent_link.platform_local_identity, parent_link.link_state, parent_link.link_token,"
    " parent_link.identity_generation,"
    " json_extract(new.current_placement, '$.component'), json_extract(new.current_placement, '$.collision_key'),"
    " json_extract(new.current_placement, '$.stable_parent.platform_key'),"
    " json_extract(new.current_placement, '$.stable_parent.kind')"
    " FROM local_replacement_bind_obligations AS bind"
    " JOIN local_objects AS new ON new.root_key=bind.root_key AND new.local_object_id=bind.new_local_object_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=bind.root_key AND tree.item_id=bind.item_id"
    "  AND tree.tombstone=0 AND tree.kind='file' AND tree.scope_id=bind.scope_id"
    " JOIN sync_scopes AS scope ON scope.root_key=bind.root_key AND scope.scope_id=bind.scope_id"
    "  AND scope.role IN ('owner', 'collaborator')"
    " JOIN sync_root_platforms AS platform ON platform.root_key=bind.root_key AND platform.platform='windows'"
    " LEFT JOIN sync_tree_items AS parent ON parent.root_key=tree.root_key AND parent.item_id=tree.parent_item_id"
    "  AND parent.tombstone=0"
    " LEFT JOIN platform_item_links AS parent_link ON parent_link.root_key=parent.root_key"
    "  AND parent_link.item_id=parent.item_id"
    " WHERE bind.root_key=?1 AND bind.item_id=?2 AND bind.file_update_operation_id=?3 AND bind.state='pending'";

// A first attempt needs a clean record; a retry needs the last attempt to
// have failed on a file in use. The count is the compare-and-set that makes
// a concurrently prepared attempt win once.
constexpr std::string_view count_attempt_sql =
    "UPDATE local_replacement_bind_obligations SET attempt_count=?4, failure_category=NULL"
    " WHERE root_key=?1 AND item_id=?2 AND file_update_operation_id=?3 AND state='pending' AND attempt_count=?5"
    " AND ((?5=0 AND failure_category IS NULL) OR (?5>0 AND failure_category='file_in_use'))";

struct BindFacts {
  std::string name;
  std::string virtual_path;
  sql::Bytes registration_tag;
  bool parent_is_scope_root = false;
  bool item_is_scope_root = false;
  std::optional<sql::Bytes> parent_identity;
  std::optional<std::string> parent_link_state;
  std::optional<sql::Bytes> parent_link_token;
  std::optional<std::int64_t> parent_generation;
  std::optional<std::string> component;
  std::optional<std::string> collision_key;
  std::optional<std::string> stable_parent_key;
  std::optional<std::string> stable_parent_kind;
};

sql::Result<BindFacts> read_bind_facts(const sql::Row& row) {
  BindFacts f;
  return sql::RowColumns(row)(f.name)(f.virtual_path)(f.registration_tag)(f.parent_is_scope_root)(
             f.item_is_scope_root)(f.parent_identity)(f.parent_link_state)(f.parent_link_token)(f.parent_generation)(
             f.component)(f.collision_key)(f.stable_parent_key)(f.stable_parent_kind)
      .finish(std::move(f));
}

// The facts as read, checked for what every parent form needs.
struct CheckedFacts {
  BindFacts facts;
  PlatformKey stable_parent;
  RootTag registration_tag{};
};

std::expected<CheckedFacts, StoreError> check_bind_facts(BindFacts f) {
  CheckedFacts c;
  if (!f.component || f.name != *f.component) return std::unexpected(invalid_stored_data_at_load("bind name differs from file"));
  if (!f.collision_key) return std::unexpected(invalid_stored_data_at_load("bind file without collision key"));
  if (f.stable_parent_kind != "platform_directory" && f.stable_parent_kind != "root_anchor")
    return std::unexpected(invalid_stored_data_at_load("bind file under an unknown parent kind"));
  auto key = f.stable_parent_key ? parse_platform_key_hex(*f.stable_parent_key) : std::nullopt;
  if (!key) return std::unexpected(invalid_stored_data_at_load("bind file parent key"));
  if (f.registration_tag.size() != c.registration_tag.size())
    return std::unexpected(invalid_stored_data_at_load("bind root registration tag"));
  if (!parse_rooted_placement(PlacementPlatform::windows, f.virtual_path))
    return std::unexpected(invalid_stored_data_at_load("bind scope path"));
  c.stable_parent = *key;
  std::copy(f.registration_tag.begin(), f.registration_tag.end(), c.registration_tag.begin());
  c.facts = std::move(f);
  return c;
}

std::expected<BindParent, StoreError> linked_parent(const CheckedFacts& c) {
  const BindFacts& f = c.facts;
  const auto token = f.parent_link_token ? LinkToken::from_bytes(*f.parent_link_token) : std::nullopt;
  const bool same_key = f.parent_identity && std::equal(f.parent_identity->begin(), f.parent_identity->end(),
                                                        c.stable_parent.bytes().begin(), c.stable_parent.bytes().end());
  if (f.parent_link_state != "present" || !same_key || !token || !f.parent_generation || *f.parent_generation <= 0)
    return std::unexpected(invalid_stored_data_at_load("bind parent link"));
  const PlaceholderIdentityBlob blob = write_placeholder_identity_blob(
      {c.registration_tag, *token, static_cast<std::uint64_t>(*f.parent_generation)});
  auto pair = decode_link_identity_pair(c.stable_parent.bytes(), blob);
  if (!pair) return std::unexpected(invalid_stored_data_at_load("bind parent identity"));
  return BindParent{*pair};
}

std::expected<BindParent, StoreError> resolve_parent(StateStore& store, const RootKey& root_key,
                                                     const ReplacementBindObligation& o, const CheckedFacts& c) {
  const BindFacts& f = c.facts;
  const bool scope_at_root = f.virtual_path == "/";
  if (f.item_is_scope_root || (f.parent_is_scope_root && scope_at_root)) {
    if (f.stable_parent_kind != "root_anchor") return std::unexpected(invalid_stored_data_at_load("bind parent is not the root"));
    auto root = check_root_directory_identity(store, root_key, o.authority_generation, c.stable_parent);
    if (!root) return std::unexpected(std::move(root.error()));
    if (!*root) return std::unexpected(invalid_stored_data_at_load("bind parent is not the root directory"));
    return BindParent{BindParentAtRoot{}};
  }
  if (f.parent_is_scope_root) {
    if (f.stable_parent_kind != "platform_directory")
      return std::unexpected(invalid_stored_data_at_load("bind parent is not a folder"));
    return BindParent{BindParentAtScopePath{f.virtual_path}};
  }
  return linked_parent(c);
}

std::expected<ReplacementBindRequest, StoreError> build_request(StateStore& store, const RootKey& root_key,
                                                                const ReplacementBindObligation& o,
                                                                const LinkToken& token, CheckedFacts c,
                                                                BindParent parent) {
  if (o.new_identity_generation == 0) return std::unexpected(invalid_stored_data_at_load("bind to identity generation 0"));
  auto fingerprint = read_echoed_file_update_fingerprint(store, root_key, o.file_update_operation_id);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  if (!*fingerprint) return std::unexpected(invalid_stored_data_at_load("bind of an update without an echoed fingerprint"));
  const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  auto bind = new_placeholder_bind_request({o.new_local_object_id, o.new_platform_key, c.stable_parent,
                                            c.facts.name, *c.facts.collision_key, false, u(o.logical_size),
                                            **fingerprint, u(o.expected_usn), u(o.local_sequence),
                                            u(o.authority_generation), u(o.new_identity_generation),
                                            u(o.new_identity_generation)});
  if (!bind) return std::unexpected(invalid_stored_data_at_load("placeholder bind request"));
  ReplacementBindRequest r{o, std::move(c.facts.name), std::move(c.facts.virtual_path), std::move(parent), token,
                           write_placeholder_identity_blob({c.registration_tag, token, u(o.new_identity_generation)}),
                           std::move(**fingerprint), std::move(*bind)};
  return r;
}

// Counts the attempt into the request; false when another attempt won or
// the obligation's failure does not allow one.
std::expected<bool, StoreError> count_attempt(StateStore& store, const RootKey& root_key,
                                              ReplacementBindRequest& request) {
  ReplacementBindObligation& o = request.obligation;
  if (o.attempt_count == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(invalid_stored_data_at_load("bind attempt count exhausted"));
  const std::int64_t next = o.attempt_count + 1;
  auto changed = store.connection().execute(
      count_attempt_sql, {root_key.view(), o.item_id, o.file_update_operation_id, next, o.attempt_count});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1) return false;
  o.attempt_count = next;
  return true;
}

using PreparedBind = std::optional<ReplacementBindRequest>;

std::expected<Kept<PreparedBind>, StoreError> prepare_in_transaction(StateStore& store, const RootKey& root_key,
                                                                 const ReplacementBindObligation& o) {
  auto token = classify_replacement_bind(store, root_key, o);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token) return drop(PreparedBind{});
  auto replaced = local_object_replaced_by_successor(store, root_key, o.new_local_object_id);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (*replaced) return std::unexpected(invalid_stored_data_at_load("bind file already replaced"));

  auto row = store.connection().query_single_row(bind_facts_sql, {root_key.view(), o.item_id,
                                                                  o.file_update_operation_id}, &read_bind_facts);
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  auto checked = check_bind_facts(std::move(*row));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto parent = resolve_parent(store, root_key, o, *checked);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto request = build_request(store, root_key, o, **token, std::move(*checked), std::move(*parent));
  if (!request) return std::unexpected(std::move(request.error()));
  auto counted = count_attempt(store, root_key, *request);
  if (!counted) return std::unexpected(std::move(counted.error()));
  if (!*counted) return drop(PreparedBind{});
  return keep(PreparedBind{std::move(*request)});
}

}  // namespace

std::expected<std::optional<ReplacementBindRequest>, StoreError> prepare_replacement_bind(StateStore& store,
                                                                                         const RootKey& root_key,
                                                                                         std::string_view item_id) {
  if (!is_bounded_identifier(item_id)) return refuse_input("invalid item id");
  auto read = read_replacement_bind_obligation(store, root_key, std::nullopt, std::string(item_id), 1);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->empty() || read->front().state != ReplacementBindState::pending) return std::nullopt;
  const ReplacementBindObligation obligation = std::move(read->front());
  return in_transaction(store, sql::TransactionBehavior::deferred,
                        [&] { return prepare_in_transaction(store, root_key, obligation); });
}

namespace {

// The facts the completion rests on, read in one statement: the update's
// echo, receipt, snapshot and the new object must agree with the obligation
// at the request's attempt, and the remote item must still hold the uploaded
// content or have moved on to different content without an open conflict.
constexpr std::string_view echo_proof_sql =
    "SELECT echo.authoritative_echo_revision, receipt.content_version, state.base_content_fingerprint,"
    " object.base_content_size,"
    " (SELECT COALESCE(MAX(attempt.checkpoint_revision), 0) FROM operation_attempts AS attempt"
    "  WHERE attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id)"
    " FROM mutation_echo_expectations AS echo"
    " JOIN local_replacement_bind_obligations AS bind ON bind.root_key=echo.root_key"
    "  AND bind.file_update_operation_id=echo.operation_id AND bind.state='pending' AND bind.attempt_count=?3"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " JOIN local_objects AS object ON object.root_key=bind.root_key"
    "  AND object.local_object_id=bind.new_local_object_id"
    " JOIN item_runtime_states AS state ON state.root_key=bind.root_key AND state.item_id=bind.item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=bind.root_key AND tree.item_id=bind.item_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key"
    "  AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update'"
    " AND receipt.state='reconciled' AND receipt.content_version>0"
    " AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision"
    " AND echo.authoritative_echo_revision=bind.echo_revision"
    " AND state.base_revision=bind.echo_revision AND object.base_remote_revision=bind.echo_revision"
    " AND state.base_content_version=receipt.content_version AND object.base_content_version=receipt.content_version"
    " AND lower(state.base_content_fingerprint)=lower(echo.expected_fingerprint)"
    " AND lower(object.base_fingerprint)=lower(echo.expected_fingerprint)"
    " AND echo.expected_size=bind.logical_size AND snapshot.size=bind.logical_size"
    " AND object.base_content_size=bind.logical_size AND snapshot.checksum=bind.fingerprint"
    " AND tree.tombstone=0 AND tree.scope_id=bind.scope_id"
    " AND ((tree.revision=bind.echo_revision AND tree.size=bind.logical_size"
    "   AND lower(tree.content_hash)=lower(echo.expected_fingerprint) AND state.pending_remote_action='none')"
    "  OR (tree.revision>bind.echo_revision AND state.pending_remote_action='content'"
    "   AND (tree.size IS NOT bind.logical_size OR lower(tree.content_hash) IS NOT lower(echo.expected_fingerprint))"
    "   AND NOT EXISTS(SELECT 1 FROM conflict_records AS conflict WHERE conflict.root_key=bind.root_key"
    "    AND conflict.conflict_id=?4 AND conflict.item_id=bind.item_id AND conflict.conflict_state<>'resolved')))"
    " AND object.platform_key=snapshot.platform_key"
    " AND object.platform_identity_generation=snapshot.platform_identity_generation"
    " AND object.creation_evidence=snapshot.creation_evidence AND object.journal_id IS snapshot.journal_id"
    " AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.observed_usn=bind.expected_usn"
    " AND object.platform_key=bind.new_platform_key"
    " AND object.platform_identity_generation=bind.new_identity_generation"
    " AND object.local_change_sequence=bind.local_sequence AND object.current_size=bind.logical_size"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS later WHERE later.root_key=object.root_key"
    "  AND later.local_object_id=object.local_object_id AND later.sequence>bind.local_sequence)";

constexpr std::string_view move_link_sql =
    "UPDATE platform_item_links SET platform_local_identity=?4, identity_generation=?5, last_validated_usn=?6"
    " WHERE root_key=?1 AND item_id=?2 AND scope_id=?3 AND link_state='present' AND platform_local_identity=?7"
    " AND identity_generation=?8 AND last_validated_usn=?9";
constexpr std::string_view clean_object_sql =
    "UPDATE local_objects SET dirty_state='clean', observed_usn=?3"
    " WHERE root_key=?1 AND local_object_id=?2 AND lifecycle='present' AND dirty_state='dirty' AND platform_key=?4"
    " AND platform_identity_generation=?5 AND local_change_sequence=?6 AND observed_usn=?7 AND linked_item_id=?8"
    " AND linked_scope_id=?9";
constexpr std::string_view clean_runtime_sql =
    "UPDATE item_runtime_states SET local_mutation_state='clean', platform_identity_generation=?4,"
    " placeholder_presence='present'"
    " WHERE root_key=?1 AND item_id=?2 AND scope_id=?3 AND local_mutation_state='dirty'"
    " AND platform_identity_generation=?5";
constexpr std::string_view complete_obligation_sql =
    "UPDATE local_replacement_bind_obligations SET state='completed', failure_category=NULL, completed_usn=?6"
    " WHERE root_key=?1 AND item_id=?2 AND file_update_operation_id=?3 AND new_local_object_id=?4"
    " AND expected_usn=?5 AND state='pending'";
constexpr std::string_view resident_runtime_sql =
    "UPDATE item_runtime_states SET content_presence='resident', content_bound_revision=?3, content_version=?4,"
    " content_fingerprint=?5 WHERE root_key=?1 AND item_id=?2";
constexpr std::string_view drop_ranges_sql = "DELETE FROM resident_ranges WHERE root_key=?1 AND item_id=?2";
constexpr std::string_view whole_range_sql =
    "INSERT INTO resident_ranges(root_key, item_id, content_revision, range_start, range_end_exclusive, committed,"
    " checkpoint_revision) VALUES (?1, ?2, ?3, 0, ?4, 1, ?5)";

struct EchoProof {
  std::int64_t echo_revision = 0;
  std::int64_t content_version = 0;
  std::string base_fingerprint;
  std::int64_t base_size = 0;
  std::int64_t checkpoint_revision = 0;
};

sql::Result<EchoProof> read_echo_proof(const sql::Row& row) {
  EchoProof p;
  return sql::RowColumns(row)(p.echo_revision)(p.content_version)(p.base_fingerprint)(p.base_size)(
             p.checkpoint_revision)
      .finish(std::move(p));
}

// Each guarded update must change exactly its one row; false otherwise.
std::expected<bool, StoreError> apply_completion(sql::Connection& conn, const RootKey& root_key,
                                                 const ReplacementBindObligation& o, std::int64_t usn,
                                                 const EchoProof& proof) {
  const auto once = [&conn](std::string_view statement, sql::Params params) -> std::expected<bool, StoreError> {
    auto changed = conn.execute(statement, params);
    if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
    return *changed == 1;
  };
  const std::string_view root = root_key.view();
  std::expected<bool, StoreError> step =
      once(move_link_sql, {root, o.item_id, o.scope_id, o.new_platform_key.bytes(), o.new_identity_generation, usn,
                           o.old_platform_key.bytes(), o.old_identity_generation, o.old_validated_usn});
  if (step && *step)
    step = once(clean_object_sql, {root, o.new_local_object_id.bytes(), usn, o.new_platform_key.bytes(),
                                   o.new_identity_generation, o.local_sequence, o.expected_usn, o.item_id, o.scope_id});
  if (step && *step)
    step = once(clean_runtime_sql, {root, o.item_id, o.scope_id, o.new_identity_generation, o.old_identity_generation});
  if (step && *step)
    step = once(complete_obligation_sql, {root, o.item_id, o.file_update_operation_id, o.new_local_object_id.bytes(),
                                          o.expected_usn, usn});
  if (step && *step)
    step = once(resident_runtime_sql,
                {root, o.item_id, proof.echo_revision, proof.content_version, proof.base_fingerprint});
  if (!step || !*step) return step;
  // The new file holds the whole uploaded content: whatever ranges the old
  // placeholder had are replaced by one committed range of it.
  if (auto dropped = conn.execute(drop_ranges_sql, {root, o.item_id}); !dropped)
    return std::unexpected(store_db_failure(StoreOperation::write, dropped.error()));
  if (proof.base_size >= 1) {
    auto whole = conn.execute(whole_range_sql, {root, o.item_id, proof.echo_revision, proof.base_size,
                                                proof.checkpoint_revision});
    if (!whole) return std::unexpected(store_db_failure(StoreOperation::write, whole.error()));
  }
  return true;
}

std::expected<Kept<bool>, StoreError> complete_in_transaction(StateStore& store, const RootKey& root_key,
                                                              const ReplacementBindRequest& request,
                                                              std::int64_t usn) {
  const ReplacementBindObligation& o = request.obligation;
  const BindAttempt attempt{o.item_id, o.file_update_operation_id, static_cast<std::uint64_t>(o.attempt_count),
                            o.authority_generation, request.link_token, o.new_local_object_id};
  auto current = is_bind_attempt_current(store, root_key, attempt);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return drop(false);
  ReplacementBindObligation as_pending = o;
  as_pending.state = ReplacementBindState::pending;
  auto token = classify_replacement_bind(store, root_key, as_pending);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token || **token != request.link_token) return drop(false);

  const std::string conflict_id = derive_kind_digest_id("conflict", {root_key.view(), o.item_id});
  auto proof = sql::optional_row(store.connection().query_single_row(
      echo_proof_sql, {root_key.view(), o.file_update_operation_id, o.attempt_count, conflict_id}, &read_echo_proof));
  if (!proof) return std::unexpected(store_db_failure(StoreOperation::load, proof.error()));
  if (!*proof) return drop(false);
  auto applied = apply_completion(store.connection(), root_key, o, usn, **proof);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return *applied ? keep(true) : drop(false);
}

}  // namespace

std::expected<bool, StoreError> complete_replacement_bind(StateStore& store, const RootKey& root_key,
                                                          const ReplacementBindRequest& request,
                                                          std::int64_t observed_usn) {
  if (observed_usn <= 0 || observed_usn < request.obligation.expected_usn) return false;
  return in_transaction(store, sql::TransactionBehavior::deferred,
                        [&] { return complete_in_transaction(store, root_key, request, observed_usn); });
}

}  // namespace velmora::core

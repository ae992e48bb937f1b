#include "store/item_runtime/linked_mutation_target.h"

#include <limits>
#include <utility>

#include "store/db/row_columns.h"
#include "store/roots/item_link_settled.h"
#include "store/roots/remote_item_statements.h"

namespace velmora::core {

namespace {

constexpr std::string_view item_scope_sql = remote_item_sql::tree_scope;
constexpr std::string_view target_tree_sql = remote_item_sql::tree_item_scope_role;
constexpr std::string_view collaborator_root_sql =
    "SELECT EXISTS(SELECT 1 FROM scope_root_identities AS root JOIN sync_scopes AS scope "
    "ON scope.root_key=root.root_key AND scope.scope_id=root.scope_id "
    "WHERE root.root_key=?1 AND root.item_id=?2 AND scope.role='collaborator')";
constexpr std::string_view target_runtime_sql =
    "SELECT applied_revision,pending_remote_action,conflict_state,base_revision,base_content_version,"
    "base_content_fingerprint FROM item_runtime_states WHERE root_key=?1 AND item_id=?2";
constexpr std::string_view object_base_sql =
    "SELECT base_remote_revision,base_content_size,base_content_version,base_fingerprint,linked_scope_id "
    "FROM local_objects WHERE root_key=?1 AND local_object_id=?2";

struct TreeRow {
  std::string scope_id;
  std::string role;
  std::int64_t revision = 0;
  std::int64_t tombstone = 0;
  std::string kind;
};

struct RuntimeRow {
  std::int64_t applied_revision = 0;
  std::string pending_remote_action;
  std::string conflict_state;
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_fingerprint;
};

struct ObjectBaseRow {
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> base_size;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_fingerprint;
  std::optional<std::string> linked_scope_id;
};

sql::Result<TreeRow> map_tree(const sql::Row& row) {
  TreeRow r;
  return sql::RowColumns(row)(r.scope_id)(r.role)(r.revision)(r.tombstone)(r.kind).finish(std::move(r));
}

sql::Result<RuntimeRow> map_runtime(const sql::Row& row) {
  RuntimeRow r;
  return sql::RowColumns(row)(r.applied_revision)(r.pending_remote_action)(r.conflict_state)(r.base_revision)(
             r.base_content_version)(r.base_fingerprint)
      .finish(std::move(r));
}

sql::Result<ObjectBaseRow> map_object_base(const sql::Row& row) {
  ObjectBaseRow r;
  return sql::RowColumns(row)(r.base_revision)(r.base_size)(r.base_content_version)(r.base_fingerprint)(
             r.linked_scope_id)
      .finish(std::move(r));
}

using Failure = std::unexpected<DispatchFailure>;

// A required row: none is `not_ready`, a broken read `store`.
template <class T>
std::expected<T, DispatchFailure> required(sql::Result<T> row) {
  if (row) return std::move(*row);
  return Failure(row.error().is_no_rows() ? DispatchFailure::not_ready : DispatchFailure::store);
}

std::optional<std::int64_t> as_signed(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The plan's base against the object's and the runtime's: all three absent,
// or all three present and equal.
std::expected<void, DispatchFailure> check_bases(const EncodedPayload& plan, const ObjectBaseRow& object,
                                                 const RuntimeRow& runtime) {
  if (!plan.base) {
    const bool object_clear = !object.base_revision && !object.base_content_version && !object.base_fingerprint;
    const bool runtime_clear = !runtime.base_revision && !runtime.base_content_version && !runtime.base_fingerprint;
    if (object_clear && runtime_clear) return {};
    return Failure(DispatchFailure::invalid_input);
  }
  const LocalMutationBaseV1& base = *plan.base;
  auto revision = as_signed(base.revision);
  auto content_version = as_signed(base.content_version);
  if (!revision || !content_version) return Failure(DispatchFailure::not_ready);
  if (*content_version == 0 || !is_sized_text(base.fingerprint)) return Failure(DispatchFailure::invalid_input);
  const bool object_equal = object.base_revision == revision && object.base_content_version == content_version &&
                            object.base_fingerprint == base.fingerprint;
  const bool runtime_equal = runtime.base_revision == revision && runtime.base_content_version == content_version &&
                             runtime.base_fingerprint == base.fingerprint;
  if (!object_equal || !runtime_equal) return Failure(DispatchFailure::invalid_input);
  return {};
}

}  // namespace

std::optional<std::string> read_item_scope_id(StateStore& store, const RootKey& root_key, std::string_view item_id) {
  auto scope = store.connection().query_single_row(
      item_scope_sql, {root_key.view(), item_id}, [](const sql::Row& row) { return row.text(0); },
      sql::Caching::uncached);
  if (!scope || !is_sized_text(*scope)) return std::nullopt;
  return std::move(*scope);
}

std::expected<LinkedMutationTarget, DispatchFailure> resolve_linked_mutation_target(
    StateStore& store, const RootKey& root_key, const EncodedPayload& plan, std::string_view linked_item_id,
    const ReservationParent& parent, bool provisional, std::string_view object_kind,
    const LocalObjectId& local_object_id) {
  auto& conn = store.connection();
  auto settled = check_item_link_settled(store, root_key, plan);
  if (!settled) return Failure(DispatchFailure::store);
  const auto* lane = std::get_if<LinkedLane>(&plan.lane);
  if (!*settled || lane == nullptr || lane->stable_item_id != linked_item_id) {
    return Failure(DispatchFailure::not_ready);
  }

  auto tree = required(conn.query_single_row(target_tree_sql, {root_key.view(), linked_item_id}, map_tree,
                                             sql::Caching::uncached));
  if (!tree) return Failure(tree.error());
  const std::int64_t least_revision = provisional ? 0 : 1;
  if (tree->scope_id != parent.scope_id || (tree->role != "owner" && tree->role != "collaborator") ||
      tree->revision < least_revision || tree->tombstone != 0 || tree->kind != object_kind) {
    return Failure(DispatchFailure::not_ready);
  }
  auto collaborator_root = conn.query_i64(collaborator_root_sql, {root_key.view(), linked_item_id},
                                          sql::Caching::uncached);
  if (!collaborator_root) return Failure(DispatchFailure::store);
  if (*collaborator_root != 0) return Failure(DispatchFailure::not_ready);

  auto runtime = required(conn.query_single_row(target_runtime_sql, {root_key.view(), linked_item_id}, map_runtime,
                                                sql::Caching::uncached));
  if (!runtime) return Failure(runtime.error());
  if (runtime->applied_revision != tree->revision || runtime->applied_revision < least_revision ||
      runtime->pending_remote_action != "none" || runtime->conflict_state != "none") {
    return Failure(DispatchFailure::not_ready);
  }

  auto object = required(conn.query_single_row(object_base_sql, {root_key.view(), local_object_id.bytes()},
                                               map_object_base, sql::Caching::uncached));
  if (!object) return Failure(object.error());
  if (object->linked_scope_id != tree->scope_id) return Failure(DispatchFailure::not_ready);
  auto bases = check_bases(plan, *object, *runtime);
  if (!bases) return Failure(bases.error());
  return LinkedMutationTarget{std::string(linked_item_id), tree->revision};
}

}  // namespace velmora::core

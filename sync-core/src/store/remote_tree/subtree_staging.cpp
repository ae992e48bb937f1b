#include "store/remote_tree/subtree_staging.h"

#include <limits>
#include <optional>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"
#include "store/roots/root_reads.h"

namespace velmora::core {
namespace {

constexpr std::size_t max_stages_per_root = 500;
constexpr std::size_t max_rows_per_append = 256;
constexpr std::size_t max_staged_item_json = 262144;
constexpr std::size_t max_manifest_text = 512;

constexpr std::string_view count_stages_sql = "SELECT COUNT(*) FROM subtree_stage_headers WHERE root_key=?1";
constexpr std::string_view checkpoint_generation_sql = "SELECT generation FROM sync_checkpoints WHERE root_key=?1";
constexpr std::string_view insert_stage_header_sql =
    "INSERT INTO subtree_stage_headers(root_key,stage_id,owner,generations,platform,authority_generation,"
    "checkpoint_generation,position,cause_revision,root_item_id,manifest_id,mutation_id,namespace_generation,"
    "declared_scope,role,expected_count) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)";
// A NULL authority generation on both sides counts as equal.
constexpr std::string_view stage_open_sql =
    "SELECT EXISTS(SELECT 1 FROM subtree_stage_headers WHERE root_key=?1 AND stage_id=?2 AND owner=?3"
    " AND generations=?4 AND authority_generation IS ?5 AND checkpoint_generation=?6 AND accepted=0)";
constexpr std::string_view append_header_sql =
    "SELECT declared_scope,root_item_id,row_count,expected_count,sealed FROM subtree_stage_headers"
    " WHERE root_key=?1 AND stage_id=?2";
constexpr std::string_view staged_folder_sql =
    "SELECT EXISTS(SELECT 1 FROM subtree_stage_rows WHERE root_key=?1 AND stage_id=?2 AND item_id=?3"
    " AND json_extract(item_json,'$.item_type')='folder')";
constexpr std::string_view stage_root_owner_sql =
    "SELECT json_extract(item_json,'$.owner_id') FROM subtree_stage_rows WHERE root_key=?1 AND stage_id=?2"
    " AND ordinal=0";
constexpr std::string_view insert_stage_row_sql =
    "INSERT INTO subtree_stage_rows(root_key,stage_id,item_id,parent_item_id,component_key,ordinal,revision,"
    "item_json) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)";
constexpr std::string_view set_row_count_sql =
    "UPDATE subtree_stage_headers SET row_count=?3 WHERE root_key=?1 AND stage_id=?2";
constexpr std::string_view seal_stage_sql =
    "UPDATE subtree_stage_headers SET sealed=1 WHERE root_key=?1 AND stage_id=?2 AND sealed=0"
    " AND row_count=?3 AND expected_count=?3";
constexpr std::string_view discard_stage_sql =
    "DELETE FROM subtree_stage_headers WHERE root_key=?1 AND stage_id=?2 AND owner=?3 AND accepted=0";

StoreError staging_refusal(std::string detail, StoreErrorKind kind = StoreErrorKind::invalid_stored_data) {
  StoreError e = StoreError::db(StoreOperation::write, kind);
  e.detail = std::move(detail);
  return e;
}

bool valid_stage_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool fits_signed(std::uint64_t v) { return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); }

bool sized_manifest_text(std::string_view text) { return !text.empty() && text.size() <= max_manifest_text; }

// The header and the change that asked for it name the same subtree.
bool request_matches_header(const RemoteChange& change, const SubtreeManifestHeader& header) {
  return header.version == 1 && header.kind == "subtree" && sized_manifest_text(header.generation) &&
         sized_manifest_text(header.root_item_id) && change.operation == RemoteChangeOperation::subtree_resync &&
         change.item_id == header.root_item_id && change.manifest_id == header.manifest_id &&
         change.mutation_id == header.mutation_id;
}

// None without an authority state row as well as while the root is retired:
// a stage records either as NULL.
std::expected<std::optional<std::int64_t>, StoreError> stage_authority_generation(sql::Connection& conn,
                                                                                 const RootKey& root_key) {
  auto row = sql::optional_row(read_active_authority_generation(conn, root_key.view()));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row) return std::optional<std::int64_t>();
  return **row;
}

std::expected<std::int64_t, StoreError> read_checkpoint_generation(sql::Connection& conn, const RootKey& root_key) {
  auto row = sql::optional_row(conn.query_i64(checkpoint_generation_sql, {root_key.view()}));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return row->value_or(0);
}

std::expected<void, StoreError> begin_stage(sql::Connection& conn, const RootKey& root_key,
                                            const SubtreeStageFence& fence, const SubtreeStageBegin& begin) {
  if (!request_matches_header(begin.change, begin.header))
    return std::unexpected(staging_refusal("subtree manifest header does not match its change"));
  if (!valid_stage_id(begin.stage_id)) return std::unexpected(staging_refusal("invalid stage id"));
  if (begin.expected_count == 0) return std::unexpected(staging_refusal("stage announces no rows"));
  if (begin.declared_scope != "subtree:" + begin.header.manifest_id)
    return std::unexpected(staging_refusal("declared scope is not the manifest's"));
  auto stages = conn.query_u64(count_stages_sql, {root_key.view()});
  if (!stages) return std::unexpected(store_db_failure(StoreOperation::load, stages.error()));
  if (*stages >= max_stages_per_root) return std::unexpected(staging_refusal("root holds too many stages"));
  auto authority = stage_authority_generation(conn, root_key);
  if (!authority) return std::unexpected(std::move(authority.error()));
  auto checkpoint = read_checkpoint_generation(conn, root_key);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  if (!fits_signed(begin.change.position) || !fits_signed(begin.change.revision) || begin.expected_count < 0)
    return std::unexpected(staging_refusal("stage position, revision or count out of range"));
  auto inserted = conn.execute(
      insert_stage_header_sql,
      {root_key.view(), begin.stage_id, fence.owner, encode_stage_generations(fence),
       std::string_view(fence.platform == PlacementPlatform::windows ? "windows" : "macos"), *authority, *checkpoint,
       begin.change.position, begin.change.revision, begin.header.root_item_id, begin.header.manifest_id,
       begin.header.mutation_id, begin.header.generation, begin.declared_scope, word(begin.role),
       begin.expected_count});
  if (!inserted) return std::unexpected(store_db_failure(StoreOperation::write, inserted.error()));
  return {};
}

struct AppendHeader {
  std::string declared_scope;
  std::string root_item_id;
  std::int64_t row_count = 0;
  std::int64_t expected_count = 0;
  bool sealed = false;
};

sql::Result<AppendHeader> read_append_header(const sql::Row& row) {
  AppendHeader h;
  return sql::RowColumns(row)(h.declared_scope)(h.root_item_id)(h.row_count)(h.expected_count)(h.sealed)
      .finish(std::move(h));
}

// The checks an item must pass below the subtree's root: a staged folder as
// its parent and the root's owner.
std::expected<void, StoreError> check_below_root(sql::Connection& conn, const RootKey& root_key,
                                                 std::string_view stage_id, const AppendHeader& header,
                                                 const ManifestItem& item) {
  if (item.item_id == header.root_item_id || !item.parent_item_id)
    return std::unexpected(staging_refusal("staged item below the root without a staged parent"));
  auto parent = conn.query_i64(staged_folder_sql, {root_key.view(), stage_id, *item.parent_item_id});
  if (!parent) return std::unexpected(store_db_failure(StoreOperation::load, parent.error()));
  if (*parent == 0) return std::unexpected(staging_refusal("staged item whose parent is no staged folder"));
  auto owner = sql::optional_row(conn.query_single_row(stage_root_owner_sql, {root_key.view(), stage_id},
                                                       [](const sql::Row& r) { return r.opt_u64(0); }));
  if (!owner) return std::unexpected(store_db_failure(StoreOperation::load, owner.error()));
  if (!*owner || **owner != item.owner_id)
    return std::unexpected(staging_refusal("staged item of another owner", StoreErrorKind::invalid_change_scope));
  return {};
}

std::expected<void, StoreError> append_rows(sql::Connection& conn, const RootKey& root_key,
                                            const SubtreeStageFence& fence, const SubtreeStageAppend& append) {
  auto header = conn.query_single_row(append_header_sql, {root_key.view(), append.stage_id}, read_append_header);
  if (!header) return std::unexpected(store_db_failure(StoreOperation::load, header.error()));
  if (header->sealed) return std::unexpected(staging_refusal("stage is sealed"));
  std::int64_t n = header->row_count;
  for (const SubtreeStageRow& row : append.rows) {
    const ManifestItem& item = row.item;
    if (row.scope_id != header->declared_scope) return std::unexpected(staging_refusal("row of another scope"));
    if (item.deleted) return std::unexpected(staging_refusal("deleted item in a subtree listing"));
    if (n >= header->expected_count) return std::unexpected(staging_refusal("more rows than the stage announced"));
    if (n == 0) {
      if (item.item_id != header->root_item_id || item.item_type != RemoteItemKind::folder)
        return std::unexpected(staging_refusal("first staged row is not the subtree's root folder"));
    } else if (auto below = check_below_root(conn, root_key, append.stage_id, *header, item); !below) {
      return below;
    }
    auto placement = placement_from_single_component(fence.platform, item.name);
    if (!placement) return std::unexpected(staging_refusal("staged item name is not a path component"));
    const std::string item_json = serialize_manifest_item(item);
    if (item_json.size() > max_staged_item_json) return std::unexpected(staging_refusal("staged item too large"));
    if (!fits_signed(item.revision)) return std::unexpected(staging_refusal("staged item revision out of range"));
    auto inserted = conn.execute(insert_stage_row_sql, {root_key.view(), append.stage_id, item.item_id,
                                                        item.parent_item_id, placement->collision_key, n,
                                                        item.revision, item_json});
    if (!inserted) return std::unexpected(store_db_failure(StoreOperation::write, inserted.error()));
    ++n;
  }
  auto counted = conn.execute(set_row_count_sql, {root_key.view(), append.stage_id, n});
  if (!counted) return std::unexpected(store_db_failure(StoreOperation::write, counted.error()));
  return {};
}

}  // namespace

std::string encode_stage_generations(const SubtreeStageFence& fence) {
  std::string text = "[[";
  for (std::size_t i = 0; i < fence.generations.size(); ++i) {
    if (i != 0) text += ",";
    text += std::to_string(fence.generations[i]);
  }
  return text + "],\"" + std::string(word(fence.platform)) + "\"]";
}

std::expected<void, StoreError> subtree_stage_is_open(StateStore& store, const RootKey& root_key,
                                                      std::string_view stage_id, const SubtreeStageFence& fence) {
  auto& conn = store.connection();
  auto authority = stage_authority_generation(conn, root_key);
  if (!authority) return std::unexpected(std::move(authority.error()));
  auto checkpoint = read_checkpoint_generation(conn, root_key);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  auto open = conn.query_i64(stage_open_sql, {root_key.view(), stage_id, fence.owner, encode_stage_generations(fence),
                                              *authority, *checkpoint});
  if (!open) return std::unexpected(store_db_failure(StoreOperation::load, open.error()));
  if (*open == 0) return std::unexpected(staging_refusal("stage is not open under this fence"));
  return {};
}

std::expected<void, StoreError> handle_subtree_stage_request(StateStore& store, const RootKey& root_key,
                                                             const SubtreeStageFence& fence,
                                                             const SubtreeStageRequest& request) {
  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    if (const auto* begin = std::get_if<SubtreeStageBegin>(&request)) return begin_stage(conn, root_key, fence, *begin);
    if (const auto* discard = std::get_if<SubtreeStageDiscard>(&request)) {
      // Only the owner discards; the generations may have moved on since.
      auto deleted = conn.execute(discard_stage_sql, {root_key.view(), discard->stage_id, fence.owner});
      if (!deleted) return std::unexpected(store_db_failure(StoreOperation::write, deleted.error()));
      return {};
    }
    if (const auto* append = std::get_if<SubtreeStageAppend>(&request)) {
      if (append->rows.empty() || append->rows.size() > max_rows_per_append)
        return std::unexpected(staging_refusal("row batch of 1 to 256 rows expected"));
      if (auto open = subtree_stage_is_open(store, root_key, append->stage_id, fence); !open) return open;
      return append_rows(conn, root_key, fence, *append);
    }
    const auto& seal = std::get<SubtreeStageSeal>(request);
    if (auto open = subtree_stage_is_open(store, root_key, seal.stage_id, fence); !open) return open;
    if (seal.row_count < 0) return std::unexpected(staging_refusal("negative row count"));
    auto sealed = conn.execute(seal_stage_sql, {root_key.view(), seal.stage_id, seal.row_count});
    if (!sealed) return std::unexpected(store_db_failure(StoreOperation::write, sealed.error()));
    if (*sealed != 1) return std::unexpected(staging_refusal("stage cannot be sealed at this count"));
    return {};
  });
}

}  // namespace velmora::core

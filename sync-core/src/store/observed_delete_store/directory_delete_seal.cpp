#include "store/observed_delete_store/directory_delete_seal.h"

#include <algorithm>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view cancel_seal_sql =
    "UPDATE directory_delete_seals SET phase='cancelled' WHERE root_key=?1 AND proposal_id=?2 AND phase='accepted'";

}  // namespace

std::expected<void, StoreError> cancel_directory_delete_seal(StateStore& store, const RootKey& root_key,
                                                             std::string_view proposal_id) {
  if (auto done = store.connection().execute(cancel_seal_sql, {root_key.view(), proposal_id}); !done)
    return std::unexpected(store_db_failure(StoreOperation::write, done.error()));
  return {};
}

namespace {

constexpr std::string_view read_seal_sql =
    "SELECT seal.authority_generation, seal.member_count, seal.members_digest, seal.root_platform_key,"
    " seal.parent_facts_json FROM directory_delete_seals AS seal"
    " JOIN preoperation_proposals AS proposal ON proposal.root_key=seal.root_key"
    "  AND proposal.proposal_id=seal.proposal_id"
    " WHERE seal.root_key=?1 AND seal.proposal_id=?2 AND proposal.rowid=?3 AND seal.phase IN ('accepted', 'absent')";

struct RawSeal {
  std::int64_t authority_generation = 0;
  std::int64_t member_count = 0;
  sql::Bytes digest, root_key;
  std::string parent_facts;
};

sql::Result<RawSeal> read_seal_row(const sql::Row& row) {
  RawSeal r;
  return sql::RowColumns(row)(r.authority_generation)(r.member_count)(r.digest)(r.root_key)(r.parent_facts)
      .finish(std::move(r));
}

}  // namespace

std::expected<std::optional<DirectoryDeleteSeal>, StoreError> read_directory_delete_seal(
    StateStore& store, const RootKey& root_key, std::string_view proposal_id, std::int64_t proposal_rowid) {
  auto row = sql::optional_row(store.connection().query_single_row(
      read_seal_sql, {root_key.view(), proposal_id, proposal_rowid}, &read_seal_row));
  if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "directory delete seal"));
  if (!*row) return std::nullopt;
  RawSeal& raw = **row;
  auto key = PlatformKey::from_bytes(raw.root_key);
  DirectoryDeleteSeal seal;
  if (!key || raw.digest.size() != seal.members_digest.size())
    return broken_stored_data("directory delete seal with a malformed digest or key");
  seal.authority_generation = raw.authority_generation;
  seal.member_count = raw.member_count;
  std::copy(raw.digest.begin(), raw.digest.end(), seal.members_digest.begin());
  seal.root_platform_key = *key;
  seal.parent_facts_json = std::move(raw.parent_facts);
  return seal;
}

}  // namespace velmora::core

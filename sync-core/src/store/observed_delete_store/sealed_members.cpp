#include "store/observed_delete_store/sealed_members.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view member_page_sql =
    "SELECT proposal_id,member_key,facts_json FROM directory_delete_members"
    " WHERE root_key=?1 AND proposal_id=?2 AND (?3 IS NULL OR member_key>?3) ORDER BY member_key LIMIT 256";
constexpr std::string_view accepted_seal_sql =
    "SELECT EXISTS(SELECT 1 FROM directory_delete_seals AS seal"
    " JOIN preoperation_proposals AS proposal ON proposal.root_key=seal.root_key"
    "  AND proposal.proposal_id=seal.proposal_id"
    " WHERE seal.root_key=?1 AND seal.proposal_id=?2 AND proposal.rowid=?3 AND seal.phase='accepted')";

}  // namespace

std::expected<std::vector<DirectoryDeleteMemberRow>, StoreError> list_directory_delete_member_facts(
    StateStore& store, const RootKey& root_key, std::string_view proposal_id,
    const std::optional<std::string>& after_member_key) {
  auto page = store.connection().query_rows(member_page_sql, {root_key.view(), proposal_id, after_member_key},
                                            map_directory_delete_member_row);
  if (!page) return std::unexpected(store_db_failure(StoreOperation::load, page.error()));
  return std::move(*page);
}

std::expected<std::optional<std::vector<DirectoryDeleteMemberRow>>, StoreError> read_sealed_member_facts(
    StateStore& store, const RootKey& root_key, const ProposalReference& proposal,
    const std::optional<std::string>& after_member_key) {
  auto accepted =
      store.connection().query_i64(accepted_seal_sql, {root_key.view(), proposal.proposal_id, proposal.rowid});
  if (!accepted) return std::unexpected(store_db_failure(StoreOperation::load, accepted.error()));
  if (*accepted == 0) return std::nullopt;
  auto page = list_directory_delete_member_facts(store, root_key, proposal.proposal_id, after_member_key);
  if (!page) return std::unexpected(std::move(page.error()));
  return std::optional<std::vector<DirectoryDeleteMemberRow>>(std::move(*page));
}

std::expected<bool, StoreError> probe_directory_delete_seal(StateStore&, const RootKey&, const ProposalReference&,
                                                            const DirectoryDeleteSeal&) {
  return false;
}

std::expected<std::vector<ResolvedDirectoryDeleteMember>, StoreError> resolve_directory_delete_members(
    StateStore&, const RootKey&, const ProposalReference&, std::span<const DirectoryDeleteMemberRow>) {
  return std::unexpected(StoreError::unavailable("resolving directory delete members is not available"));
}

}  // namespace velmora::core

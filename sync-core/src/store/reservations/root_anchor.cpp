#include "store/reservations/root_anchor.h"

#include <span>

#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view root_anchor_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state authority JOIN root_authority_generations root"
    " ON root.root_key=authority.root_key AND root.authority_generation=authority.active_authority_generation"
    " WHERE root.root_key=?1 AND lower(hex(root.root_directory_identity))=?2 AND root.root_tag=?3)";

}  // namespace

std::expected<bool, StoreError> root_anchor_is_current(StateStore& store, const RootKey& root_key,
                                                       std::string_view root_directory_hex, const RootTag& root_tag) {
  auto r = store.connection().query_i64(root_anchor_sql,
                                        {root_key.view(), root_directory_hex,
                                         sql::blob(std::span<const std::uint8_t>(root_tag))});
  if (!r) return std::unexpected(store_db_failure(StoreOperation::load, r.error()));
  return *r != 0;
}

}  // namespace velmora::core

#include "store/observed_delete_store/terminal_catalog_member.h"

namespace velmora::core {

std::expected<std::optional<TerminalCatalogMember>, StoreError> load_terminal_catalog_member(
    sql::Connection&, const RootKey&, std::string_view, const LocalObjectId&, std::int64_t) {
  return std::nullopt;
}

std::expected<bool, StoreError> terminal_catalog_member_confirmed(sql::Connection&, const RootKey&,
                                                                  const EncodedCancellation&,
                                                                  const DirectoryDeleteCancelledChildV1&) {
  return false;
}

}  // namespace velmora::core

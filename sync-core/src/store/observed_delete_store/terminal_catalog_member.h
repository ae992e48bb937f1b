#pragma once

// The terminal catalog of a sealed directory delete: the objects below the
// deleted folder whose own deletes the seal already accounts for. A child
// delete that a folder delete's cancellation page lists through the catalog
// carries the member's facts, and the page is believed at open only while
// the member still stands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct TerminalCatalogMember {
  std::string placement;  // where the object was when the seal listed it
  Digest32 terminal_deletion_facts_digest{};
  DirectoryDeleteTerminalLinkedV1 linked;
};

// Stand-in: answers "not a member" without reading. The catalog members are
// not read by this store yet, so a child delete is never listed through them;
// a cancellation page then simply leaves that child's plan in place.
std::expected<std::optional<TerminalCatalogMember>, StoreError> load_terminal_catalog_member(
    sql::Connection& conn, const RootKey& root_key, std::string_view parent_source_operation_id,
    const LocalObjectId& local_object_id, std::int64_t authority_generation);

// Stand-in: answers false without reading, so a page listing a child through
// the catalog is refused at open. Nothing this program writes lists one (see
// `load_terminal_catalog_member`).
std::expected<bool, StoreError> terminal_catalog_member_confirmed(sql::Connection& conn, const RootKey& root_key,
                                                                  const EncodedCancellation& cancellation,
                                                                  const DirectoryDeleteCancelledChildV1& child);

}  // namespace velmora::core

#pragma once

// What a namespace restoration applies on the platform under its running
// lease, and the resumption of a restoration whose attempt was blocked (or
// interrupted) while its checkpoint still held the lease.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/namespace_restoration_digests.h"
#include "store/operation_store/namespace_restoration_proof.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/item_runtime/prepared_context.h"

namespace velmora::core {

// What the tree, the authority and the parent's link say of the restored
// item, as read by one SELECT over the tree item "t", its scope "s", the
// authority generation "g" and the parent's link "pl".
struct RestoredItemRow {
  std::string kind;
  std::optional<std::int64_t> size;
  std::int64_t modified_unix_ms = 0;
  sql::Bytes root_tag;
  bool parent_is_scope_root = false;
  std::string scope_path;
  std::optional<sql::Bytes> parent_identity;
  std::optional<std::string> parent_link_state;
  std::optional<sql::Bytes> parent_link_token;
  std::optional<std::int64_t> parent_link_generation;
};

inline constexpr sql::ConstText restored_item_columns =
    "t.kind, t.size, t.modified_unix_ms, g.root_tag, "
    "EXISTS(SELECT 1 FROM scope_root_identities AS sr WHERE sr.root_key=t.root_key AND sr.scope_id=t.scope_id "
    "AND sr.item_id=t.parent_item_id), s.virtual_path, pl.platform_local_identity, pl.link_state, pl.link_token, "
    "pl.identity_generation";
void read_restored_item(sql::RowColumns& columns, RestoredItemRow& row);

struct RestoredItem {
  ItemKind kind = ItemKind::file;
  std::uint64_t size = 0;  // 0 for a folder
  std::int64_t modified_unix_ms = 0;
  RootTag root_tag{};
  PreparedDestinationParent parent;
};

// The item checked: a file with a size or a folder, the authority's root
// tag, and its parent addressed as the platform finds it (the scope root by
// the scope's path, or the parent by its platform key and the placeholder
// identity its present link gives it). A parent without a present link is
// "stale_lease"; facts the store never writes are "invalid_stored_data".
std::expected<RestoredItem, StoreError> check_restored_item(const RestoredItemRow& row);

// The step the context's recipe is at: nothing for an exact-link restore, a
// context without recipe, a two-step recipe whose staging name is not the
// restoration's, a one-step recipe at the temporary stage, or a recipe whose
// final rename is behind it. Otherwise the rename to the staging name (first
// step of two) or to the name before the change, with the renamed object,
// the placeholder identity it must carry and its parent: the scope root by
// the scope's path, or the parent's present link by its identity. The
// object must still be the present, dirty one linked to the live item at
// the planned revision ("stale_lease" otherwise); a name that cannot be a
// component, or link facts the store never writes, are
// "invalid_stored_data". Inside the caller's transaction.
std::expected<RestorationApplyTarget, StoreError> prepare_restoration_apply_target(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id,
    const NamespaceRestorationV1& restoration, const StoredNamespaceRestorationContext& context,
    std::uint64_t attempt_number, std::uint64_t lease_generation, const RestorationCallerGenerations& generations);

struct ResumedNamespaceRestoration {
  NamespaceRestorationV1 restoration;
  PreparedNamespaceRestoration prepared;
};

// In a transaction of its own: the first restoration (by operation id, or
// only `operation_id`) whose checkpoint still holds the running lease and
// whose attempt is running or blocked. Its context must have been prepared
// under the caller's generations and its facts must still hold
// ("stale_lease" otherwise); a blocked attempt runs again under the same
// lease. A restoration whose final rename is behind it moves its recipe to
// "receipt_pending". None when no restoration is to resume.
std::expected<std::optional<ResumedNamespaceRestoration>, StoreError> resume_namespace_restoration(
    StateStore& store, const RootKey& root_key, const RestorationCallerGenerations& generations,
    const std::optional<OperationId>& operation_id);

}  // namespace velmora::core

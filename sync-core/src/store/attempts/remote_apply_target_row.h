#pragma once

// Everything the lease of a remote-apply attempt needs to know about its
// target item, read in one row: the tree row with its scope, the root's
// Windows registration tag, the item's link and runtime content state, the
// parent item with its link, and the operation's stored payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/manifest/manifest_item.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/remote_tree/platform_link_state.h"

namespace velmora::core {

struct RemoteApplyTargetRow {
  std::string name;
  RemoteItemKind kind = RemoteItemKind::file;
  std::optional<std::int64_t> size;
  ScopeRole scope_role = ScopeRole::reader;
  std::string scope_virtual_path;
  sql::Bytes registration_tag;
  std::optional<sql::Bytes> platform_local_identity;
  std::optional<std::int64_t> last_validated_usn;
  std::optional<RemoteItemKind> parent_kind;  // none without a parent tree item, or for another word
  bool parent_is_scope_top = false;
  std::optional<PlatformLinkState> link_state;  // none for a word outside the vocabulary
  std::int64_t link_identity_generation = 0;
  std::optional<std::int64_t> platform_identity_generation;  // the runtime state's
  std::optional<sql::Bytes> parent_platform_local_identity;
  std::optional<PlatformLinkState> parent_link_state;  // none without a parent link, or for another word
  std::optional<sql::Bytes> parent_link_token;
  std::optional<std::int64_t> parent_identity_generation;
  std::optional<std::int64_t> pending_content_version;
  std::optional<std::string> pending_content_fingerprint;
  std::optional<std::int64_t> content_version;
  std::optional<std::string> content_fingerprint;
  std::int64_t modified_unix_ms = 0;
  std::string task_payload;  // the operation's stored document, unparsed
};

// The columns of `read_remote_apply_target_row`'s statement in order.
sql::Result<RemoteApplyTargetRow> map_remote_apply_target_row(const sql::Row& row);

// The item's row for the remote-apply operation. The item sits at the
// scope's top when its scope holds no live tree item that is its parent;
// `tombstoned_parent_counts` lets a tombstoned parent count as well (a
// removal whose parent folder is already gone remotely still goes under that
// folder). A target without a scope, Windows registration, link, runtime
// state or task is "no row"; a target without a parent row reads with the
// parent columns absent.
sql::Result<RemoteApplyTargetRow> read_remote_apply_target_row(StateStore& store, const RootKey& root_key,
                                                               std::string_view item_id,
                                                               std::string_view operation_id,
                                                               bool tombstoned_parent_counts);

}  // namespace velmora::core

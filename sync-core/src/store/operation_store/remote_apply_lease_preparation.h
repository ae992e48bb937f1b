#pragma once

// Fixes the facts a claimed remote-apply attempt is leased against (which
// local file, which parent, which name, which identity afterwards, which
// exact remote content) once per attempt, as a `remote_apply_lease_facts`
// row and the checkpoint's `prepared_context_json`. A later claim of the same
// attempt replays the stored context instead of deriving it again, so the
// lease survives changes to the tables it was derived from.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/item_runtime/prepared_context.h"
#include "model/remote_apply/lease_facts.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"

namespace velmora::core {

struct PreparedRemoteApplyLease {
  RemoteApplyCheckpointRecord checkpoint;
  RemoteApplyLeaseFacts facts;
  StoredPreparedRemoteApplyContext context;
  // A relocation the echo of the user's own rename or move already carried
  // out; not part of the stored lease, asked afresh on every claim.
  bool relocate_echo_settled = false;

  friend bool operator==(const PreparedRemoteApplyLease&, const PreparedRemoteApplyLease&) = default;
};

// How a lease names its destination parent; the words are those of the
// lease facts row's `parent_form` column.
enum class LeaseParentForm : std::uint8_t { none, scope_root_relative, platform_local_identity };
std::string_view word(LeaseParentForm form) noexcept;
std::optional<LeaseParentForm> lease_parent_form_from_word(std::string_view text) noexcept;

// The parent columns of a lease facts row, over the alias "lease", in the
// order `read_lease_parent` reads them.
inline constexpr sql::ConstText lease_parent_columns =
    "lease.parent_form,lease.parent_local_identity,lease.parent_expected_identity";

struct LeaseParent {
  LeaseParentForm form = LeaseParentForm::none;
  std::optional<std::vector<std::uint8_t>> local_identity;
  std::optional<std::vector<std::uint8_t>> expected_identity;
};

// Reads the next three columns, `lease_parent_columns`, of a row.
void read_lease_parent(sql::RowColumns& columns, LeaseParent& parent);

// The caller's value carried in the lease facts unchanged (not part of the
// stored facts or of the binding digest).
using RemoteApplyLeaseProbe = std::uint64_t;

// Runs inside the caller's transaction; the checkpoint row must already
// exist. A removal whose item already left the remote tree, and whose task is
// still eligible for it, is leased from the item's one clean local object:
// its placement names the parent (the root anchor, which must still be the
// root's directory and tag, or a linked folder). Both a fresh and a replayed lease end with the relocation echo
// question. A stored state that no longer satisfies the lease's requirements,
// and malformed or disagreeing stored data, are invalid-stored-data failures.
std::expected<PreparedRemoteApplyLease, StoreError> prepare_remote_apply_lease(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              const RemoteApplyCheckpointRecord& checkpoint,
                                                                              RemoteApplyLeaseProbe lease_probe);

// The 32-byte digest stored as the lease's `content_fingerprint`: it binds
// the exact content to every fact of the lease. `facts` must carry a binding.
Digest32 remote_apply_binding_digest(const RootKey& root_key, const RemoteApplyLeaseFacts& facts);

// True when the item's present link is a folder (tree kind "folder", or a
// present folder local object on the link) that still has non-replaced local
// objects placed under its platform identity, or a remote child item with a
// present link. Read-only.
std::expected<bool, StoreError> folder_link_has_local_children(StateStore& store, const RootKey& root_key,
                                                              std::string_view item_id);

}  // namespace velmora::core

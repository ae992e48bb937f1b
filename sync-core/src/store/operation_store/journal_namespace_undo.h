#pragma once

// Taking back a held-back rename that changed letter case only: the
// candidate fixes the renamed file and its ancestor chain up to the scope
// root in a selection digest; a fresh remote snapshot of the scope is then
// checked record by record against that chain, and only a complete and
// consistent snapshot yields the digest that binds the undo to it.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "model/manifest/manifest_record.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct UndoScopeFacts {
  std::string scope_id;
  std::string virtual_path;
  bool collaborator = false;  // else the owner

  friend bool operator==(const UndoScopeFacts&, const UndoScopeFacts&) = default;
};

struct NamespaceUndoCandidate {
  std::uint64_t selection_value = 0;
  std::string source_operation_id;
  std::int64_t created_order = 0;
  std::string mutation_operation_id;
  UndoScopeFacts scope;
  // The renamed file first, then each parent, the scope's root folder last
  // (at most 256 entries), in the remote manifest's item form.
  std::vector<ManifestItem> chain;
  std::set<std::string> verified;  // chain items matched in the snapshot
  std::uint64_t record_count = 0;  // item records seen in the snapshot
  bool scope_seen = false;
  Digest32 selection_digest{};
  Digest32 undo_snapshot_digest{};
};

// The activity row the user chose; only an operation row can offer an undo.
struct NamespaceUndoSelection {
  enum class Kind : std::uint8_t { operation_row, other };
  Kind kind = Kind::operation_row;
  std::uint64_t value = 0;  // carried into the candidate
  std::string source_operation_id;
  std::int64_t created_order = 0;
};

// The undo the selected row offers, read inside the caller's transaction:
// none when the rename is not a held-back, letter-case-only rename of a
// clean, linked file whose facts all still agree, or when the item's chain
// to its scope root is broken or longer than 256 items. A failed read is
// "sqlite" at "read"; a row of unexpected shape "invalid_stored_data".
std::expected<std::optional<NamespaceUndoCandidate>, StoreError> load_namespace_undo_candidate(
    StateStore& store, const RootKey& root_key, const NamespaceUndoSelection& selection);

enum class UndoSnapshotCheck : std::uint8_t { proceed, refuse };

// One record of the snapshot. The candidate's scope must be listed once with
// the same path and role; each chain item must appear once with the same
// facts (an ancestor folder may carry another modification time); other
// records are only counted or ignored.
UndoSnapshotCheck verify_undo_snapshot_record(NamespaceUndoCandidate& candidate, const ManifestRecord& record);

// Binds the selection to the snapshot the records came from, once the whole
// chain and the scope were seen and the snapshot held `expected_items` item
// records. The snapshot names itself by three identifier texts (the first
// two different) and its checksum ("sha256:" and 64 hexadecimal digits).
// Anything else is "invalid_operation".
std::expected<NamespaceUndoCandidate, StoreError> namespace_undo_snapshot_digest(
    NamespaceUndoCandidate candidate, std::string_view first_id, std::string_view second_id,
    std::string_view third_id, std::string_view checksum, std::uint64_t expected_items);

}  // namespace velmora::core

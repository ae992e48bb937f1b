#pragma once

// Recognising, in the records the remote side delivers, the namespace
// changes the client handed off and then held back until the namespace was
// settled: a record that matches exactly one held-back hand-off shows that
// the remote side already carries that change (or a change on that item).
// Reads only, inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/remote_item_record.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct NamespaceHandoffCandidate {
  std::string echo_operation_id;      // the local plan whose echo is expected
  std::string mutation_operation_id;  // the held-back remote mutation
  LocalObjectId local_object_id;
  std::int64_t authority_generation = 0;
  std::string expected_mutation_kind;  // "file_create", "folder_create", "rename", "move" or "delete"
  std::optional<std::string> expected_item_id;
  std::optional<std::string> expected_parent_item_id;
  std::optional<std::int64_t> expected_revision;
  std::optional<std::string> expected_placement;
  // The placement's "component" when the placement is JSON whose component
  // is a string; none otherwise, and then no created item matches.
  std::optional<std::string> expected_component;
  std::optional<std::string> before_placement;

  // Changes of an existing item match by its id alone, whatever the record
  // says about it; a create matches a live record of the same parent and
  // name (of either kind: the name is what the user sees).
  bool matches_remote_record(const RemoteItemRecord& record) const;

  friend bool operator==(const NamespaceHandoffCandidate&, const NamespaceHandoffCandidate&) = default;
};

// The root's echo expectations still pending whose hand-off target is
// blocked for "namespace_changes_required", under the active authority,
// whose object has not moved on, and (but for deletes) whose expected parent
// is live in a writable scope. In no particular order. A failed read is
// "sqlite" at "read".
std::expected<std::vector<NamespaceHandoffCandidate>, StoreError> list_blocked_namespace_handoffs(
    StateStore& store, const RootKey& root_key);

// Exactly one held-back hand-off matches the record. The tombstone of an
// unknown item matches none and reads nothing.
std::expected<bool, StoreError> check_echo_handoff_for_record(StateStore& store, const RootKey& root_key,
                                                              const RemoteItemRecord& record);

}  // namespace velmora::core

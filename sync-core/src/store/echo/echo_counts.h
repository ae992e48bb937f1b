#pragma once

// Single numbers about echo expectations: whether a plan may go on after a
// rename or move it depends on came back, and how many create echoes ended
// in a conflict that a replacement may answer. Each is one fixed statement
// whose answer is column 0 of its first row; failures are the library's own,
// unchanged; nothing is written.

#include <cstdint>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// The rename or move echo a dependent plan waits on.
struct EchoedMoveKey {
  std::string_view echo_operation_id;
  std::string_view dependent_operation_id;
  LocalObjectId local_object_id{};
  std::int64_t sequence = 0;
  std::int64_t authority_generation = 0;
  std::int64_t authoritative_echo_revision = 0;
  std::string_view expected_item_id;
};
// 1 when the echo came back at exactly this revision for the item, the
// mutation it handed off to ended its latest, leased attempt in a clean
// success, the dependent plan depends on the echo's operation, and the echo's
// generation is still the active one; else 0.
sql::Result<std::int64_t> echoed_move_dependency_ready(sql::Connection& conn, const RootKey& root_key,
                                                       const EchoedMoveKey& key);

// The new item a conflicted create ran into.
struct ConflictedCreateKey {
  std::string_view item_id;
  std::int64_t revision = 0;  // the echo's, applied, pending and tree revision
  std::string_view scope_id;
  std::string_view placement_json;  // its "parent_item_id" is read
  std::string_view name;
  std::string_view collision_key;
  std::int64_t sequence = 0;
};
// File or folder create echoes that ended "conflicted" on this unlinked
// item at this revision while their hand-off waits blocked for
// reconciliation, their object is still the unlinked dirty one at the echo,
// and the item is a live, placeholder-less item preserving the original.
sql::Result<std::int64_t> conflicted_create_echo_count(sql::Connection& conn, const RootKey& root_key,
                                                       const ConflictedCreateKey& key);

}  // namespace velmora::core

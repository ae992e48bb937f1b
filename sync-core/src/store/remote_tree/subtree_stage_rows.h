#pragma once

// Single-row reads of a remote tree item with its cause, and of the header of
// a staged remote subtree. They only map columns; the callers check values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct TreeItemCauseRow {
  std::uint64_t revision = 0;
  bool tombstone = false;
  std::optional<std::uint64_t> position;  // none without a cause row
  std::optional<std::string> tombstone_ancestor;
};
// None when the tree has no such item.
sql::Result<std::optional<TreeItemCauseRow>> load_tree_item_cause_row(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view item_id);

struct LazyRevisionRow {
  std::uint64_t revision = 0;
  std::uint64_t lazy_revision = 0;
};
// None when the item has no cause with a lazy revision.
sql::Result<std::optional<LazyRevisionRow>> load_lazy_revision_row(sql::Connection& conn, const RootKey& root_key,
                                                                   std::string_view item_id);

struct SubtreeStageHeaderRow {
  std::uint64_t position = 0;
  std::uint64_t cause_revision = 0;
  std::string root_item_id;
  std::string manifest_id;
  std::string mutation_id;
  std::string role;
  bool sealed = false;
};
// A missing stage is the no-row failure.
sql::Result<SubtreeStageHeaderRow> load_subtree_stage_header_row(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view stage_id);

struct AcceptedSubtreeStageRow {
  std::uint64_t position = 0;
  std::uint64_t cause_revision = 0;
  std::string root_item_id;
  std::string canonical_scope;
  std::optional<std::uint64_t> authority_generation;
};
// Only an accepted stage reads; any other is the no-row failure.
sql::Result<AcceptedSubtreeStageRow> load_accepted_subtree_stage_row(sql::Connection& conn, const RootKey& root_key,
                                                                     std::string_view stage_id);

}  // namespace velmora::core

#pragma once

// The planning side of a local rename, move or delete handed off to the
// remote mutation that carries it out, as the journal must see it before it
// restores the item's name: the planning operation and its payload, its echo
// expectation, the journal event that caused it, the local object, the tree
// item with its runtime state and link, and for a delete the facts frozen
// just before it. One row, read inside the caller's transaction; columns keep
// their storage class and the consumer validates the values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct NamespaceHandoffSourceRow {
  std::string source_operation_id;
  std::string source_event_ids;  // JSON array
  std::string source_payload;    // the stored payload document, unparsed
  std::int64_t authority_generation = 0;
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::string expected_item_id;
  std::optional<std::string> expected_parent_item_id;
  std::int64_t expected_revision = 0;
  std::string expected_mutation_kind;
  std::string journal_kind;
  std::string object_lifecycle;
  std::string object_dirty_state;
  std::string before_placement;
  // For a delete, those of the platform acknowledgement just before it;
  // otherwise the causing event's (the object's USN when the current state
  // was asked for).
  std::optional<sql::Bytes> observed_journal_id;
  std::optional<std::int64_t> observed_usn;
  std::int64_t platform_identity_generation = 0;
  std::string linked_item_id;
  std::string linked_scope_id;
  std::int64_t tree_revision = 0;
  std::string tree_scope_id;
  std::string tree_parent_item_id;
  sql::Bytes link_token;
  std::int64_t link_identity_generation = 0;
  std::int64_t link_identity_matches = 0;  // 1 when the link names the object's platform key
  std::optional<std::int64_t> link_last_validated_usn;
  std::string placeholder_presence;
  std::string content_presence;
  std::string local_mutation_state;
  std::string conflict_state;
  std::optional<sql::Bytes> preterminal_facts_digest;  // a delete's only

  friend bool operator==(const NamespaceHandoffSourceRow&, const NamespaceHandoffSourceRow&) = default;
};

sql::Result<NamespaceHandoffSourceRow> map_namespace_handoff_source_row(const sql::Row& row);

// The hand-off of `mutation_operation_id` whose source is a still pending
// rename, move or delete echo of `authority_generation` on a clean,
// online-only placeholder at the expected revision, with the item's name
// reservation in place. `current_object` reads the object's present USN and
// name in place of the event's (the user's undo). None without such a row.
sql::Result<std::optional<NamespaceHandoffSourceRow>> load_namespace_handoff_source_row(
    sql::Connection& conn, const RootKey& root_key, std::string_view mutation_operation_id,
    std::int64_t authority_generation, bool current_object);

}  // namespace velmora::core

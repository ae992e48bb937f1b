#pragma once

// Records the store collects from every row of a query: the echo
// expectations of a local object, the journal entries named by a list of
// event ids, a remote subtree page, a replaced file's successor base, an
// object's pending rename, the plans superseding an operation, and the
// bind obligations that carried a settled update on to a new object, and the
// remote files a targeted witness names. Each list read runs one fixed statement inside the caller's
// transaction and returns the rows in the statement's order, or the first
// failure with nothing kept. Words stay text; the caller parses them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct EchoOperationKind {
  std::string operation_id;
  std::string expected_mutation_kind;

  friend bool operator==(const EchoOperationKind&, const EchoOperationKind&) = default;
};
sql::Result<EchoOperationKind> map_echo_operation_kind(const sql::Row& row);
// At most this many, by sequence: one past the 32 an object may hold, so the
// caller sees an overflow.
inline constexpr std::size_t echo_operation_kind_limit = 33;
sql::Result<std::vector<EchoOperationKind>> list_echo_operation_kinds(sql::Connection& conn, const RootKey& root_key,
                                                                      const LocalObjectId& local_object_id);

struct JournalEventState {
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::string status;
  std::optional<std::string> planned_operation_id;

  friend bool operator==(const JournalEventState&, const JournalEventState&) = default;
};
sql::Result<JournalEventState> map_journal_event_state(const sql::Row& row);
// The root's entries whose event id the JSON array lists (each once, unknown
// ids skipped), by sequence. A text that is not a JSON array fails with
// SQLite's error.
sql::Result<std::vector<JournalEventState>> list_journal_event_states(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view event_ids_json);

// An item of a remote subtree: the item itself and everything below it
// (each item once, whatever its scope), a page at a time.
struct SubtreeItemRevision {
  std::string item_id;
  std::uint64_t revision = 0;
  std::uint64_t modified_unix_ms = 0;
  bool tombstone = false;

  friend bool operator==(const SubtreeItemRevision&, const SubtreeItemRevision&) = default;
};
sql::Result<SubtreeItemRevision> map_subtree_item_revision(const sql::Row& row);
inline constexpr std::size_t subtree_item_page_size = 128;
// Items of the subtree of `item_id` above `after` (from the start without
// one), by item id; an item the root does not hold gives an empty list.
sql::Result<std::vector<SubtreeItemRevision>> list_subtree_item_revisions(sql::Connection& conn,
                                                                          const RootKey& root_key,
                                                                          std::string_view item_id,
                                                                          const std::optional<std::string>& after);

// A replaced, dirty file whose accepted rename completed at its next change
// sequence from where it stood, with nothing bound to it yet, and whose lane
// leads to a file of another platform key at the same item, scope,
// placement and journal: whether that successor kept the replaced file's
// remote base (all four base facts equal; an unknown one counts as not).
struct ReplacementBaseMatch {
  sql::Bytes local_object_id;  // the replaced object
  bool same_base = false;

  friend bool operator==(const ReplacementBaseMatch&, const ReplacementBaseMatch&) = default;
};
sql::Result<ReplacementBaseMatch> map_replacement_base_match(const sql::Row& row);
// At most two, so the caller tells one match from several.
sql::Result<std::vector<ReplacementBaseMatch>> list_replacement_base_matches(sql::Connection& conn,
                                                                            const RootKey& root_key,
                                                                            const PlatformKey& platform_key,
                                                                            std::int64_t creation_evidence);

// The present, dirty, linked object under this platform key and creation
// evidence with its accepted rename still pending at its next change
// sequence from where it stands, bound to nothing yet. At most two.
struct PendingRenameProposalRow {
  sql::Bytes local_object_id;
  std::int64_t platform_identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::string linked_item_id;
  std::string linked_scope_id;
  std::string source_placement;
  std::string destination_placement;
  std::int64_t local_change_sequence = 0;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::string proposal_id;

  friend bool operator==(const PendingRenameProposalRow&, const PendingRenameProposalRow&) = default;
};
sql::Result<PendingRenameProposalRow> map_pending_rename_proposal_row(const sql::Row& row);
sql::Result<std::vector<PendingRenameProposalRow>> list_pending_rename_proposals(sql::Connection& conn,
                                                                                const RootKey& root_key,
                                                                                const PlatformKey& platform_key,
                                                                                std::int64_t creation_evidence);

// The local-observation plans that supersede this operation, by operation
// id; at most two, so the caller tells one from several.
struct SupersessionPlanTaskRow {
  std::string operation_id;
  std::string source_event_ids;  // JSON array
  std::string payload;

  friend bool operator==(const SupersessionPlanTaskRow&, const SupersessionPlanTaskRow&) = default;
};
sql::Result<SupersessionPlanTaskRow> map_supersession_plan_task_row(const sql::Row& row);
sql::Result<std::vector<SupersessionPlanTaskRow>> list_supersession_plan_tasks(sql::Connection& conn,
                                                                              const RootKey& root_key,
                                                                              std::string_view source_operation_id);

// A completed bind obligation that carried a settled file update of `item`
// from the replaced object on to a new one: the update's echo (for that item
// and placement, expected at `revision` and echoed above it) and its
// reconciled receipt. At most two, so the caller tells one from several.
struct FileUpdateEchoBindTarget {
  std::string operation_id;  // the echo's
  sql::Bytes new_local_object_id;
  std::int64_t sequence = 0;
  std::int64_t authoritative_echo_revision = 0;
  std::int64_t content_version = 0;  // the receipt's

  friend bool operator==(const FileUpdateEchoBindTarget&, const FileUpdateEchoBindTarget&) = default;
};
sql::Result<FileUpdateEchoBindTarget> map_file_update_echo_bind_target(const sql::Row& row);
sql::Result<std::vector<FileUpdateEchoBindTarget>> list_file_update_echo_bind_targets(
    sql::Connection& conn, const RootKey& root_key, const LocalObjectId& old_local_object_id, std::string_view item_id,
    std::string_view placement, std::int64_t revision);

// A live remote file named `name` that a targeted local conflict witness
// of the root with `collision_key` points at: the witness's stable parent is
// the root directory (the item sits under a root item of the "/" scope) or a
// present local folder linked to the item's parent. By item id, at most two.
struct TreeNameCandidate {
  std::string item_id;
  std::string scope_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::uint64_t revision = 0;
  std::uint64_t modified_unix_ms = 0;
  std::uint64_t owner_id = 0;
  std::optional<std::uint64_t> size;
  std::optional<std::string> content_hash;

  friend bool operator==(const TreeNameCandidate&, const TreeNameCandidate&) = default;
};
sql::Result<TreeNameCandidate> map_tree_name_candidate(const sql::Row& row);
sql::Result<std::vector<TreeNameCandidate>> list_tree_name_candidates(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view name,
                                                                      std::string_view collision_key);

}  // namespace velmora::core

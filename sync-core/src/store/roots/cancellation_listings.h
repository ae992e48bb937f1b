#pragma once

// The two lists a directory delete's cancellation reads while it pages
// through the folder's pending children: the tail page of its chain, and the
// unstarted namespace work it may cancel next. Each statement with the
// reader of one of its rows; the rows' payloads travel as stored text.

#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace listing_sql {
// ?1 root, ?2 the folder delete's operation: its cancellation pages that no
// later page of the same pass (starting after the page's last child) and no
// later pass (starting from the page) continues. `#-1` is the last child.
// One past the one tail a chain has.
inline constexpr std::string_view directory_delete_cancellation_pages =
    "SELECT page.operation_id,page.source_event_ids,page.payload FROM operation_tasks AS page"
    " WHERE page.root_key=?1 AND page.intent='reconcile_local_observation'"
    " AND json_extract(page.payload,'$.payload.DirectoryDeleteCancellationV1.parent_source_operation_id')=?2"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS next WHERE next.root_key=page.root_key"
    " AND next.intent='reconcile_local_observation'"
    " AND json_extract(next.payload,'$.payload.DirectoryDeleteCancellationV1.parent_source_operation_id')=?2"
    " AND json_extract(next.payload,'$.payload.DirectoryDeleteCancellationV1.page_after_source_operation_id')="
    "json_extract(page.payload,'$.payload.DirectoryDeleteCancellationV1.children[#-1].source_operation_id')"
    " AND ((json_type(page.payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id') IS NULL"
    " AND json_type(next.payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id') IS NULL)"
    " OR json_extract(next.payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id')="
    "json_extract(page.payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id')))"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS later WHERE later.root_key=page.root_key"
    " AND later.intent='reconcile_local_observation'"
    " AND json_type(later.payload,'$.payload.DirectoryDeleteCancellationV1.page_after_source_operation_id') IS NULL"
    " AND json_extract(later.payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id')="
    "page.operation_id)"
    " ORDER BY page.operation_id LIMIT 2";

// ?1 root, ?2 the operation to leave out, ?3 the active authority
// generation, ?4 NULL or the operation id after which to list: unstarted
// folder-create and delete plans ("source"), such plans already handed to a
// mutation that has not started ("namespace_target", with that mutation's
// id), and unstarted namespace follow-up uploads; one past the eight a page
// takes.
extern const std::string_view namespace_mutation_candidates;
}  // namespace listing_sql

struct DirectoryDeleteCancellationPageRow {
  std::string operation_id;
  std::string source_event_ids;
  std::string payload;  // the stored payload document, not parsed here
};
sql::Result<DirectoryDeleteCancellationPageRow> read_directory_delete_cancellation_page_row(const sql::Row& row);

struct NamespaceMutationCandidateRow {
  std::string operation_id;
  std::string payload;  // the stored payload document, not parsed here
  std::string source_event_ids;
  std::optional<std::string> mutation_operation_id;  // "namespace_target" only
  std::string candidate_role;  // "source", "namespace_target" or "namespace_followup_upload"
};
sql::Result<NamespaceMutationCandidateRow> read_namespace_mutation_candidate_row(const sql::Row& row);

}  // namespace velmora::core

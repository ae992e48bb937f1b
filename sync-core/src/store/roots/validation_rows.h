#pragma once

// The rows the open-time validation pages through, one record per page
// statement. The readers only convert: words stay text, byte strings keep
// whatever length is stored, and the first column that fails to read fails
// the row (a NULL in a plain column included). The rules each row is held to
// belong to the validation, not here.
//
// The four page statements take ?1 = NULL for the first page, else the
// rowid of the page's last row, and return at most 256 rows ordered by the
// rowid of their first table. Their joins are inner joins: an orphan row is
// skipped, which is why the foreign-key check runs before any page is read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db/row_pages.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/dispatch_rows.h"

namespace velmora::core {

inline constexpr std::int64_t validation_page_rows = 256;

struct LocalObjectValidationRow {
  std::int64_t rowid = 0;
  std::string root_key;
  sql::Bytes local_object_id;
  LocalObjectRow object;  // every stored column after the keys, in table order
};

struct ObservationJournalValidationRow {
  std::int64_t rowid = 0;
  std::string root_key;
  std::string event_id;
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::string source;
  std::string kind;
  sql::Bytes observed_platform_key;
  std::int64_t observed_generation = 0;
  std::int64_t observed_creation_evidence = 0;
  std::optional<sql::Bytes> observed_journal_id;
  std::optional<std::int64_t> observed_usn;
  std::int64_t observed_size = 0;
  std::int64_t observed_modified_100ns = 0;
  std::optional<std::string> before_placement;
  std::optional<std::string> after_placement;
  std::optional<sql::Bytes> suppression_key;
  std::optional<std::string> suppression_operation_id;
  std::optional<std::string> planned_operation_id;
  std::string status;
  std::int64_t observed_unix_ms = 0;
  std::int64_t durable_order = 0;
  sql::Bytes replay_facts_digest;
};

// A replacement lane with facts of its old and new objects.
struct ReplacementLaneValidationRow {
  std::int64_t rowid = 0;
  std::string root_key;
  sql::Bytes old_local_object_id;
  sql::Bytes new_local_object_id;
  std::optional<std::string> terminal_scan_id;
  std::string old_lifecycle;
  std::string new_lifecycle;
  std::string old_kind;
  std::string new_kind;
  std::string old_current_placement;
  std::string new_current_placement;
  std::int64_t old_local_change_sequence = 0;
  std::int64_t new_local_change_sequence = 0;
  std::optional<std::string> old_linked_item_id;
  std::optional<std::string> new_linked_item_id;
  std::optional<std::string> old_linked_scope_id;
  std::optional<std::string> new_linked_scope_id;
  sql::Bytes new_platform_key;
  std::int64_t new_platform_identity_generation = 0;
  std::int64_t new_creation_evidence = 0;
  std::optional<std::int64_t> new_observed_usn;
  std::string new_last_event_id;
};

// A terminal deletion fact with the present state of its object.
struct TerminalDeletionValidationRow {
  std::int64_t rowid = 0;
  std::string root_key;
  sql::Bytes local_object_id;
  std::int64_t deletion_sequence = 0;
  // As stored (0 or 1): the facts digest is computed over the integer.
  std::int64_t preterminal_clean = 0;
  std::string preterminal_lifecycle;
  std::string preterminal_dirty_state;
  std::int64_t preterminal_identity_generation = 0;
  std::optional<std::string> preterminal_linked_item_id;
  std::optional<std::string> preterminal_linked_scope_id;
  std::optional<std::int64_t> preterminal_base_revision;
  std::optional<std::int64_t> preterminal_base_content_version;
  std::optional<std::string> preterminal_base_fingerprint;
  std::string preterminal_placement;
  std::optional<sql::Bytes> preterminal_reservation_digest;
  sql::Bytes preterminal_facts_digest;
  std::string object_lifecycle;
  std::string object_dirty_state;
  std::int64_t object_platform_identity_generation = 0;
  std::optional<std::string> object_linked_item_id;
  std::optional<std::string> object_linked_scope_id;
  std::optional<std::int64_t> object_base_remote_revision;
  std::optional<std::int64_t> object_base_content_version;
  std::optional<std::string> object_base_fingerprint;
  std::string object_current_placement;
};

// A native echo acknowledgement with its echo expectation.
struct NativeEchoAckValidationRow {
  std::string operation_id;
  std::string root_key;
  std::string expected_mutation_kind;
  std::string ack_state;
  std::optional<std::int64_t> ack_usn;
};

namespace validation_sql {

inline constexpr std::string_view local_objects_page =
    "SELECT rowid,root_key,local_object_id,platform_key,platform_identity_generation,creation_evidence,"
    "journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,"
    "current_size,current_modified_100ns,local_change_sequence,base_remote_revision,base_content_size,"
    "base_fingerprint,base_content_version,last_event_id,last_event_unix_ms,last_order"
    " FROM local_objects WHERE ?1 IS NULL OR rowid>?1 ORDER BY rowid LIMIT 256";

inline constexpr std::string_view observation_journal_page =
    "SELECT rowid,root_key,event_id,local_object_id,sequence,source,kind,observed_platform_key,"
    "observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,observed_size,"
    "observed_modified_100ns,before_placement,after_placement,suppression_key,suppression_operation_id,"
    "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest"
    " FROM local_observation_journal WHERE ?1 IS NULL OR rowid>?1 ORDER BY rowid LIMIT 256";

inline constexpr std::string_view replacement_lanes_page =
    "SELECT lane.rowid,lane.root_key,lane.old_local_object_id,lane.new_local_object_id,lane.terminal_scan_id,"
    "old.lifecycle,new.lifecycle,old.kind,new.kind,old.current_placement,new.current_placement,"
    "old.local_change_sequence,new.local_change_sequence,old.linked_item_id,new.linked_item_id,"
    "old.linked_scope_id,new.linked_scope_id,new.platform_key,new.platform_identity_generation,"
    "new.creation_evidence,new.observed_usn,new.last_event_id"
    " FROM local_replacement_lanes AS lane"
    " JOIN local_objects AS old ON old.root_key=lane.root_key AND old.local_object_id=lane.old_local_object_id"
    " JOIN local_objects AS new ON new.root_key=lane.root_key AND new.local_object_id=lane.new_local_object_id"
    " WHERE ?1 IS NULL OR lane.rowid>?1 ORDER BY lane.rowid LIMIT 256";

inline constexpr std::string_view terminal_deletions_page =
    "SELECT facts.rowid,facts.root_key,facts.local_object_id,facts.deletion_sequence,facts.preterminal_clean,"
    "facts.preterminal_lifecycle,facts.preterminal_dirty_state,facts.preterminal_identity_generation,"
    "facts.preterminal_linked_item_id,facts.preterminal_linked_scope_id,facts.preterminal_base_revision,"
    "facts.preterminal_base_content_version,facts.preterminal_base_fingerprint,facts.preterminal_placement,"
    "facts.preterminal_reservation_digest,facts.preterminal_facts_digest,object.lifecycle,object.dirty_state,"
    "object.platform_identity_generation,object.linked_item_id,object.linked_scope_id,object.base_remote_revision,"
    "object.base_content_version,object.base_fingerprint,object.current_placement"
    " FROM local_terminal_deletion_facts AS facts JOIN local_objects AS object"
    " ON object.root_key=facts.root_key AND object.local_object_id=facts.local_object_id"
    " WHERE ?1 IS NULL OR facts.rowid>?1 ORDER BY facts.rowid LIMIT 256";

// Every acknowledgement of every root in one read, in no defined order.
inline constexpr std::string_view native_echo_acks =
    "SELECT ack.operation_id,echo.root_key,echo.expected_mutation_kind,ack.ack_state,ack.ack_usn"
    " FROM native_echo_acknowledgements AS ack JOIN mutation_echo_expectations AS echo"
    " ON echo.root_key=ack.root_key AND echo.operation_id=ack.operation_id";

}  // namespace validation_sql

sql::Result<LocalObjectValidationRow> read_local_object_validation_row(const sql::Row& row);
sql::Result<ObservationJournalValidationRow> read_observation_journal_validation_row(const sql::Row& row);
sql::Result<ReplacementLaneValidationRow> read_replacement_lane_validation_row(const sql::Row& row);
sql::Result<TerminalDeletionValidationRow> read_terminal_deletion_validation_row(const sql::Row& row);
sql::Result<NativeEchoAckValidationRow> read_native_echo_ack_validation_row(const sql::Row& row);

// One page of a page statement above: `after` is the rowid of the previous
// page's last row, none for the first page. A row that fails to read fails
// the whole page.
template <class Record>
sql::Result<std::vector<Record>> read_validation_page(sql::Connection& conn, std::string_view page_sql,
                                                      sql::Result<Record> (*reader)(const sql::Row&),
                                                      std::optional<std::int64_t> after) {
  return conn.query_rows(page_sql, {after}, reader, sql::Caching::uncached);
}

// Walks a page statement above from its first page to its first empty one
// and holds each row to `check`, which answers whether the row keeps its
// rules or fails on a read of its own. A row that does not read, like a row
// `check` refuses, breaks the store; a page is read whole and released before
// its rows are checked, so the checks may run statements of their own.
template <class Record, class Check>
std::expected<void, StoreError> every_validation_row(sql::Connection& conn, std::string_view page_sql,
                                                     sql::Result<Record> (*reader)(const sql::Row&),
                                                     const Check& check) {
  std::optional<std::int64_t> after;
  while (true) {
    auto page = read_validation_page(conn, page_sql, reader, after);
    if (!page) {
      if (is_malformed_column(page.error())) return std::unexpected(broken_stored_row());
      return std::unexpected(store_error_at(StoreOperation::migration, page.error()));
    }
    if (page->empty()) return {};
    for (const Record& record : *page) {
      std::expected<bool, StoreError> holds = check(record);
      if (!holds) return std::unexpected(std::move(holds.error()));
      if (!*holds) return std::unexpected(broken_stored_row());
    }
    after = page->back().rowid;
  }
}

}  // namespace velmora::core

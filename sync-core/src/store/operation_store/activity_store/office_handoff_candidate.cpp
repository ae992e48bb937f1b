#include "store/operation_store/activity_store/office_handoff_candidate.h"

#include <optional>
#include <utility>

#include "store/operation_store/activity_store/office_lane_fragment.h"

namespace velmora::core {

namespace {

// Reads columns in the order asked for, not the order of the select list;
// the first failure is kept and the later reads are skipped.
class ColumnsAt {
 public:
  explicit ColumnsAt(const sql::Row& row) noexcept : row_(row) {}

  ColumnsAt& operator()(int column, std::string& out) { return read(column, &sql::Row::text, out); }
  ColumnsAt& operator()(int column, sql::Bytes& out) { return read(column, &sql::Row::blob, out); }
  ColumnsAt& operator()(int column, std::uint64_t& out) { return read(column, &sql::Row::u64, out); }

  template <class T>
  sql::Result<T> finish(T record) {
    if (failure_) return std::unexpected(std::move(*failure_));
    return record;
  }

 private:
  template <class T>
  ColumnsAt& read(int column, sql::Result<T> (sql::Row::*get)(int) const, T& out) {
    if (failure_) return *this;
    auto value = (row_.*get)(column);
    if (!value) {
      failure_ = std::move(value.error());
    } else {
      out = std::move(*value);
    }
    return *this;
  }

  const sql::Row& row_;
  std::optional<sql::DatabaseError> failure_;
};

constexpr auto office_handoff_candidate_text =
    "SELECT office_checkpoint.operation_id,office_checkpoint.link_token,office_lease.source_local_identity,"
    "office_lease.prior_identity_generation,office_lease.expected_usn,office_checkpoint.item_id,"
    "office_old.linked_scope_id,office_new.local_object_id,office_new.local_change_sequence,"
    "office_new.base_remote_revision,office_new.base_content_version,office_new.base_fingerprint,"
    "office_checkpoint.revision,office_lease.content_version,office_lease.logical_size,"
    "office_lease.modified_unix_ms,office_lease.target_root_tag,office_checkpoint.prepared_context_json,"
    "office_lease.content_fingerprint,office_proposal.source_placement,office_proposal.destination_placement,"
    "office_old.local_change_sequence+1,office_new.platform_key,office_new.platform_identity_generation,"
    "office_new.creation_evidence,office_new.journal_id,office_checkpoint.attempt_number" +
    office_lane_from_clause + "\n      AND office_lane.root_key=?1 AND office_new.local_object_id=?2 LIMIT 2";

}  // namespace

constinit const std::string_view office_handoff_candidate_sql = office_handoff_candidate_text;

sql::Result<std::vector<OfficeHandoffCandidate>> find_office_handoff_candidates(sql::Connection& conn,
                                                                                 const RootKey& root,
                                                                                 const LocalObjectId& successor) {
  return conn.query_rows(office_handoff_candidate_sql, {root.view(), sql::blob(successor.bytes())},
                         &read_office_handoff_candidate);
}

sql::Result<OfficeHandoffCandidate> read_office_handoff_candidate(const sql::Row& row) {
  OfficeHandoffCandidate r;
  OfficeHandoffCandidateFacts& f = r.handoff;
  ColumnsAt c(row);
  c(0, r.operation_id)(0, f.operation_id)(26, f.attempt_number);
  c(1, f.lease.link_token)(2, f.lease.source_local_identity)(3, f.lease.prior_identity_generation)(
      4, f.lease.expected_usn);
  c(5, f.item_id)(6, f.linked_scope_id)(7, f.new_local_object_id)(8, f.new_local_change_sequence);
  c(9, f.base_remote_revision)(10, f.base_content_version)(11, f.base_fingerprint)(12, f.revision);
  c(13, f.content_version)(14, f.logical_size)(15, f.modified_unix_ms)(16, f.target_root_tag);
  c(19, f.source_placement)(20, f.destination_placement)(21, f.old_next_sequence)(22, f.new_platform_key);
  c(23, f.new_platform_identity_generation)(24, f.new_creation_evidence)(25, f.new_journal_id);
  c(17, r.prepared_context_json)(18, r.content_fingerprint);
  return c.finish(std::move(r));
}

}  // namespace velmora::core

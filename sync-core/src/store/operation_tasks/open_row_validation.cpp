#include "store/operation_tasks/open_row_validation.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "store/db/row_pages.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

using namespace row_value;

constexpr std::string_view proposals_page_sql =
    "SELECT rowid, root_key, proposal_id, callback_correlation_hash, event_id, local_object_id, sequence,"
    " proposal_kind, source_placement, destination_placement, decision_state, completion_state, operation_id,"
    " sealed_upload_operation_id, sealed_upload_attempt_number, created_unix_ms, deadline_unix_ms"
    " FROM preoperation_proposals WHERE ?1 IS NULL OR rowid>?1 ORDER BY rowid LIMIT 256";

constexpr std::string_view snapshots_page_sql =
    "SELECT rowid, root_key, local_object_id, sequence, platform_key, platform_identity_generation, size,"
    " checksum_algorithm, checksum, creation_evidence, modified_100ns, journal_id, observed_usn, snapshot_state,"
    " multipart_part_size, multipart_part_count, captured_unix_ms"
    " FROM stable_content_snapshots WHERE ?1 IS NULL OR rowid>?1 ORDER BY rowid LIMIT 256";

constexpr std::string_view echoes_page_sql =
    "SELECT rowid, root_key, operation_id, client_mutation_id, local_object_id, sequence, expected_mutation_kind,"
    " expected_item_kind, expected_item_id, expected_parent_item_id, expected_revision, expected_fingerprint,"
    " expected_size, expected_placement, response_state, scan_state, echo_state, authoritative_echo_revision,"
    " created_unix_ms"
    " FROM mutation_echo_expectations WHERE ?1 IS NULL OR rowid>?1 ORDER BY rowid LIMIT 256";

constexpr std::string_view dedup_page_sql =
    "SELECT rowid, root_key, scan_id, terminal_entry_count, terminal_digest, terminal_platform, terminal_generation"
    " FROM local_scan_dedup WHERE ?1 IS NULL OR rowid>?1 ORDER BY rowid LIMIT 256";

constexpr std::string_view roots_page_sql =
    "SELECT rowid, root_key, active_collision_scan_id, active_collision_entry_count, active_collision_digest,"
    " active_collision_terminal_digest, staging_collision_scan_id, staging_collision_entry_count,"
    " staging_collision_digest, staging_collision_terminal_digest, collision_plan_pending_scan_id"
    " FROM sync_roots WHERE ?1 IS NULL OR rowid>?1 ORDER BY rowid LIMIT 256";

// A proposal answers its callback within two seconds of being raised.
constexpr std::int64_t proposal_window_ms = 2000;

bool deadline_window(const sql::AnyValue& created, const sql::AnyValue& deadline) {
  const auto c = integer(created);
  const auto d = integer(deadline);
  if (!c || !d || *c < 0 || *d <= *c) return false;
  if (*c > std::numeric_limits<std::int64_t>::max() - proposal_window_ms) return false;
  return *d <= *c + proposal_window_ms;
}

bool valid_proposal(const Values& c) {
  const bool moves = word_of(c[7], {"move", "rename"});
  const bool kind_ok = (moves && placement(c[9])) || (word_of(c[7], {"delete"}) && is_null(c[9]));
  const bool sealed_absent = is_null(c[13]) && is_null(c[14]);
  const bool sealed_present = sized_text(c[13]) && at_least(c[14], 0) && word_of(c[7], {"delete"});
  return sized_text(c[1]) && sized_text(c[2]) && blob_of(c[3], 32) && sized_text(c[4]) && blob_of(c[5], 32) &&
         at_least(c[6], 1) && placement(c[8]) && kind_ok && word_of(c[10], {"pending", "accepted", "rejected"}) &&
         word_of(c[11], {"pending", "completed", "cancelled"}) && null_or_sized_text(c[12]) &&
         deadline_window(c[15], c[16]) && (sealed_absent || sealed_present);
}

// Content from 32 MiB up is sent in 8 MiB parts, and the snapshot records them.
constexpr std::int64_t multipart_threshold = 33'554'432;
constexpr std::int64_t multipart_part_size = 8'388'608;

bool multipart_facts(const sql::AnyValue& size, const sql::AnyValue& part_size, const sql::AnyValue& part_count) {
  const auto s = integer(size);
  if (!s) return false;
  if (*s < multipart_threshold) return is_null(part_size) && is_null(part_count);
  const auto p = integer(part_size);
  const auto n = integer(part_count);
  return p && n && *p == multipart_part_size && *n == (*s - 1) / multipart_part_size + 1;
}

bool valid_snapshot(const Values& c) {
  return sized_text(c[1]) && blob_of(c[2], 32) && at_least(c[3], 1) && platform_key_kind(c[4]).has_value() &&
         at_least(c[5], 1) && at_least(c[6], 0) && word_of(c[7], {"md5"}) && blob_of(c[8], 16) &&
         at_least(c[9], 0) && at_least(c[10], 0) && usn_pair(c[11], c[12]) &&
         word_of(c[13], {"stable", "superseded", "released"}) && multipart_facts(c[6], c[14], c[15]) &&
         at_least(c[16], 0);
}

// The facts an echo must match follow from the mutation it expects.
bool expected_facts(const Values& c) {
  const auto& item_id = c[8];
  const auto& revision = c[10];
  const auto& fingerprint = c[11];
  const auto& size = c[12];
  if (word_of(c[6], {"move", "rename", "delete"}))
    return sized_text(item_id) && at_least(revision, 0) && is_null(fingerprint) && is_null(size);
  if (word_of(c[6], {"file_update"}))
    return sized_text(item_id) && at_least(revision, 0) && word_of(c[7], {"file"}) && sized_text(fingerprint) &&
           at_least(size, 0);
  if (word_of(c[6], {"file_create"}))
    return is_null(item_id) && is_null(revision) && word_of(c[7], {"file"}) && sized_text(fingerprint) &&
           at_least(size, 0);
  if (word_of(c[6], {"folder_create"}))
    return is_null(item_id) && is_null(revision) && word_of(c[7], {"folder"}) && is_null(fingerprint) &&
           integer(size) == std::int64_t{0};
  return false;
}

bool echo_outcome(const sql::AnyValue& state, const sql::AnyValue& revision) {
  if (word_of(state, {"pending"})) return is_null(revision);
  return word_of(state, {"echoed", "conflicted"}) && at_least(revision, 0);
}

bool valid_echo_expectation(const Values& c) {
  return sized_text(c[1]) && sized_text(c[2]) && blob_of(c[3], 32) && blob_of(c[4], 32) && at_least(c[5], 1) &&
         at_least(c[18], 0) && word_of(c[7], {"file", "folder"}) && expected_facts(c) && null_or_sized_text(c[9]) &&
         null_or_placement(c[13]) && word_of(c[14], {"pending", "rejected", "responded"}) &&
         word_of(c[15], {"pending", "observed"}) && echo_outcome(c[16], c[17]);
}

bool valid_dedup(const Values& c) {
  const bool terminal_absent = is_null(c[3]) && is_null(c[4]) && is_null(c[5]) && is_null(c[6]);
  const bool terminal_present =
      at_least(c[3], 0) && blob_of(c[4], 32) && word_of(c[5], {"windows", "macos"}) && at_least(c[6], 1);
  return sized_text(c[1]) && sized_text(c[2]) && (terminal_absent || terminal_present);
}

// One collision scan slot: empty, or a scan with its count and both digests.
bool collision_scan(const sql::AnyValue& scan_id, const sql::AnyValue& count, const sql::AnyValue& digest,
                    const sql::AnyValue& terminal_digest) {
  if (is_null(scan_id)) return integer(count) == std::int64_t{0} && is_null(digest) && is_null(terminal_digest);
  return sized_text(scan_id) && at_least(count, 0) && blob_of(digest, 32) && blob_of(terminal_digest, 32);
}

bool valid_collision_state(const Values& c) {
  const auto& active = c[2];
  const auto& staging = c[6];
  const auto& pending = c[10];
  if (!sized_text(c[1]) || !collision_scan(active, c[3], c[4], c[5]) || !collision_scan(staging, c[7], c[8], c[9]))
    return false;
  if (!is_null(active) && !is_null(staging) && *text(active) == *text(staging)) return false;
  // A pending plan belongs to the active scan; a staged scan has none yet.
  return is_null(pending) || (!is_null(active) && text(pending) && *text(pending) == *text(active));
}

}  // namespace

std::expected<void, StoreError> validate_preoperation_proposal_rows(sql::Connection& conn) {
  return every_row(conn, proposals_page_sql, 17, &valid_proposal);
}

std::expected<void, StoreError> validate_stable_content_snapshot_rows(sql::Connection& conn) {
  return every_row(conn, snapshots_page_sql, 17, &valid_snapshot);
}

std::expected<void, StoreError> validate_mutation_echo_expectation_rows(sql::Connection& conn) {
  return every_row(conn, echoes_page_sql, 19, &valid_echo_expectation);
}

std::expected<void, StoreError> validate_local_scan_dedup_rows(sql::Connection& conn) {
  return every_row(conn, dedup_page_sql, 7, &valid_dedup);
}

std::expected<void, StoreError> validate_root_collision_state_rows(sql::Connection& conn) {
  return every_row(conn, roots_page_sql, 11, &valid_collision_state);
}

}  // namespace velmora::core

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "item_state/identity.h"
#include "item_state/placement_text.h"
#include "store/db/row_pages.h"
#include "store/db/sql.h"
#include "store/echo/echo_handoff_checks.h"
#include "store/echo/upload_task_payloads.h"
#include "store/local_objects/replacement_lanes.h"
#include "store/observations/terminal_absence_validation.h"
#include "store/open/open_validators.h"
#include "store/operation_tasks/open_row_validation.h"
#include "store/operation_tasks/terminal_fact_validation.h"

namespace velmora::core {

namespace {

constexpr std::string_view objects_page_sql =
    "SELECT rowid, root_key, local_object_id, platform_key, platform_identity_generation, creation_evidence,"
    " journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id, current_placement,"
    " current_size, current_modified_100ns, local_change_sequence, base_remote_revision, base_content_size,"
    " base_fingerprint, base_content_version, last_event_id, last_event_unix_ms, last_order"
    " FROM local_objects WHERE ?1 IS NULL OR rowid>?1 ORDER BY rowid LIMIT 256";

constexpr std::string_view journal_page_sql =
    "SELECT rowid, root_key, event_id, local_object_id, sequence, source, kind, observed_platform_key,"
    " observed_generation, observed_creation_evidence, observed_journal_id, observed_usn, observed_size,"
    " observed_modified_100ns, before_placement, after_placement, suppression_key, suppression_operation_id,"
    " planned_operation_id, status, observed_unix_ms, durable_order, replay_facts_digest"
    " FROM local_observation_journal WHERE ?1 IS NULL OR rowid>?1 ORDER BY rowid LIMIT 256";

using namespace row_value;

StoreError broken_row() { return broken_stored_row(); }

// ---- the two row shapes ----

bool valid_local_object(const Values& c) {
  const auto key_kind = platform_key_kind(c[3]);
  if (!key_kind) return false;
  const std::string_view expected_kind = *key_kind == PlatformKeyKind::file ? "file" : "folder";
  const bool base_absent = is_null(c[17]) && is_null(c[18]) && is_null(c[19]) && is_null(c[20]);
  const bool base_present = at_least(c[17], 0) && at_least(c[18], 0) && sized_text(c[19]) && null_or_at_least(c[20], 1);
  return sized_text(c[1]) && blob_of(c[2], 32) && at_least(c[4], 1) && at_least(c[5], 0) && usn_pair(c[6], c[7]) &&
         word_of(c[8], {expected_kind}) &&
         word_of(c[9], {"present", "missing", "replaced", "recovery_only"}) &&
         word_of(c[10], {"clean", "dirty", "delete_pending", "awaiting_server_scan", "awaiting_remote_echo", "blocked"}) &&
         null_or_sized_text(c[11]) && null_or_sized_text(c[12]) && placement(c[13]) && at_least(c[14], 0) &&
         at_least(c[15], 0) && at_least(c[16], 1) && (base_absent || base_present) && sized_text(c[21]) &&
         at_least(c[22], 0) && at_least(c[23], 1);
}

bool valid_journal_entry(const Values& c) {
  return sized_text(c[1]) && sized_text(c[2]) && blob_of(c[3], 32) && at_least(c[4], 1) &&
         word_of(c[5], {"cfapi", "watcher_scan", "initial_scan", "recovery_inspection"}) &&
         word_of(c[6], {"created", "content_modified", "metadata_modified", "renamed", "moved", "deleted", "dehydrated",
                        "platform_acknowledgement"}) &&
         platform_key_kind(c[7]).has_value() && at_least(c[8], 1) && at_least(c[9], 0) && usn_pair(c[10], c[11]) &&
         at_least(c[12], 0) && at_least(c[13], 0) && null_or_placement(c[14]) && null_or_placement(c[15]) &&
         null_or_blob_of(c[16], 32) && null_or_sized_text(c[17]) && null_or_sized_text(c[18]) &&
         word_of(c[19], {"pending", "coalesced", "planned", "suppressed", "settled", "blocked"}) &&
         at_least(c[20], 0) && at_least(c[21], 1) && blob_of(c[22], 32);
}

// A stand-in proof of another store: passes only while its rows are absent.
std::expected<void, StoreError> nothing_stored(sql::Connection& conn, std::string_view exists_sql) {
  auto found = conn.query_i64(exists_sql, {}, sql::Caching::uncached);
  if (!found) return std::unexpected(store_error_at(StoreOperation::migration, found.error()));
  if (*found != 0) {
    auto e = broken_row();
    e.detail = "rows present that this build cannot yet prove";
    return std::unexpected(std::move(e));
  }
  return {};
}

using RowProof = std::expected<void, StoreError> (*)(sql::Connection&);

struct ChainLink {
  std::string_view name;  // the owning store's proof
  RowProof proof;         // null while the owner has not built it
  std::string_view stand_in_exists_sql;
};

// The proofs of the records built on the local journal, in the order they
// run. Each belongs to another store; those without a proof yet are
// stand-ins here until that store writes it.
constexpr std::array<ChainLink, 6> chain_before_authority = {{
    {"validate_preoperation_proposal_rows", &validate_preoperation_proposal_rows, {}},
    {"validate_observed_delete_catalog", nullptr, "SELECT EXISTS(SELECT 1 FROM observed_local_delete_members)"},
    {"validate_observed_local_deletes", nullptr,
     "SELECT EXISTS(SELECT 1 FROM observed_local_deletes) OR EXISTS(SELECT 1 FROM observed_local_delete_scopes)"},
    {"validate_stable_content_snapshot_rows", &validate_stable_content_snapshot_rows, {}},
    {"validate_upload_task_payloads", &validate_upload_task_payloads, {}},
    {"validate_mutation_echo_expectation_rows", &validate_mutation_echo_expectation_rows, {}},
}};
constexpr std::array<ChainLink, 6> chain_after_authority = {{
    {"validate_echo_handoffs", &validate_echo_handoffs, {}},
    {"validate_local_scan_dedup_rows", &validate_local_scan_dedup_rows, {}},
    {"validate_terminal_deletion_fact_rows", &validate_terminal_deletion_fact_rows, {}},
    {"validate_terminal_absences", &validate_terminal_absences, {}},
    {"validate_replacement_lanes", &validate_replacement_lanes, {}},
    {"validate_root_collision_state_rows", &validate_root_collision_state_rows, {}},
}};

template <std::size_t N>
std::expected<void, StoreError> run_chain(sql::Connection& conn, const std::array<ChainLink, N>& links) {
  for (const ChainLink& link : links) {
    if (link.proof) {
      if (auto r = link.proof(conn); !r) return r;
      continue;
    }
    auto r = nothing_stored(conn, link.stand_in_exists_sql);
    if (!r) {
      r.error().detail = std::string(link.name) + ": " + r.error().detail;
      return r;
    }
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> validate_echo_expectation_authority(sql::Connection& conn) {
  constexpr std::string_view query =
      "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.authority_generation<=0"
      " OR echo.echo_state NOT IN ('pending','echoed','conflicted')"
      " OR NOT EXISTS(SELECT 1 FROM root_authority_generations AS g WHERE g.root_key=echo.root_key"
      " AND g.authority_generation=echo.authority_generation))";
  auto found = conn.query_i64(query, {}, sql::Caching::uncached);
  if (!found) return std::unexpected(store_error_at(StoreOperation::migration, found.error()));
  if (*found != 0) return std::unexpected(broken_row());
  return {};
}

std::expected<void, StoreError> validate_store_rows(sql::Connection& conn) {
  if (auto r = every_row(conn, objects_page_sql, 24, &valid_local_object); !r) return r;
  if (auto r = every_row(conn, journal_page_sql, 23, &valid_journal_entry); !r) return r;
  if (auto r = run_chain(conn, chain_before_authority); !r) return r;
  if (auto r = validate_echo_expectation_authority(conn); !r) return r;
  if (auto r = run_chain(conn, chain_after_authority); !r) return r;
  // Asked again: the chain above reads rows a broken reference would hide.
  auto violation = foreign_key_violations_exist(conn);
  if (!violation) return std::unexpected(std::move(violation.error()));
  if (*violation) return std::unexpected(broken_row());
  return {};
}

}  // namespace velmora::core

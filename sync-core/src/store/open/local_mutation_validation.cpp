#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/item_state/identity.h"
#include "model/item_state/placement_text.h"
#include "store/observed_delete_store/observed_delete_validation.h"
#include "store/db/row_pages.h"
#include "store/db/sql.h"
#include "store/echo/echo_handoff_checks.h"
#include "store/echo/upload_task_payloads.h"
#include "store/local_objects/replacement_lanes.h"
#include "store/observations/terminal_absence_validation.h"
#include "store/open/open_validators.h"
#include "store/operation_tasks/open_row_validation.h"
#include "store/operation_tasks/terminal_fact_validation.h"
#include "store/roots/validation_rows.h"

namespace velmora::core {

namespace {

StoreError broken_row() { return broken_stored_row(); }

// ---- typed column rules ----

bool sized(const std::string& t) { return !t.empty() && t.size() <= 1024; }
bool null_or_sized(const std::optional<std::string>& t) { return !t || sized(*t); }
bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (word == w) return true;
  return false;
}
bool null_or_placement(const std::optional<std::string>& t) { return !t || validate_placement_json(*t); }
bool null_or_at_least(const std::optional<std::int64_t>& n, std::int64_t min) { return !n || *n >= min; }
// A journal id is stored exactly when a USN is.
bool usn_pair(const std::optional<sql::Bytes>& journal_id, const std::optional<std::int64_t>& usn) {
  if (journal_id.has_value() != usn.has_value()) return false;
  return (!journal_id || journal_id->size() == 8) && null_or_at_least(usn, 0);
}

// ---- the two row shapes ----

bool valid_local_object(const LocalObjectValidationRow& row) {
  const LocalObjectRow& o = row.object;
  const auto key_kind = check_platform_key(o.platform_key);
  if (!key_kind) return false;
  const std::string_view expected_kind = *key_kind == PlatformKeyKind::file ? "file" : "folder";
  const bool base_absent =
      !o.base_remote_revision && !o.base_content_size && !o.base_fingerprint && !o.base_content_version;
  const bool base_present = o.base_remote_revision && *o.base_remote_revision >= 0 && o.base_content_size &&
                            *o.base_content_size >= 0 && o.base_fingerprint && sized(*o.base_fingerprint) &&
                            null_or_at_least(o.base_content_version, 1);
  return sized(row.root_key) && row.local_object_id.size() == 32 && o.platform_identity_generation >= 1 &&
         o.creation_evidence >= 0 && usn_pair(o.journal_id, o.observed_usn) && o.kind == expected_kind &&
         one_of(o.lifecycle, {"present", "missing", "replaced", "recovery_only"}) &&
         one_of(o.dirty_state, {"clean", "dirty", "delete_pending", "awaiting_server_scan",
                                 "awaiting_remote_echo", "blocked"}) && null_or_sized(o.linked_item_id) && null_or_sized(o.linked_scope_id) &&
         validate_placement_json(o.current_placement) && o.current_size >= 0 && o.current_modified_100ns >= 0 &&
         o.local_change_sequence >= 1 && (base_absent || base_present) && sized(o.last_event_id) &&
         o.last_event_unix_ms >= 0 && o.last_order >= 1;
}

bool valid_journal_entry(const ObservationJournalValidationRow& e) {
  return sized(e.root_key) && sized(e.event_id) && e.local_object_id.size() == 32 && e.sequence >= 1 &&
         one_of(e.source, {"cfapi", "watcher_scan", "initial_scan", "recovery_inspection"}) &&
         one_of(e.kind, {"created", "content_modified", "metadata_modified", "renamed", "moved", "deleted",
                         "dehydrated", "platform_acknowledgement"}) &&
         check_platform_key(e.observed_platform_key).has_value() && e.observed_generation >= 1 &&
         e.observed_creation_evidence >= 0 && usn_pair(e.observed_journal_id, e.observed_usn) &&
         e.observed_size >= 0 && e.observed_modified_100ns >= 0 && null_or_placement(e.before_placement) &&
         null_or_placement(e.after_placement) && (!e.suppression_key || e.suppression_key->size() == 32) &&
         null_or_sized(e.suppression_operation_id) && null_or_sized(e.planned_operation_id) &&
         one_of(e.status, {"pending", "coalesced", "planned", "suppressed", "settled", "blocked"}) &&
         e.observed_unix_ms >= 0 && e.durable_order >= 1 && e.replay_facts_digest.size() == 32;
}

template <class Record>
std::expected<void, StoreError> every_valid(sql::Connection& conn, std::string_view page_sql,
                                            sql::Result<Record> (*reader)(const sql::Row&),
                                            bool (*valid)(const Record&)) {
  return every_validation_row(conn, page_sql, reader,
                              [valid](const Record& r) -> std::expected<bool, StoreError> { return valid(r); });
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
    // STAND-IN (fails closed) for the directory and observed delete store's
    // catalogue proof: nothing writes delete members yet.
    {"validate_observed_delete_catalog", nullptr, "SELECT EXISTS(SELECT 1 FROM observed_local_delete_members)"},
    {"validate_observed_local_deletes", &validate_observed_local_deletes, {}},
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

namespace {

// Every row check and the chain of proofs, without the final foreign-key
// question.
std::expected<void, StoreError> validate_rows_and_chain(sql::Connection& conn) {
  if (auto r = every_valid(conn, validation_sql::local_objects_page, &read_local_object_validation_row,
                           &valid_local_object);
      !r)
    return r;
  if (auto r = every_valid(conn, validation_sql::observation_journal_page, &read_observation_journal_validation_row,
                           &valid_journal_entry);
      !r)
    return r;
  if (auto r = run_chain(conn, chain_before_authority); !r) return r;
  if (auto r = validate_echo_expectation_authority(conn); !r) return r;
  return run_chain(conn, chain_after_authority);
}

}  // namespace

std::expected<void, StoreError> validate_store_rows(sql::Connection& conn) {
  if (auto r = validate_rows_and_chain(conn); !r) return r;
  // Asked again: the chain above reads rows a broken reference would hide.
  auto violation = foreign_key_violations_exist(conn);
  if (!violation) return std::unexpected(std::move(violation.error()));
  if (*violation) return std::unexpected(broken_row());
  return {};
}

std::expected<void, StoreError> validate_store_rows_once(sql::Connection& conn, OpenProofAnswers& answers) {
  if (auto r = validate_rows_and_chain(conn); !r) return r;
  if (!answers.foreign_key_violation) {
    auto violation = foreign_key_violations_exist(conn);
    if (!violation) return std::unexpected(std::move(violation.error()));
    answers.foreign_key_violation = *violation;
  }
  if (*answers.foreign_key_violation) return std::unexpected(broken_row());
  return {};
}

}  // namespace velmora::core

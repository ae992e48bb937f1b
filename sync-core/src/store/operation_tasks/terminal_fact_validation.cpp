#include "store/operation_tasks/terminal_fact_validation.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "model/item_state/identity.h"
#include "store/observed_delete_store/deletion_coverage.h"
#include "model/operation/echo_placement_text.h"
#include "model/operation/identifier.h"
#include "store/db/row_pages.h"
#include "store/db/statement_outcome.h"
#include "store/observations/terminal_facts_digest.h"
#include "store/operation_tasks/cancelled_child_proofs.h"
#include "store/roots/validation_rows.h"

namespace velmora::core {

namespace {

using Fact = TerminalDeletionValidationRow;

constexpr std::string_view echoed_delete_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1"
    " AND echo.local_object_id=?2 AND echo.sequence=?3 AND echo.expected_mutation_kind='delete'"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>0)";

// A restoration that put the object back on its link: its writer committed,
// and it answers the delete this fact records, which the platform had
// acknowledged on the object as it is now just before the delete.
constexpr std::string_view restoration_chain_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS candidate"
    " JOIN operation_attempts AS attempt ON attempt.root_key=candidate.root_key"
    " AND attempt.operation_id=candidate.operation_id"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=attempt.root_key"
    " AND checkpoint.operation_id=attempt.operation_id AND checkpoint.attempt_number=attempt.attempt_number"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=candidate.root_key AND handoff.mutation_operation_id="
    "json_extract(candidate.payload,'$.payload.NamespaceRestorationV1.source_namespace_operation_id')"
    " JOIN operation_tasks AS source ON source.root_key=handoff.root_key"
    " AND source.operation_id=handoff.source_operation_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=source.root_key AND echo.operation_id=source.operation_id"
    " JOIN local_observation_journal AS deletion ON deletion.root_key=echo.root_key"
    " AND deletion.local_object_id=echo.local_object_id AND deletion.sequence=echo.sequence"
    " AND deletion.planned_operation_id=source.operation_id"
    " JOIN local_observation_journal AS acknowledgement ON acknowledgement.root_key=deletion.root_key"
    " AND acknowledgement.local_object_id=deletion.local_object_id AND acknowledgement.sequence=deletion.sequence-1"
    " JOIN local_objects AS object ON object.root_key=deletion.root_key"
    " AND object.local_object_id=deletion.local_object_id"
    " WHERE candidate.root_key=?1 AND candidate.intent='reconcile_local_observation'"
    " AND json_extract(candidate.payload,'$.payload.NamespaceRestorationV1.restoration_kind')="
    "'restore_existing_exact_link'"
    " AND json_extract(candidate.payload,'$.payload.NamespaceRestorationV1.local_sequence')=?3"
    " AND json_extract(candidate.payload,'$.payload.NamespaceRestorationV1.stable_item_id')=?4"
    " AND json_extract(candidate.payload,'$.payload.NamespaceRestorationV1.preterminal_facts_digest')=json(?5)"
    " AND echo.local_object_id=?2 AND echo.sequence=?3 AND echo.expected_item_id=?4"
    " AND echo.expected_mutation_kind='delete' AND deletion.kind='deleted'"
    " AND acknowledgement.kind='platform_acknowledgement'"
    " AND acknowledgement.observed_platform_key=object.platform_key"
    " AND acknowledgement.observed_generation=object.platform_identity_generation"
    " AND acknowledgement.observed_creation_evidence=object.creation_evidence"
    " AND acknowledgement.observed_journal_id IS NOT NULL AND acknowledgement.observed_usn>0"
    " AND attempt.state='succeeded' AND checkpoint.phase='writer_committed')";

bool terminal_sized(const std::string& t) { return !t.empty() && t.size() <= 1024; }
bool terminal_sized(const std::optional<std::string>& t) { return t && terminal_sized(*t); }
bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

// ---- shape ----

bool linked_pair(const Fact& f) {
  if (!f.preterminal_linked_item_id && !f.preterminal_linked_scope_id) return true;
  return terminal_sized(f.preterminal_linked_item_id) && terminal_sized(f.preterminal_linked_scope_id);
}

bool complete_base(const Fact& f) {
  return f.preterminal_base_revision && *f.preterminal_base_revision >= 0 && f.preterminal_base_content_version &&
         *f.preterminal_base_content_version >= 1 && terminal_sized(f.preterminal_base_fingerprint);
}

bool base_shape(const Fact& f) {
  const bool absent =
      !f.preterminal_base_revision && !f.preterminal_base_content_version && !f.preterminal_base_fingerprint;
  return absent || complete_base(f);
}

Digest32 recomputed_digest(const Fact& f) {
  PreterminalFacts p;
  p.deletion_sequence = f.deletion_sequence;
  p.clean = f.preterminal_clean;
  p.lifecycle = f.preterminal_lifecycle;
  p.dirty_state = f.preterminal_dirty_state;
  p.identity_generation = f.preterminal_identity_generation;
  p.linked_item_id = f.preterminal_linked_item_id;
  p.linked_scope_id = f.preterminal_linked_scope_id;
  p.base_revision = f.preterminal_base_revision;
  p.base_content_version = f.preterminal_base_content_version;
  p.base_fingerprint = f.preterminal_base_fingerprint;
  p.placement = f.preterminal_placement;
  if (f.preterminal_reservation_digest) p.reservation_digest = *f.preterminal_reservation_digest;
  return terminal_deletion_facts_digest(p);
}

bool well_formed(const Fact& f) {
  const bool shaped =
      terminal_sized(f.root_key) && f.local_object_id.size() == 32 && f.deletion_sequence >= 1 &&
      (f.preterminal_clean == 0 || f.preterminal_clean == 1) && f.preterminal_lifecycle == "present" &&
      one_of(f.preterminal_dirty_state,
             {"clean", "dirty", "blocked", "delete_pending", "awaiting_server_scan", "awaiting_remote_echo"}) &&
      f.preterminal_identity_generation >= 1 && terminal_sized(f.preterminal_placement) && linked_pair(f) && base_shape(f) &&
      (!f.preterminal_reservation_digest || f.preterminal_reservation_digest->size() == 32) &&
      f.preterminal_facts_digest.size() == 32;
  if (!shaped) return false;
  const Digest32 digest = recomputed_digest(f);
  return std::ranges::equal(digest, f.preterminal_facts_digest);
}

// ---- the object now against the fact ----

bool same_generation(const Fact& f) { return f.object_platform_identity_generation == f.preterminal_identity_generation; }
bool same_links(const Fact& f) {
  return f.object_linked_item_id == f.preterminal_linked_item_id &&
         f.object_linked_scope_id == f.preterminal_linked_scope_id;
}
bool same_base(const Fact& f) {
  return f.object_base_remote_revision == f.preterminal_base_revision &&
         f.object_base_content_version == f.preterminal_base_content_version &&
         f.object_base_fingerprint == f.preterminal_base_fingerprint;
}
bool same_placement(const Fact& f) { return f.object_current_placement == f.preterminal_placement; }
bool no_base(const Fact& f) {
  return !f.object_base_remote_revision && !f.object_base_content_version && !f.object_base_fingerprint;
}
bool object_is(const Fact& f, std::initializer_list<std::string_view> lifecycles,
               std::initializer_list<std::string_view> dirty_states) {
  return one_of(f.object_lifecycle, lifecycles) && one_of(f.object_dirty_state, dirty_states);
}

bool unchanged_object(const Fact& f) {
  return object_is(f, {"missing", "replaced"}, {"clean", "delete_pending"}) && same_generation(f) && same_links(f) &&
         same_base(f) && same_placement(f);
}

struct FactKey {
  RootKey root;
  LocalObjectId object;
  std::int64_t sequence = 0;
};

std::expected<bool, StoreError> ask(sql::Connection& conn, std::string_view statement, sql::Params params) {
  auto found = migration_row_result(conn.query_i64(statement, params, sql::Caching::uncached));
  if (!found) return std::unexpected(std::move(found.error()));
  return *found != 0;
}

std::expected<bool, StoreError> echoed_delete(sql::Connection& conn, const FactKey& k, const Fact& f) {
  if (!(object_is(f, {"missing"}, {"clean"}) && same_generation(f) && same_links(f) && same_placement(f) &&
        complete_base(f) && no_base(f)))
    return false;
  return ask(conn, echoed_delete_sql, {k.root.view(), k.object.bytes(), k.sequence});
}

std::expected<bool, StoreError> proven_directory_delete_member(sql::Connection& conn, const FactKey& k,
                                                               const Fact& f) {
  if (!(object_is(f, {"missing", "replaced"}, {"clean"}) && same_generation(f) && same_links(f) &&
        same_placement(f) && no_base(f)))
    return false;
  auto member = load_proven_directory_delete_member(conn, k.root, k.object, k.sequence);
  if (!member) return std::unexpected(std::move(member.error()));
  return member->has_value();
}

std::expected<bool, StoreError> namespace_restoration(sql::Connection& conn, const FactKey& k, const Fact& f) {
  if (!(object_is(f, {"present"}, {"clean"}) && same_generation(f) && same_links(f) && same_base(f) &&
        same_placement(f)))
    return false;
  const std::string digest_json = encode_byte_array_json(f.preterminal_facts_digest);
  const sql::Param item_id = f.object_linked_item_id ? sql::Param(*f.object_linked_item_id) : sql::Param(sql::Null{});
  return ask(conn, restoration_chain_sql,
             {k.root.view(), k.object.bytes(), k.sequence, item_id, std::string_view(digest_json)});
}

std::expected<bool, StoreError> cancelled_directory_delete(sql::Connection& conn, const FactKey& k,
                                                           const Fact& f) {
  if (!(!f.preterminal_linked_item_id && !f.preterminal_linked_scope_id &&
        object_is(f, {"missing"}, {"delete_pending"}) && same_generation(f) && same_base(f) && same_placement(f) &&
        terminal_sized(f.object_linked_item_id) && terminal_sized(f.object_linked_scope_id)))
    return false;
  return cancelled_directory_delete_covers_object(conn, k.root, k.object, k.sequence,
                                                  f.preterminal_facts_digest, f.preterminal_placement);
}

using Justification = std::expected<bool, StoreError> (*)(sql::Connection&, const FactKey&, const Fact&);

// Tried in order until one holds; the parent's observed delete is asked
// only when none did, since it is the broadest proof.
constexpr std::array<Justification, 4> justifications = {&echoed_delete, &proven_directory_delete_member,
                                                         &namespace_restoration, &cancelled_directory_delete};

std::expected<bool, StoreError> fact_holds(sql::Connection& conn, const Fact& f) {
  if (!well_formed(f)) return false;
  auto root = RootKey::from(f.root_key);
  auto object = LocalObjectId::from_bytes(f.local_object_id);
  if (!root || !object) return false;
  const FactKey key{std::move(*root), *object, f.deletion_sequence};
  if (unchanged_object(f)) return true;
  for (const Justification justified : justifications) {
    auto holds = justified(conn, key, f);
    if (!holds || *holds) return holds;
  }
  return observed_delete_covered_by_parent(conn, key.root, key.object, key.sequence);
}

}  // namespace

std::expected<void, StoreError> validate_terminal_deletion_fact_rows(sql::Connection& conn) {
  return every_validation_row(conn, validation_sql::terminal_deletions_page, &read_terminal_deletion_validation_row,
                              [&conn](const Fact& f) { return fact_holds(conn, f); });
}

}  // namespace velmora::core

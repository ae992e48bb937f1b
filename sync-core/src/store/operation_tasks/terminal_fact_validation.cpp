#include "store/operation_tasks/terminal_fact_validation.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "item_state/identity.h"
#include "observed_delete_store/deletion_coverage.h"
#include "operation/echo_placement_text.h"
#include "operation/identifier.h"
#include "store/db/row_pages.h"
#include "store/db/statement_outcome.h"
#include "store/observations/terminal_facts_digest.h"
#include "store/operation_tasks/cancelled_child_proofs.h"

namespace velmora::core {

namespace {

using namespace row_value;

constexpr std::string_view facts_page_sql =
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
constexpr std::size_t facts_page_columns = 25;

// Column positions of the page.
namespace col {
enum : std::size_t {
  root_key = 1, object_id, deletion_sequence, clean, pre_lifecycle, pre_dirty, pre_generation, pre_item, pre_scope,
  pre_revision, pre_version, pre_fingerprint, pre_placement, reservation_digest, facts_digest, lifecycle, dirty,
  generation, item, scope, revision, version, fingerprint, placement
};
}  // namespace col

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

bool same(const sql::AnyValue& a, const sql::AnyValue& b) {
  if (a.index() != b.index()) return false;
  if (is_null(a)) return true;
  if (const auto* n = std::get_if<std::int64_t>(&a)) return *n == std::get<std::int64_t>(b);
  if (const auto* t = std::get_if<std::string>(&a)) return *t == std::get<std::string>(b);
  if (const auto* x = std::get_if<sql::Bytes>(&a)) return *x == std::get<sql::Bytes>(b);
  return false;
}

// ---- shape ----

bool linked_pair(const Values& c) {
  if (is_null(c[col::pre_item]) && is_null(c[col::pre_scope])) return true;
  return sized_text(c[col::pre_item]) && sized_text(c[col::pre_scope]);
}

bool complete_base(const Values& c) {
  return at_least(c[col::pre_revision], 0) && at_least(c[col::pre_version], 1) && sized_text(c[col::pre_fingerprint]);
}

bool base_shape(const Values& c) {
  const bool absent = is_null(c[col::pre_revision]) && is_null(c[col::pre_version]) && is_null(c[col::pre_fingerprint]);
  return absent || complete_base(c);
}

std::optional<std::string_view> optional_text(const sql::AnyValue& v) {
  if (const auto* t = text(v)) return *t;
  return std::nullopt;
}
std::optional<std::int64_t> optional_integer(const sql::AnyValue& v) { return integer(v); }

Digest32 recomputed_digest(const Values& c) {
  PreterminalFacts f;
  f.deletion_sequence = *integer(c[col::deletion_sequence]);
  f.clean = *integer(c[col::clean]);
  f.lifecycle = *text(c[col::pre_lifecycle]);
  f.dirty_state = *text(c[col::pre_dirty]);
  f.identity_generation = *integer(c[col::pre_generation]);
  f.linked_item_id = optional_text(c[col::pre_item]);
  f.linked_scope_id = optional_text(c[col::pre_scope]);
  f.base_revision = optional_integer(c[col::pre_revision]);
  f.base_content_version = optional_integer(c[col::pre_version]);
  f.base_fingerprint = optional_text(c[col::pre_fingerprint]);
  f.placement = *text(c[col::pre_placement]);
  if (const auto* d = std::get_if<sql::Bytes>(&c[col::reservation_digest])) f.reservation_digest = *d;
  return terminal_deletion_facts_digest(f);
}

bool well_formed(const Values& c) {
  const bool shaped =
      sized_text(c[col::root_key]) && blob_of(c[col::object_id], 32) && at_least(c[col::deletion_sequence], 1) &&
      at_least(c[col::clean], 0) && !at_least(c[col::clean], 2) &&
      word_of(c[col::pre_lifecycle], {"present"}) &&
      word_of(c[col::pre_dirty], {"clean", "dirty", "blocked", "delete_pending", "awaiting_server_scan",
                             "awaiting_remote_echo"}) &&
      at_least(c[col::pre_generation], 1) && sized_text(c[col::pre_placement]) && linked_pair(c) && base_shape(c) &&
      null_or_blob_of(c[col::reservation_digest], 32) && blob_of(c[col::facts_digest], 32);
  if (!shaped) return false;
  const Digest32 digest = recomputed_digest(c);
  return std::ranges::equal(digest, std::get<sql::Bytes>(c[col::facts_digest]));
}

// ---- the object now against the fact ----

bool same_generation(const Values& c) { return same(c[col::generation], c[col::pre_generation]); }
bool same_links(const Values& c) { return same(c[col::item], c[col::pre_item]) && same(c[col::scope], c[col::pre_scope]); }
bool same_base(const Values& c) {
  return same(c[col::revision], c[col::pre_revision]) && same(c[col::version], c[col::pre_version]) &&
         same(c[col::fingerprint], c[col::pre_fingerprint]);
}
bool same_placement(const Values& c) { return same(c[col::placement], c[col::pre_placement]); }
bool no_base(const Values& c) { return is_null(c[col::revision]) && is_null(c[col::version]) && is_null(c[col::fingerprint]); }
bool object_is(const Values& c, std::initializer_list<std::string_view> lifecycles,
               std::initializer_list<std::string_view> dirty_states) {
  return word_of(c[col::lifecycle], lifecycles) && word_of(c[col::dirty], dirty_states);
}

bool unchanged_object(const Values& c) {
  return object_is(c, {"missing", "replaced"}, {"clean", "delete_pending"}) && same_generation(c) && same_links(c) &&
         same_base(c) && same_placement(c);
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

std::expected<bool, StoreError> echoed_delete(sql::Connection& conn, const FactKey& k, const Values& c) {
  if (!(object_is(c, {"missing"}, {"clean"}) && same_generation(c) && same_links(c) && same_placement(c) &&
        complete_base(c) && no_base(c)))
    return false;
  return ask(conn, echoed_delete_sql, {k.root.view(), k.object.bytes(), k.sequence});
}

std::expected<bool, StoreError> proven_directory_delete_member(sql::Connection& conn, const FactKey& k,
                                                               const Values& c) {
  if (!(object_is(c, {"missing", "replaced"}, {"clean"}) && same_generation(c) && same_links(c) &&
        same_placement(c) && no_base(c)))
    return false;
  auto member = load_proven_directory_delete_member(conn, k.root, k.object, k.sequence);
  if (!member) return std::unexpected(std::move(member.error()));
  return member->has_value();
}

std::expected<bool, StoreError> namespace_restoration(sql::Connection& conn, const FactKey& k, const Values& c) {
  if (!(object_is(c, {"present"}, {"clean"}) && same_generation(c) && same_links(c) && same_base(c) &&
        same_placement(c)))
    return false;
  const std::string digest_json = encode_byte_array_json(std::get<sql::Bytes>(c[col::facts_digest]));
  const sql::Param item_id = is_null(c[col::item]) ? sql::Param(sql::Null{}) : sql::Param(*text(c[col::item]));
  return ask(conn, restoration_chain_sql,
             {k.root.view(), k.object.bytes(), k.sequence, item_id, std::string_view(digest_json)});
}

std::expected<bool, StoreError> cancelled_directory_delete(sql::Connection& conn, const FactKey& k,
                                                           const Values& c) {
  if (!(is_null(c[col::pre_item]) && is_null(c[col::pre_scope]) && object_is(c, {"missing"}, {"delete_pending"}) &&
        same_generation(c) && same_base(c) && same_placement(c) && sized_text(c[col::item]) && sized_text(c[col::scope])))
    return false;
  return cancelled_directory_delete_covers_object(conn, k.root, k.object, k.sequence,
                                                  std::get<sql::Bytes>(c[col::facts_digest]), *text(c[col::pre_placement]));
}

using Justification = std::expected<bool, StoreError> (*)(sql::Connection&, const FactKey&, const Values&);

// Tried in order until one holds; the parent's observed delete is asked
// only when none did, since it is the broadest proof.
constexpr std::array<Justification, 4> justifications = {&echoed_delete, &proven_directory_delete_member,
                                                         &namespace_restoration, &cancelled_directory_delete};

std::expected<bool, StoreError> fact_holds(sql::Connection& conn, const Values& c) {
  if (!well_formed(c)) return false;
  auto root = RootKey::from(*text(c[col::root_key]));
  auto object = LocalObjectId::from_bytes(std::get<sql::Bytes>(c[col::object_id]));
  if (!root || !object) return false;
  const FactKey key{std::move(*root), *object, *integer(c[col::deletion_sequence])};
  if (unchanged_object(c)) return true;
  for (const Justification justified : justifications) {
    auto holds = justified(conn, key, c);
    if (!holds || *holds) return holds;
  }
  return observed_delete_covered_by_parent(conn, key.root, key.object, key.sequence);
}

}  // namespace

std::expected<void, StoreError> validate_terminal_deletion_fact_rows(sql::Connection& conn) {
  return every_row_proved(conn, facts_page_sql, facts_page_columns,
                          [&conn](const Values& c) { return fact_holds(conn, c); });
}

}  // namespace velmora::core

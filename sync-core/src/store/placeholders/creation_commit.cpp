#include "store/placeholders/creation_commit.h"

#include <string_view>
#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "store/local_conflict_retirement/business_child_operation.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_attempt_outcome.h"
#include "store/operation_store/journal_task.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

constexpr std::string_view authorized_ids_sql =
    "SELECT operation_ids_json FROM placeholder_effect_authorizations"
    " WHERE root_key=?1 AND authorization_token=?2 AND state='authorized'";

// 512 identifiers of at most 1024 bytes, quoted and separated: longer stored
// lists cannot be valid and are not worth parsing.
constexpr std::int64_t max_affected_identities_length = 525826;

// The task's revision is the state's pending one while the link is still
// planned for it (the placeholder missing, or a bound business child standing
// in for it), otherwise the applied one.
constexpr std::string_view journal_facts_sql =
    "SELECT link.link_token, link.identity_generation, state.platform_identity_generation, state.pending_revision,"
    " state.scope_id, task.expected_revision, task.affected_identities, attempt.state, attempt.lease_generation,"
    " tree.tombstone, link.link_state"
    " FROM platform_item_links AS link"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " JOIN operation_tasks AS task ON task.root_key=link.root_key AND task.operation_id=?3"
    "  AND task.intent='create_placeholder'"
    " JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    "  AND tree.scope_id=state.scope_id AND tree.revision=task.expected_revision"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    "  AND attempt.attempt_number=(SELECT max(attempt_number) FROM operation_attempts"
    "   WHERE root_key=task.root_key AND operation_id=task.operation_id)"
    " WHERE link.root_key=?1 AND link.item_id=?2 AND length(task.affected_identities)<=?4"
    " AND task.expected_revision=CASE WHEN link.link_state='planned' AND state.pending_revision IS NOT NULL"
    "  AND (state.placeholder_presence='missing' OR EXISTS(SELECT 1 FROM local_conflict_business_children AS child"
    "   WHERE child.root_key=link.root_key AND child.child_operation_id=?3 AND child.phase='bound'"
    "   AND child.child_epoch=link.identity_generation AND child.child_link_token=link.link_token))"
    "  THEN state.pending_revision ELSE state.applied_revision END";

constexpr std::string_view present_link_sql =
    "UPDATE platform_item_links SET platform_local_identity=?1, last_validated_usn=?2, link_state='present'"
    " WHERE root_key=?3 AND item_id=?4";

// ?1 and ?2 are the link state and pending revision read before the link
// became present: only a planned pending revision becomes the applied one.
constexpr std::string_view present_state_sql =
    "UPDATE item_runtime_states SET placeholder_presence='present', observed_placeholder_presence='present',"
    " applied_revision=CASE WHEN ?1='planned' AND ?2 IS NOT NULL AND pending_revision=?2 THEN ?2 ELSE applied_revision END,"
    " pending_remote_action=CASE WHEN ?1='planned' AND ?2 IS NOT NULL AND pending_revision=?2 THEN 'none'"
    "  ELSE pending_remote_action END,"
    " pending_content_version=CASE WHEN ?1='planned' AND ?2 IS NOT NULL AND pending_revision=?2 THEN NULL"
    "  ELSE pending_content_version END,"
    " pending_content_fingerprint=CASE WHEN ?1='planned' AND ?2 IS NOT NULL AND pending_revision=?2 THEN NULL"
    "  ELSE pending_content_fingerprint END,"
    " pending_revision=CASE WHEN ?1='planned' AND ?2 IS NOT NULL AND pending_revision=?2 THEN NULL ELSE pending_revision END"
    " WHERE root_key=?3 AND item_id=?4";

constexpr std::string_view delete_authorization_sql =
    "DELETE FROM placeholder_effect_authorizations WHERE root_key=?1 AND authorization_token=?2";

struct JournalFacts {
  sql::Bytes link_token;
  std::int64_t link_generation = 0;
  std::optional<std::int64_t> state_generation;
  std::optional<std::int64_t> pending_revision;
  std::string scope_id;
  std::int64_t task_revision = 0;
  std::string affected_identities;
  std::string attempt_state;
  std::optional<std::int64_t> lease_generation;
  bool tombstone = false;
  std::string link_state;
};

sql::Result<JournalFacts> read_journal_facts(const sql::Row& row) {
  JournalFacts f;
  return sql::RowColumns(row)(f.link_token)(f.link_generation)(f.state_generation)(f.pending_revision)(f.scope_id)(
             f.task_revision)(f.affected_identities)(f.attempt_state)(f.lease_generation)(f.tombstone)(f.link_state)
      .finish(std::move(f));
}

StoreError as_journal_failure(StoreError e) {
  if (e.category == StoreErrorCategory::journal) return e;
  const std::string_view category =
      e.category == StoreErrorCategory::database ? std::string_view("sqlite") : std::string_view("invalid_stored_data");
  return StoreError::journal(category, e.describe());
}

std::expected<std::vector<std::string>, StoreError> parse_text_list(std::string_view text, std::string_view what) {
  auto list = json::read<std::vector<std::string>>(text);
  if (!list) return broken_stored_data(std::string(what) + " is not a list of texts");
  return std::move(*list);
}

class BatchCommit {
 public:
  BatchCommit(StateStore& store, const RootKey& root_key, const PlaceholderAuthorizationToken& token,
              std::span<const PlaceholderCreationResult> entries)
      : store_(store), conn_(store.connection()), root_key_(root_key), token_(token), entries_(entries) {}

  std::expected<std::vector<PlaceholderCommitOutcome>, StoreError> run() {
    if (auto listed = check_authorization(); !listed) return std::unexpected(std::move(listed.error()));
    std::vector<PlaceholderCommitOutcome> outcomes;
    outcomes.reserve(entries_.size());
    for (const PlaceholderCreationResult& entry : entries_) {
      auto outcome = commit_entry(entry);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      outcomes.push_back(*outcome);
    }
    auto deleted = conn_.execute(delete_authorization_sql, {root_key_.view(), token_.bytes()});
    if (!deleted) return std::unexpected(store_db_failure(StoreOperation::write, deleted.error()));
    if (*deleted != 1) return broken_stored_data("placeholder authorization not deleted exactly once");
    return outcomes;
  }

 private:
  using Outcome = std::expected<PlaceholderCommitOutcome, StoreError>;

  // The authorization names exactly these operations, in this order.
  std::expected<void, StoreError> check_authorization() {
    auto stored = sql::optional_row(conn_.query_single_row(authorized_ids_sql, {root_key_.view(), token_.bytes()},
                                                           [](const sql::Row& row) { return row.text(0); }));
    if (!stored) return std::unexpected(store_row_failure(StoreOperation::write, stored.error(), "authorization"));
    if (!*stored) return broken_stored_data("no authorized placeholder batch for this token");
    auto ids = parse_text_list(**stored, "authorized operation list");
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (ids->size() != entries_.size()) return refuse_input("batch differs from its authorization");
    for (std::size_t i = 0; i < ids->size(); ++i)
      if ((*ids)[i] != entries_[i].operation_id.text()) return refuse_input("batch differs from its authorization");
    return {};
  }

  // Only the placeholder's own epoch, lease and revision may commit it.
  static bool matches(const PlaceholderCreationResult& entry, const JournalFacts& facts,
                      const std::vector<std::string>& affected, std::int64_t epoch) {
    return affected.size() == 1 && affected[0] == entry.item_id && !facts.tombstone &&
           facts.link_token == sql::Bytes(entry.link_token.bytes().begin(), entry.link_token.bytes().end()) &&
           facts.state_generation == facts.link_generation && facts.link_generation == entry.identity_generation &&
           entry.identity_generation == epoch && facts.attempt_state == "running" &&
           facts.lease_generation == entry.lease_generation && facts.task_revision == entry.expected_revision;
  }

  Outcome commit_entry(const PlaceholderCreationResult& entry) {
    if (entry.platform_identity) {
      if (auto guarded = guard_replaced_platform_identity(store_, root_key_, *entry.platform_identity); !guarded)
        return std::unexpected(std::move(guarded.error()));
    }
    auto facts = sql::optional_row(conn_.query_single_row(
        journal_facts_sql,
        {root_key_.view(), entry.item_id, entry.operation_id.view(), max_affected_identities_length},
        &read_journal_facts));
    if (!facts) return std::unexpected(store_row_failure(StoreOperation::write, facts.error(), "placeholder facts"));
    if (!*facts) return PlaceholderCommitOutcome::Unchanged;

    auto affected = affected_identities(**facts);
    if (!affected) return std::unexpected(std::move(affected.error()));
    auto epoch = binding_epoch(entry);
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    if (entry.identity_generation < 0 || *epoch < 0 || entry.lease_generation < 0 || entry.expected_revision < 0)
      return refuse_input("negative placeholder generation, lease or revision");
    if (!matches(entry, **facts, *affected, *epoch)) return PlaceholderCommitOutcome::Unchanged;

    if (auto child = refuse_business_child(entry); !child) return std::unexpected(std::move(child.error()));
    if (auto admitted = admit(entry, **facts); !admitted) return std::unexpected(std::move(admitted.error()));
    if (auto recorded = record_success(entry); !recorded) return std::unexpected(std::move(recorded.error()));
    if (entry.result_kind == placeholder_result_with_identity) {
      if (auto presence = mark_present(entry, **facts); !presence) return std::unexpected(std::move(presence.error()));
    }
    return PlaceholderCommitOutcome::Committed;
  }

  std::expected<std::vector<std::string>, StoreError> affected_identities(const JournalFacts& facts) {
    auto list = parse_text_list(facts.affected_identities, "affected identities");
    if (!list) return list;
    if (list->size() > max_placeholder_batch) return broken_stored_data("too many affected identities");
    for (const auto& id : *list)
      if (!is_bounded_identifier(id)) return broken_stored_data("affected identity blank or too long");
    return list;
  }

  std::expected<std::int64_t, StoreError> binding_epoch(const PlaceholderCreationResult& entry) {
    auto task = load_journal_task(store_, root_key_, entry.operation_id);
    if (!task) return std::unexpected(as_journal_failure(std::move(task.error())));
    if (!*task) return std::unexpected(StoreError::journal("invalid_stored_data", "create_placeholder task vanished"));
    const auto* bound = std::get_if<PlaceholderMaterializationPayload>(&(*task)->definition.payload());
    if (!bound) return broken_stored_data("create_placeholder task is not bound to a link epoch");
    const std::uint64_t epoch = bound->binding.identity_generation;
    if (!sql::fits_integer(epoch)) return broken_stored_data("link epoch out of range");
    return static_cast<std::int64_t>(epoch);
  }

  // STAND-IN: completing a local conflict's business child through its placeholder
  // belongs to the retirement flow, which does not commit here yet: such a
  // batch is refused whole rather than committed half.
  std::expected<void, StoreError> refuse_business_child(const PlaceholderCreationResult& entry) {
    auto child = is_business_child_operation(store_, root_key_.view(), entry.operation_id.view());
    if (!child) return std::unexpected(std::move(child.error()));
    if (*child) return std::unexpected(StoreError::unavailable("business child placeholder commit"));
    return {};
  }

  std::expected<void, StoreError> admit(const PlaceholderCreationResult& entry, const JournalFacts& facts) {
    const bool with_identity = entry.result_kind == placeholder_result_with_identity;
    if (entry.result_kind > max_placeholder_result_kind || with_identity != entry.platform_identity.has_value())
      return refuse_input("placeholder result kind does not fit its identity");
    if (!with_identity) return {};
    if (entry.existing_resident) {
      if (entry.existing_resident->platform_identity != *entry.platform_identity)
        return broken_stored_data("existing resident file has another identity");
      // STAND-IN: binding an existing resident file is done by the local object store's
      // bind, which this build does not have: refuse the batch whole.
      return std::unexpected(StoreError::unavailable("existing resident placeholder bind"));
    }
    if (!entry.local_object) return refuse_input("created placeholder without its local object facts");
    const CreatedPlaceholder placeholder{entry.item_id, facts.scope_id, *entry.platform_identity,
                                         entry.identity_generation, entry.usn};
    return admit_created_placeholder_object(store_, root_key_, placeholder, *entry.local_object);
  }

  std::expected<void, StoreError> record_success(const PlaceholderCreationResult& entry) {
    AttemptOutcomeRecord record;
    record.lease_generation = static_cast<std::uint64_t>(entry.lease_generation);
    record.state = AttemptState::succeeded;
    auto answer = record_attempt_outcome(store_, root_key_, entry.operation_id, record);
    if (!answer) return std::unexpected(as_journal_failure(std::move(answer.error())));
    if (*answer != AttemptOutcomeAnswer::recorded) return broken_stored_data("placeholder outcome not recorded");
    return {};
  }

  std::expected<void, StoreError> mark_present(const PlaceholderCreationResult& entry, const JournalFacts& facts) {
    if (entry.usn < 0) return refuse_input("negative placeholder USN");
    auto link = conn_.execute(present_link_sql,
                              {entry.platform_identity->bytes(), entry.usn, root_key_.view(), entry.item_id});
    if (!link) return std::unexpected(store_db_failure(StoreOperation::write, link.error()));
    auto state = conn_.execute(present_state_sql,
                               {facts.link_state, facts.pending_revision, root_key_.view(), entry.item_id});
    if (!state) return std::unexpected(store_db_failure(StoreOperation::write, state.error()));
    return {};
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_key_;
  const PlaceholderAuthorizationToken& token_;
  std::span<const PlaceholderCreationResult> entries_;
};

}  // namespace

std::expected<std::vector<PlaceholderCommitOutcome>, StoreError> commit_placeholder_effect_authorization(
    StateStore& store, const RootKey& root_key, const PlaceholderAuthorizationToken& authorization_token,
    std::span<const PlaceholderCreationResult> entries) {
  if (entries.empty() || entries.size() > max_placeholder_batch) return refuse_input("placeholder batch size");
  return in_transaction(store, sql::TransactionBehavior::deferred,
                        [&] { return BatchCommit(store, root_key, authorization_token, entries).run(); });
}

}  // namespace velmora::core

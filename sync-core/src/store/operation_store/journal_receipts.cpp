#include "store/operation_store/journal_receipts.h"

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "model/digest.h"
#include "model/operation/upload_digests.h"
#include "model/operation/upload_segments.h"
#include "store/attempts/receipt_settlement.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_task.h"
#include "store/operation_store/journal_transaction.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/operation_store/journal_upload_failure.h"
#include "store/operation_store/journal_upload_source.h"
#include "store/operation_store/journal_verification_receipts.h"
#include "store/operation_store/latest_checkpoint_revision.h"
#include "store/operation_store/mutation_receipt_row.h"
#include "store/db/receipt_certificate_sql.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/roots/root_reads.h"

namespace velmora::core {

namespace {

constexpr std::string_view task_kind_sql =
    "SELECT intent,executor_family FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view handoff_echo_sql =
    "SELECT echo.authority_generation,echo.client_mutation_id,echo.local_object_id,echo.sequence,"
    "echo.response_state,echo.scan_state,echo.echo_state,echo.authoritative_echo_revision"
    " FROM mutation_echo_handoffs AS handoff JOIN mutation_echo_expectations AS echo"
    " ON echo.root_key=handoff.root_key AND echo.operation_id=handoff.source_operation_id"
    " WHERE handoff.root_key=?1 AND handoff.mutation_operation_id=?2";

constexpr std::string_view insert_receipt_sql =
    "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state,"
    "content_version,semantic_result) VALUES (?1,?2,?3,?4,'acknowledged',?5,?6)";

constexpr std::string_view answer_handoff_echo_sql =
    "UPDATE mutation_echo_expectations SET response_state='responded' WHERE root_key=?1 AND operation_id IN"
    " (SELECT source_operation_id FROM mutation_echo_handoffs WHERE root_key=?1 AND mutation_operation_id=?2)"
    " AND response_state='pending' AND scan_state='pending' AND echo_state='pending'"
    " AND authoritative_echo_revision IS NULL";

constexpr std::string_view answer_own_echo_sql =
    "UPDATE mutation_echo_expectations SET response_state='responded' WHERE root_key=?1 AND operation_id=?2"
    " AND response_state='pending' AND scan_state='pending' AND echo_state='pending'"
    " AND authoritative_echo_revision IS NULL";

constexpr std::string_view answer_own_pending_echo_sql =
    "UPDATE mutation_echo_expectations SET response_state='responded' WHERE root_key=?1 AND operation_id=?2"
    " AND response_state='pending'";

constexpr std::string_view object_awaits_echo_at_sql =
    "UPDATE local_objects SET dirty_state='awaiting_remote_echo' WHERE root_key=?1 AND local_object_id=?2"
    " AND local_change_sequence=?3 AND dirty_state='dirty'";

constexpr std::string_view object_awaits_echo_sql =
    "UPDATE local_objects SET dirty_state='awaiting_remote_echo' WHERE root_key=?1 AND local_object_id=?2"
    " AND dirty_state='dirty'";

constexpr std::string_view block_for_echo_sql =
    "UPDATE operation_attempts SET state='blocked',failure_category='reconcile_mutation' WHERE root_key=?1"
    " AND operation_id=?2 AND attempt_number=?3 AND lease_generation=?4 AND state='running'";

constexpr std::string_view succeed_running_sql =
    "UPDATE operation_attempts SET state='succeeded',failure_category=NULL,finished_unix_ms=?5 WHERE root_key=?1"
    " AND operation_id=?2 AND attempt_number=?3 AND lease_generation=?4 AND state='running'"
    " AND failure_category IS NULL";

constexpr std::string_view succeed_blocked_sql =
    "UPDATE operation_attempts SET state='succeeded',failure_category=NULL,finished_unix_ms=?5 WHERE root_key=?1"
    " AND operation_id=?2 AND attempt_number=?3 AND lease_generation=?4 AND state='blocked'"
    " AND failure_category='reconcile_mutation'";

// The uploaded version is still the object's, as the payload froze it.
constexpr std::string_view object_after_upload_sql =
    "UPDATE local_objects SET dirty_state=?3 WHERE root_key=?1 AND local_object_id=?2 AND local_change_sequence=?4"
    " AND dirty_state='dirty' AND lifecycle='present' AND current_size=?5 AND current_modified_100ns=?6"
    " AND creation_evidence=?7 AND observed_usn IS ?8 AND platform_key=?9 AND platform_identity_generation=?10"
    " AND CASE WHEN ?11 THEN linked_item_id IS NULL AND linked_scope_id IS NULL ELSE linked_item_id=?12 END";

constexpr std::string_view object_changed_again_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects WHERE root_key=?1 AND local_object_id=?2"
    " AND local_change_sequence>?3)";

constexpr std::string_view echo_kind_sql =
    "SELECT expected_mutation_kind FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view parked_update_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN root_authority_state AS authority"
    " ON authority.root_key=echo.root_key WHERE echo.root_key=?1 AND echo.operation_id=?2"
    " AND echo.expected_mutation_kind='file_update' AND echo.authority_generation=authority.active_authority_generation"
    " AND echo.response_state='pending' AND echo.echo_state IN ('pending','echoed'))";

// Everything a de-duplicated upload leaves, as one proof. ?13: a new file,
// whose echo names no item or revision yet and whose object is not linked.
constexpr std::string_view dedup_recorded_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts AS receipt JOIN mutation_echo_expectations AS echo"
    " ON echo.root_key=receipt.root_key AND echo.operation_id=receipt.operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=receipt.root_key"
    " AND attempt.operation_id=receipt.operation_id AND attempt.attempt_number=?3 AND attempt.lease_generation=?4"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " WHERE receipt.root_key=?1 AND receipt.operation_id=?2 AND receipt.state='acknowledged'"
    " AND receipt.semantic_result='deduplicated' AND receipt.remote_item_id IS NULL"
    " AND receipt.remote_revision IS NULL AND receipt.authoritative_echo_revision IS NULL"
    " AND echo.response_state='responded' AND echo.scan_state='pending' AND echo.echo_state='pending'"
    " AND echo.authoritative_echo_revision IS NULL AND attempt.state='succeeded' AND attempt.failure_category IS NULL"
    " AND attempt.finished_unix_ms IS NOT NULL AND object.dirty_state='awaiting_remote_echo'"
    " AND object.local_change_sequence=?6 AND echo.client_mutation_id=?7"
    " AND echo.local_object_id=?8 AND echo.sequence=?6 AND echo.expected_parent_item_id=?9"
    " AND lower(echo.expected_fingerprint)=?11 AND echo.expected_size=?12"
    " AND CASE WHEN ?13 THEN echo.expected_mutation_kind='file_create' AND echo.expected_item_id IS NULL"
    " AND echo.expected_revision IS NULL AND object.linked_item_id IS NULL"
    " ELSE echo.expected_mutation_kind='file_update' AND echo.expected_item_id=?5 AND echo.expected_revision=?10"
    " AND object.linked_item_id=?5 END)";

constexpr std::string_view uncertified_upload_receipt_sql = upload_receipt_certificate_text;

struct HandoffEcho {
  std::int64_t authority_generation = 0;
  sql::Bytes client_mutation_id;
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::string response_state;
  std::string scan_state;
  std::string echo_state;
  std::optional<std::int64_t> authoritative_echo_revision;
};

sql::Result<HandoffEcho> read_handoff_echo(const sql::Row& row) {
  HandoffEcho e;
  return sql::RowColumns(row)(e.authority_generation)(e.client_mutation_id)(e.local_object_id)(e.sequence)(
             e.response_state)(e.scan_state)(e.echo_state)(e.authoritative_echo_revision)
      .finish(std::move(e));
}

std::expected<OperationId, StoreError> checked_operation(std::string_view text) {
  auto id = OperationId::from(text);
  if (!id) return journal_refusal(journal_invalid_operation, "operation id out of bounds");
  return *id;
}

std::expected<std::optional<StoredReceipt>, StoreError> read_receipt(StateStore& store, const RootKey& root_key,
                                                                     const OperationId& operation_id) {
  auto row = read_mutation_receipt(store.connection(), root_key.view(), operation_id.view());
  if (!row) return journal_failure(stage_read, row.error());
  return std::move(*row);
}

// A statement that must change exactly `expected` rows (or, with `at_most`,
// no more); otherwise the refusal `kind`.
std::expected<void, StoreError> change(StateStore& store, std::string_view sql, sql::Params params,
                                       std::string_view stage, std::string_view kind, std::int64_t expected = 1,
                                       bool at_most = false) {
  auto changed = store.connection().execute(sql, params);
  if (!changed) return journal_failure(stage, changed.error());
  if (at_most ? *changed > expected : *changed != expected) {
    return journal_refusal(kind, "unexpected number of rows changed");
  }
  return {};
}

bool is_reconcilable_file_update(const UploadContentPayloadV1& u) {
  return !u.unlinked_file_create && !u.namespace_content_followup && is_single_request_upload(u);
}

// The receipt must be one the store proves when it opens again; refusing
// it here keeps the program from writing a store it cannot reopen.
std::expected<void, StoreError> require_provable_upload_receipt(StateStore& store, const RootKey& root_key,
                                                                const OperationId& operation_id, bool deduplicated) {
  auto& conn = store.connection();
  auto uncertified = conn.query_rows(uncertified_upload_receipt_sql, {root_key.view(), operation_id.view(), 0, 0},
                                     [](const sql::Row& row) { return row.text(1); });
  if (!uncertified) return journal_failure(stage_read, uncertified.error());
  if (!uncertified->empty()) {
    return journal_refusal(journal_invalid_transition, "the receipt would not be proven when the store opens");
  }
  auto kind = sql::optional_row(
      conn.query_single_row(echo_kind_sql, {root_key.view(), operation_id.view()}, [](const sql::Row& r) {
        return r.text(0);
      }));
  if (!kind) return journal_failure(stage_read, kind.error());
  if (*kind && **kind == "file_create") {
    auto bound = upload_mutation_binding_matches(store, root_key, operation_id, true);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) return journal_refusal(journal_invalid_transition, "the create's receipt would not be bound");
  }
  if (!deduplicated) {
    auto explained = upload_receipt_explained(conn, root_key, operation_id);
    if (!explained) return std::unexpected(std::move(explained.error()));
    if (!*explained) {
      return journal_refusal(journal_invalid_transition, "the receipt would not be proven when the store opens");
    }
  }
  return {};
}

// The request digest the store derives for the upload, which the runtime's
// must equal.
std::expected<std::string, StoreError> upload_request_fingerprint(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id,
                                                                  const UploadMutationOutcome& outcome) {
  auto digest = upload_dedup_request_digest(store, root_key, operation_id, outcome.upload);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != outcome.dedup_request_digest) {
    return journal_refusal(journal_receipt_mismatch, "the request digest differs from the store's");
  }
  return hex_lower(*digest);
}

std::expected<void, StoreError> fence_fits(std::uint64_t attempt_number, std::uint64_t lease_generation) {
  if (attempt_number > sql::max_integer || lease_generation > sql::max_integer) {
    return journal_refusal(journal_invalid_operation, "attempt number or lease out of range");
  }
  return {};
}

// ---- the namespace acknowledgement, in its steps ----

std::expected<void, StoreError> require_namespace_task(StateStore& store, const RootKey& root_key,
                                                       const OperationId& operation_id) {
  auto kind = sql::optional_row(store.connection().query_single_row(
      task_kind_sql, {root_key.view(), operation_id.view()},
      [](const sql::Row& row) -> sql::Result<std::pair<std::string, std::string>> {
        std::pair<std::string, std::string> p;
        return sql::RowColumns(row)(p.first)(p.second).finish(std::move(p));
      }));
  if (!kind) return journal_failure(stage_read, kind.error());
  if (!*kind) return journal_refusal(journal_invalid_operation, "no such operation");
  const auto intent = operation_intent_from_word((*kind)->first);
  if ((*kind)->second != "mutation" || !intent || !is_namespace_mutation(*intent)) {
    return journal_refusal(journal_invalid_transition, "not a namespace mutation");
  }
  return {};
}

std::expected<HandoffEcho, StoreError> fresh_handoff_echo(StateStore& store, const RootKey& root_key,
                                                          const NamespaceMutationRequest& request) {
  auto& conn = store.connection();
  auto echo = sql::optional_row(
      conn.query_single_row(handoff_echo_sql, {root_key.view(), request.operation_id}, &read_handoff_echo));
  if (!echo) return journal_failure(stage_read, echo.error());
  if (!*echo) return journal_refusal(journal_invalid_transition, "no echo expectation through a hand-off");
  auto active = sql::optional_row(read_active_authority_generation(conn, root_key.view()));
  if (!active) return journal_failure(stage_read, active.error());
  if (!*active || !**active) return journal_refusal(journal_invalid_transition, "the root has no active authority");
  const HandoffEcho& e = **echo;
  if (e.authority_generation <= 0 || e.authority_generation != ***active || e.response_state != "pending" ||
      e.scan_state != "pending" || e.echo_state != "pending" || e.authoritative_echo_revision ||
      e.client_mutation_id.size() != 32 || e.local_object_id.size() != 32 || e.sequence <= 0) {
    return journal_refusal(journal_invalid_transition, "the echo expectation is not fresh");
  }
  if (hex_lower(e.client_mutation_id) != hex_lower(request.client_mutation_id) ||
      static_cast<std::uint64_t>(e.sequence) != request.sequence) {
    return journal_refusal(journal_receipt_mismatch, "the request is not the echo's");
  }
  return std::move(**echo);
}

using Committed = std::expected<OutcomeCommitResult, StoreError>;

Committed acknowledge_namespace_mutation(StateStore& store, const RootKey& root_key, const OperationId& operation_id,
                                         const NamespaceMutationRequest& request) {
  auto settled = mutation_handoff_settled(store, root_key, request);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*settled) return OutcomeCommitResult::unchanged();
  if (auto r = require_namespace_task(store, root_key, operation_id); !r) return std::unexpected(std::move(r.error()));
  // A repeated report finds its own receipt, with the echo already answered
  // and the attempt parked, so it is recognised before those are checked.
  const std::string client = hex_lower(request.client_mutation_id);
  const std::string fingerprint = hex_lower(request.request_fingerprint);
  auto receipt = read_receipt(store, root_key, operation_id);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (*receipt) {
    const StoredReceipt& r = **receipt;
    if (r.client_mutation_id == client && r.request_fingerprint == fingerprint && r.state == MutationReceiptKind::acknowledged &&
        !r.authoritative_echo_revision) {
      return OutcomeCommitResult::unchanged();
    }
    return journal_refusal(journal_receipt_mismatch, "another receipt is recorded");
  }
  auto echo = fresh_handoff_echo(store, root_key, request);
  if (!echo) return std::unexpected(std::move(echo.error()));

  auto latest = read_latest_attempt(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (latest->state != AttemptState::running || latest->attempt_number != static_cast<std::int64_t>(request.attempt_number) ||
      latest->lease_generation != static_cast<std::int64_t>(request.lease_generation)) {
    return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
  }

  auto inserted = store.connection().execute(
      insert_receipt_sql, {root_key.view(), operation_id.view(), client, fingerprint, sql::null, sql::null});
  if (!inserted) return journal_failure(stage_write_receipt, inserted.error());

  if (auto r = change(store, answer_handoff_echo_sql, {root_key.view(), operation_id.view()}, stage_write_receipt,
                      journal_invalid_stored_data);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // An object that changed again meanwhile stays dirty.
  if (auto r = change(store, object_awaits_echo_at_sql,
                      {root_key.view(), sql::blob(echo->local_object_id), echo->sequence}, stage_write_attempt,
                      journal_invalid_stored_data, 1, true);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = change(store, block_for_echo_sql,
                      {root_key.view(), operation_id.view(), latest->attempt_number, request.lease_generation},
                      stage_write_attempt, journal_stale_lease);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return OutcomeCommitResult{true, latest->attempt_number, OutcomeEffect::attempt_blocked};
}

// ---- uploads ----

bool equal_receipt(const StoredReceipt& r, const std::string& client, const std::string& fingerprint,
                   std::optional<std::string_view> semantic_result, std::uint64_t content_version) {
  return r.client_mutation_id == client && r.request_fingerprint == fingerprint && r.state == MutationReceiptKind::acknowledged &&
         r.semantic_result == semantic_result && r.content_version &&
         static_cast<std::uint64_t>(*r.content_version) == content_version;
}

std::expected<UploadReceiptAnswer, StoreError> record_deduplicated(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id,
                                                                   const UploadMutationOutcome& outcome,
                                                                   std::int64_t finish) {
  auto fingerprint = upload_request_fingerprint(store, root_key, operation_id, outcome);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  const std::string client = hex_lower(outcome.upload.client_mutation_id);
  auto receipt = read_receipt(store, root_key, operation_id);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (*receipt) {
    if (!equal_receipt(**receipt, client, *fingerprint, "deduplicated", outcome.content_version)) {
      return journal_refusal(journal_receipt_mismatch, "another receipt is recorded");
    }
    auto recorded = deduplicated_upload_already_recorded(store, root_key, outcome);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (!*recorded) return journal_refusal(journal_invalid_stored_data, "the receipt's rows moved on");
    return UploadReceiptAnswer::unchanged;
  }
  const UploadAttemptContext context{outcome.upload, outcome.operation_id, outcome.attempt_number,
                                     outcome.lease_generation, {}};
  auto running = upload_outcome_matches_running_attempt(store, root_key, context);
  if (!running) return std::unexpected(std::move(running.error()));
  if (!*running) return journal_refusal(journal_invalid_transition, "not the running upload");
  if (outcome.content_version > sql::max_integer) return journal_refusal(journal_invalid_operation, "content version");
  auto inserted = store.connection().execute(
      insert_receipt_sql, {root_key.view(), operation_id.view(), client, *fingerprint, outcome.content_version,
                           std::string_view("deduplicated")});
  if (!inserted) return journal_failure(stage_write_receipt, inserted.error());

  if (auto r = change(store, answer_own_echo_sql, {root_key.view(), operation_id.view()}, stage_write_receipt,
                      journal_invalid_stored_data);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = change(store, succeed_running_sql,
                      {root_key.view(), operation_id.view(), outcome.attempt_number, outcome.lease_generation, finish},
                      stage_write_attempt, journal_stale_lease);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  const auto& object = outcome.upload.snapshot_provenance.local_object_id;
  if (auto r = change(store, object_awaits_echo_sql, {root_key.view(), sql::blob(object.view())}, stage_write_attempt,
                      journal_invalid_stored_data);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = require_provable_upload_receipt(store, root_key, operation_id, true); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return UploadReceiptAnswer::recorded;
}

// The checksum the response must report: the contract's storage MD5 with its
// part count, or the snapshot's MD5.
bool response_checksum_matches(const UploadContentPayloadV1& u, const std::optional<UploadResponseChecksum>& reported) {
  if (!reported) return false;
  if (u.checksum_contract) {
    const auto& contract = std::get<OrderedMultipartMd5V1>(*u.checksum_contract);
    if (contract.part_count != 0) {
      const auto* counted = std::get_if<PartCountedMd5>(&*reported);
      return counted != nullptr && counted->md5 == contract.storage_md5 && counted->part_count == contract.part_count;
    }
    const auto* md5 = std::get_if<Digest16>(&*reported);
    return md5 != nullptr && *md5 == contract.storage_md5;
  }
  const auto* md5 = std::get_if<Digest16>(&*reported);
  return md5 != nullptr && *md5 == u.snapshot_md5;
}

// Writes the response's receipt, or keeps an equal one.
std::expected<void, StoreError> record_response_receipt(StateStore& store, const RootKey& root_key,
                                                        const OperationId& operation_id,
                                                        const UploadMutationOutcome& outcome,
                                                        const UploadResponseFacts& facts) {
  const UploadContentPayloadV1& u = outcome.upload;
  if (facts.awaits_server_scan || facts.content_version == 0 || facts.size != u.snapshot_size ||
      !response_checksum_matches(u, facts.checksum)) {
    return journal_refusal(journal_receipt_mismatch, "the response is not the upload's");
  }
  auto fingerprint = upload_request_fingerprint(store, root_key, operation_id, outcome);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  const std::string client = hex_lower(u.client_mutation_id);
  auto receipt = read_receipt(store, root_key, operation_id);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (facts.content_version > sql::max_integer) return journal_refusal(journal_invalid_stored_data, "content version");
  if (*receipt) {
    if (!equal_receipt(**receipt, client, *fingerprint, std::nullopt, facts.content_version)) {
      return journal_refusal(journal_receipt_mismatch, "another receipt is recorded");
    }
    return {};
  }
  auto inserted = store.connection().execute(
      insert_receipt_sql,
      {root_key.view(), operation_id.view(), client, *fingerprint, facts.content_version, sql::null});
  if (!inserted) return journal_failure(stage_write_receipt, inserted.error());
  return {};
}

std::expected<void, StoreError> move_object_after_upload(StateStore& store, const RootKey& root_key,
                                                         const UploadContentPayloadV1& u, std::string_view dirty_state) {
  const auto& p = u.snapshot_provenance;
  if (!sql::fits_integer(p.sequence) || !sql::fits_integer(u.snapshot_size) || !sql::fits_integer(u.modified_100ns) ||
      !sql::fits_integer(u.creation_evidence) || (u.observed_usn && !sql::fits_integer(*u.observed_usn)) ||
      !sql::fits_integer(p.platform_identity_generation)) {
    return journal_refusal(journal_invalid_operation, "upload number out of range");
  }
  auto changed = store.connection().execute(
      object_after_upload_sql,
      {root_key.view(), sql::blob(p.local_object_id.view()), dirty_state, p.sequence, u.snapshot_size,
       u.modified_100ns, u.creation_evidence, u.observed_usn, sql::blob(p.platform_key.view()),
       p.platform_identity_generation, u.unlinked_file_create, u.expected_item_id});
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  if (*changed == 1) return {};
  if (*changed > 1) return journal_refusal(journal_invalid_stored_data, "several objects moved");
  // A newer local change keeps the object as it is.
  auto newer = store.connection().query_i64(object_changed_again_sql,
                                            {root_key.view(), sql::blob(p.local_object_id.view()), p.sequence});
  if (!newer) return journal_failure(stage_read, newer.error());
  if (*newer == 0) return journal_refusal(journal_invalid_stored_data, "the uploaded object is gone or moved on");
  return {};
}

std::expected<void, StoreError> complete_parked_upload(StateStore& store, const RootKey& root_key,
                                                       const OperationId& operation_id,
                                                       const UploadMutationOutcome& outcome,
                                                       const std::optional<UploadResponseFacts>& facts,
                                                       bool await_server_scan, std::int64_t finish) {
  const UploadContentPayloadV1& u = outcome.upload;
  if (auto r = fence_fits(outcome.attempt_number, outcome.lease_generation); !r) return r;
  if (u.unlinked_file_create) {
    auto current = upload_source_still_current(store, root_key, operation_id, u);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return journal_refusal(journal_invalid_transition, "the new file changed since its upload");
  }
  std::string_view dirty_state = await_server_scan ? "awaiting_server_scan" : "awaiting_remote_echo";
  if (facts) {
    if (await_server_scan) return journal_refusal(journal_receipt_mismatch, "a response does not await a scan");
    if (auto r = record_response_receipt(store, root_key, operation_id, outcome, *facts); !r) return r;
    dirty_state = "awaiting_remote_echo";
  }
  if (auto r = change(store, succeed_blocked_sql,
                      {root_key.view(), operation_id.view(), outcome.attempt_number, outcome.lease_generation, finish},
                      stage_write_attempt, journal_stale_lease);
      !r) {
    return r;
  }
  if (auto r = change(store, answer_own_pending_echo_sql, {root_key.view(), operation_id.view()}, stage_write_receipt,
                      journal_invalid_stored_data);
      !r) {
    return r;
  }
  if (auto r = move_object_after_upload(store, root_key, u, dirty_state); !r) return r;
  if (is_reconcilable_file_update(u)) {
    // The echo may have come back before this response: the receipt store
    // settles it now, or leaves it for the echo when it has not.
    if (auto settled = settle_file_update_receipt(store, root_key, operation_id); !settled) {
      return journal_refusal(journal_invalid_stored_data, "the echo could not be settled: " + settled.error().describe());
    }
  }
  if (facts) return require_provable_upload_receipt(store, root_key, operation_id, false);
  return {};
}

}  // namespace

std::expected<OutcomeCommitResult, StoreError> record_namespace_mutation_acknowledgement(
    StateStore& store, const RootKey& root_key, const NamespaceMutationRequest& request) {
  auto operation_id = checked_operation(request.operation_id);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  if (auto r = fence_fits(request.attempt_number, request.lease_generation); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (request.sequence > sql::max_integer) return journal_refusal(journal_invalid_operation, "sequence out of range");
  return journal_transaction(
      store, [&]() -> Committed { return acknowledge_namespace_mutation(store, root_key, *operation_id, request); });
}

std::expected<UploadReceiptAnswer, StoreError> record_deduplicated_upload(StateStore& store, const RootKey& root_key,
                                                                          const UploadMutationOutcome& outcome,
                                                                          std::uint64_t finish_unix_ms) {
  if (finish_unix_ms > sql::max_integer) return journal_refusal(journal_invalid_operation, "finish time out of range");
  auto operation_id = checked_operation(outcome.operation_id);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  if (auto r = fence_fits(outcome.attempt_number, outcome.lease_generation); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return journal_transaction(store, [&]() -> std::expected<UploadReceiptAnswer, StoreError> {
    return record_deduplicated(store, root_key, *operation_id, outcome, static_cast<std::int64_t>(finish_unix_ms));
  });
}

std::expected<bool, StoreError> deduplicated_upload_already_recorded(StateStore& store, const RootKey& root_key,
                                                                     const UploadMutationOutcome& outcome) {
  auto operation_id = checked_operation(outcome.operation_id);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  auto task = load_operation_with_dependencies(store, root_key, *operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return journal_refusal(journal_invalid_stored_data, "the upload's task is gone");
  const auto* stored = std::get_if<UploadContentPayloadV1>(&(*task)->payload());
  if (stored == nullptr || !(*stored == outcome.upload)) return false;
  const UploadContentPayloadV1& u = outcome.upload;
  if (auto r = fence_fits(outcome.attempt_number, outcome.lease_generation); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (!sql::fits_integer(u.snapshot_provenance.sequence) || !sql::fits_integer(u.expected_revision) ||
      !sql::fits_integer(u.snapshot_size)) {
    return false;
  }
  auto found = store.connection().query_i64(
      dedup_recorded_sql,
      {root_key.view(), operation_id->view(), outcome.attempt_number, outcome.lease_generation, u.expected_item_id,
       u.snapshot_provenance.sequence, sql::blob(u.client_mutation_id),
       sql::blob(u.snapshot_provenance.local_object_id.view()), u.expected_parent_item_id, u.expected_revision,
       upload_checksum_text(u), u.snapshot_size, u.unlinked_file_create});
  if (!found) return journal_failure(stage_read, found.error());
  return *found != 0;
}

std::expected<void, StoreError> complete_blocked_upload(StateStore& store, const RootKey& root_key,
                                                        const std::optional<UploadMutationOutcome>& outcome,
                                                        const std::optional<UploadResponseFacts>& facts,
                                                        bool await_server_scan, std::uint64_t finish_unix_ms) {
  if (finish_unix_ms > sql::max_integer) return journal_refusal(journal_invalid_operation, "finish time out of range");
  if (!outcome) return journal_refusal(journal_invalid_stored_data, "no upload outcome");
  auto operation_id = checked_operation(outcome->operation_id);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  return journal_transaction(store, [&]() -> std::expected<void, StoreError> {
    return complete_parked_upload(store, root_key, *operation_id, *outcome, facts, await_server_scan,
                                  static_cast<std::int64_t>(finish_unix_ms));
  });
}

std::expected<OutcomeCommitResult, StoreError> confirm_upload_awaiting_reconciliation(
    StateStore& store, const RootKey& root_key, const std::optional<UploadMutationOutcome>& outcome) {
  if (!outcome) return journal_refusal(journal_invalid_stored_data, "no upload outcome");
  if (!is_reconcilable_file_update(outcome->upload)) {
    return journal_refusal(journal_invalid_transition, "not a small update of an existing file");
  }
  auto operation_id = checked_operation(outcome->operation_id);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  if (auto r = fence_fits(outcome->attempt_number, outcome->lease_generation); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto echo = store.connection().query_i64(parked_update_echo_sql, {root_key.view(), operation_id->view()});
  if (!echo) return journal_failure(stage_read, echo.error());
  if (*echo == 0) return journal_refusal(journal_invalid_transition, "the update's echo is not awaited");
  const auto attempt_number = static_cast<std::int64_t>(outcome->attempt_number);
  auto blocked = attempt_blocked_for_reconcile(store, root_key, *operation_id, attempt_number,
                                               outcome->lease_generation);
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  if (!*blocked) return journal_refusal(journal_invalid_transition, "the attempt is not parked for its echo");
  if (auto r = check_latest_checkpoint_revision(store, root_key, *operation_id, outcome->upload); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return OutcomeCommitResult{true, attempt_number, OutcomeEffect::attempt_blocked};
}

}  // namespace velmora::core

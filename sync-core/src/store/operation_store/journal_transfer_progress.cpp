#include "store/operation_store/journal_transfer_progress.h"

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "model/operation/transfer_segment_fit.h"
#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_recovery_checks.h"
#include "store/operation_store/journal_task.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

constexpr sql::ConstText latest_attempt =
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id)";

constexpr sql::ConstText hydration_payload =
    "CASE WHEN json_valid(task.payload) THEN json_type(task.payload,'$.payload.TransferProgress.Hydration') END"
    " IS 'object'";

// ?1 root, ?2 generation. Every transfer but the range downloads, which the
// second pass folds from their range checkpoints.
constexpr auto transfers_text =
    "SELECT task.intent, task.payload, attempt.state, COALESCE(SUM(checkpoint.logical_bytes), 0),"
    " task.operation_id, attempt.attempt_number, attempt.lease_generation, attempt.started_unix_ms,"
    " attempt.finished_unix_ms FROM operation_tasks AS task" +
    latest_attempt +
    " LEFT JOIN transfer_checkpoints AS checkpoint ON checkpoint.root_key=task.root_key"
    " AND checkpoint.operation_id=task.operation_id AND checkpoint.committed=1 AND checkpoint.checkpoint_kind='logical'"
    " WHERE task.root_key=?1 AND task.executor_family='transfer'"
    " AND NOT (task.intent='hydrate_range' AND " + hydration_payload + ")"
    " AND (task.generation=?2 OR (task.intent='upload_content'"
    " AND CASE WHEN json_valid(task.payload) THEN json_type(task.payload,'$.payload.UploadContent') END IS 'object'"
    " AND attempt.state IN ('pending','runnable','waiting_retry','blocked','running')))"
    " GROUP BY task.operation_id, task.intent, task.payload, attempt.state ORDER BY task.operation_id";
constexpr std::string_view transfers_sql = transfers_text;

// ?1 root, ?2 generation. Range downloads of the generation, and any other
// that a callback is fetching right now for the live item.
constexpr auto hydrations_text =
    "SELECT task.operation_id, task.payload, task.expected_revision, task.affected_identities, attempt.state"
    " FROM operation_tasks AS task" +
    latest_attempt +
    " LEFT JOIN sync_tree_items AS tree ON tree.root_key=task.root_key"
    " AND tree.item_id=CASE WHEN json_valid(task.affected_identities)"
    " THEN json_extract(task.affected_identities,'$[0]') END"
    " WHERE task.root_key=?1 AND task.intent='hydrate_range' AND task.executor_family='transfer' AND " +
    hydration_payload +
    " AND (task.generation=?2 OR (attempt.state='running' AND attempt.attempt_number>0"
    " AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NULL"
    " AND json_extract(task.payload,'$.execution_binding')='process_local_callback'"
    " AND tree.tombstone=0 AND tree.revision=task.expected_revision))"
    " ORDER BY task.operation_id";
constexpr std::string_view hydrations_sql = hydrations_text;

// ?1 root, ?2 object, ?3 sequence, ?4 platform key, ?5 identity generation,
// ?6 creation evidence, ?7 modified time, ?8 size, ?9 USN, ?10 snapshot MD5,
// ?11 client mutation id, ?12 expected parent, ?13 the upload, ?14 1 for an
// unlinked create, ?15 expected item, ?16 expected revision, ?17 the
// checksum text the upload's echo was written with.
constexpr std::string_view planned_source_sql =
    "SELECT journal.planned_operation_id FROM local_objects AS object"
    " JOIN local_observation_journal AS journal ON journal.root_key=object.root_key"
    " AND journal.local_object_id=object.local_object_id AND journal.sequence=?3"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=object.root_key"
    " AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence=?3"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key AND echo.operation_id=?13"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " JOIN operation_tasks AS upload ON upload.root_key=object.root_key AND upload.operation_id=?13"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.kind='file' AND object.lifecycle='present'"
    " AND object.dirty_state='dirty' AND object.local_change_sequence=?3 AND object.platform_key=?4"
    " AND object.platform_identity_generation=?5 AND object.creation_evidence=?6"
    " AND object.current_modified_100ns=?7 AND object.current_size=?8 AND object.observed_usn IS ?9"
    " AND journal.status IN ('planned','settled') AND journal.planned_operation_id IS NOT NULL"
    " AND (journal.planned_operation_id<>?13 OR journal.event_id IN"
    "  (SELECT value FROM json_each(CASE WHEN json_valid(upload.source_event_ids) THEN upload.source_event_ids END)))"
    " AND journal.observed_platform_key=?4 AND journal.observed_generation=?5"
    " AND journal.observed_creation_evidence=?6 AND journal.observed_modified_100ns=?7 AND journal.observed_size=?8"
    " AND journal.observed_usn IS ?9 AND journal.after_placement=object.current_placement"
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' AND snapshot.checksum=?10"
    " AND snapshot.platform_key=?4 AND snapshot.platform_identity_generation=?5 AND snapshot.size=?8"
    " AND snapshot.creation_evidence=?6 AND snapshot.modified_100ns=?7 AND snapshot.observed_usn IS ?9"
    " AND echo.local_object_id=object.local_object_id AND echo.sequence=?3 AND echo.client_mutation_id=?11"
    " AND echo.expected_parent_item_id IS ?12 AND echo.expected_size=object.current_size"
    " AND echo.expected_placement=object.current_placement"
    " AND echo.authority_generation=authority.active_authority_generation"
    " AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending'"
    " AND lower(echo.expected_fingerprint)=lower(?17)"
    " AND CASE WHEN ?14 THEN object.linked_item_id IS NULL AND echo.expected_mutation_kind='file_create'"
    "  AND echo.expected_item_id IS NULL AND journal.event_id IN"
    "  (SELECT value FROM json_each(CASE WHEN json_valid(upload.source_event_ids) THEN upload.source_event_ids END))"
    " ELSE object.linked_item_id=?15 AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=?15"
    "  AND echo.expected_revision=?16 END"
    " LIMIT 1";

struct TransferRow {
  std::string intent;
  std::string payload;
  std::string state;
  std::int64_t committed_bytes = 0;
  std::string operation_id;
  std::int64_t attempt_number = 0;
  std::optional<std::int64_t> lease_generation;
  std::optional<std::int64_t> started_unix_ms;
  std::optional<std::int64_t> finished_unix_ms;
};

sql::Result<TransferRow> read_transfer_row(const sql::Row& row) {
  TransferRow r;
  return sql::RowColumns(row)(r.intent)(r.payload)(r.state)(r.committed_bytes)(r.operation_id)(r.attempt_number)(
             r.lease_generation)(r.started_unix_ms)(r.finished_unix_ms)
      .finish(std::move(r));
}

struct HydrationRow {
  std::string operation_id;
  std::string payload;
  std::optional<std::int64_t> expected_revision;
  std::string affected_identities;
  std::string state;
};

sql::Result<HydrationRow> read_hydration_row(const sql::Row& row) {
  HydrationRow r;
  return sql::RowColumns(row)(r.operation_id)(r.payload)(r.expected_revision)(r.affected_identities)(r.state)
      .finish(std::move(r));
}

void add_bytes(std::uint64_t& sum, std::uint64_t bytes) {
  sum = bytes > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                 : sum + bytes;
}

void count_one(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

bool is_queued(AttemptState s) {
  return s == AttemptState::pending || s == AttemptState::runnable || s == AttemptState::waiting_retry ||
         s == AttemptState::blocked;
}

void count_state(TransferDirectionProgress& figures, AttemptState state) {
  if (is_queued(state)) count_one(figures.queued);
  if (state == AttemptState::running) count_one(figures.active);
}

void add_total(TransferDirectionProgress& figures, std::optional<std::uint64_t> total) {
  if (total) {
    add_bytes(figures.total_bytes, *total);
  } else {
    count_one(figures.unknown_total);
  }
}

std::expected<StoredOperationPayloadDocument, StoreError> decode_payload(const std::string& text) {
  auto doc = read_stored_payload_json(text);
  if (!doc) return journal_broken("transfer payload: " + doc.error().describe());
  return std::move(*doc);
}

// How an upload row counts.
enum class UploadCount : std::uint8_t { left_out, counted, complete };

// The upload the row stands for must still be the task it was planned as,
// made from the file's current source.
std::expected<UploadCount, StoreError> check_upload(StateStore& store, const RootKey& root_key, const TransferRow& row,
                                                    AttemptState state, const UploadContentPayloadV1& upload) {
  if (is_finished(state)) return UploadCount::left_out;
  if (state == AttemptState::running &&
      (row.lease_generation.value_or(0) <= 0 || !row.started_unix_ms || row.finished_unix_ms)) {
    return UploadCount::left_out;
  }
  auto id = OperationId::from(row.operation_id);
  if (!id) return journal_broken("unbounded upload operation id");
  auto task = load_operation_task(store, root_key, *id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return UploadCount::left_out;
  auto dependencies = load_operation_dependencies(store, root_key, *id);
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  if (auto rebuilt = check_stored_operation_task(**task, *dependencies); !rebuilt) {
    return std::unexpected(std::move(rebuilt.error()));
  }
  const auto* stored = std::get_if<UploadContentPayloadV1>(&(*task)->payload);
  if ((*task)->intent != OperationIntent::upload_content || (*task)->executor_family != "transfer" ||
      stored == nullptr || *stored != upload) {
    return UploadCount::left_out;
  }
  if (!provenance_numbers_fit(upload) || !sql::fits_integer(upload.expected_revision)) {
    return journal_refusal(journal_invalid_operation, "upload numbers out of range");
  }
  auto planner = find_upload_source_planned_operation(store, root_key, *id, upload);
  if (!planner) return std::unexpected(std::move(planner.error()));
  if (!*planner) return UploadCount::left_out;
  if (**planner != row.operation_id) {
    auto plan = OperationId::from(**planner);
    if (!plan) return journal_broken("unbounded planning operation id");
    auto bound = check_upload_source_plan_binding(store, root_key, *id, *plan, upload, true);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) {
      auto listed = list_uploads_for_journal_event(store, root_key, *plan);
      if (!listed) return std::unexpected(std::move(listed.error()));
      if (!*listed) return UploadCount::left_out;
    }
  }
  const auto committed = static_cast<std::uint64_t>(row.committed_bytes);
  if (committed > upload.snapshot_size) return journal_broken("more bytes committed than the upload's snapshot");
  return committed == upload.snapshot_size && row.attempt_number > 0 ? UploadCount::complete : UploadCount::counted;
}

std::expected<void, StoreError> add_transfer_row(StateStore& store, const RootKey& root_key, const TransferRow& row,
                                                 TransferProgressSnapshot& snapshot) {
  auto intent = parse_operation_intent(row.intent);
  if (!intent) return std::unexpected(std::move(intent.error()));
  if (*intent != OperationIntent::hydrate_range && *intent != OperationIntent::refresh_resident_content &&
      *intent != OperationIntent::upload_content) {
    return journal_broken("a transfer task of intent " + row.intent);
  }
  auto doc = decode_payload(row.payload);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto state = parse_attempt_state(row.state);
  if (!state) return std::unexpected(std::move(state.error()));
  if (row.committed_bytes < 0) return journal_broken("negative committed bytes");
  const bool upload_direction = *intent == OperationIntent::upload_content;
  TransferDirectionProgress& figures = upload_direction ? snapshot.upload : snapshot.download;

  std::optional<std::uint64_t> total;
  bool complete = false;
  if (const auto* upload = std::get_if<UploadContentPayloadV1>(&doc->payload)) {
    auto counted = check_upload(store, root_key, row, *state, *upload);
    if (!counted) return std::unexpected(std::move(counted.error()));
    if (*counted == UploadCount::left_out) return {};
    complete = *counted == UploadCount::complete;
    total = upload->snapshot_size;
  } else if (const auto* progress = std::get_if<TransferProgressPayload>(&doc->payload)) {
    auto announced = transfer_progress_total_bytes(*progress);
    if (!announced) return journal_broken("transfer total overflows");
    if (announced->known) total = announced->bytes;
  }
  if (!complete) count_state(figures, *state);
  add_total(figures, total);
  add_bytes(figures.done_bytes, static_cast<std::uint64_t>(row.committed_bytes));
  return {};
}

std::expected<void, StoreError> add_hydration_row(StateStore& store, const RootKey& root_key, const HydrationRow& row,
                                                  TransferDirectionProgress& download) {
  auto id = OperationId::from(row.operation_id);
  if (!id) return journal_broken("unbounded download operation id");
  auto doc = decode_payload(row.payload);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto state = parse_attempt_state(row.state);
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<std::uint64_t> expected_revision;
  if (row.expected_revision) {
    if (*row.expected_revision < 0) return journal_broken("negative expected revision");
    expected_revision = static_cast<std::uint64_t>(*row.expected_revision);
  }
  auto progress = load_hydration_progress(store, root_key, *id, doc->payload, expected_revision,
                                          row.affected_identities, *state);
  if (!progress) return std::unexpected(std::move(progress.error()));
  return add_hydration_progress(download, *progress, row.state);
}

}  // namespace

std::expected<void, StoreError> add_hydration_progress(TransferDirectionProgress& download,
                                                       const HydrationTransferProgress& progress,
                                                       std::string_view state_text) {
  auto state = parse_attempt_state(state_text);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == AttemptState::succeeded && !progress.complete) return journal_broken("succeeded download is incomplete");
  count_state(download, *state);
  add_total(download, progress.total_known ? std::optional(progress.total_bytes) : std::nullopt);
  add_bytes(download.done_bytes, progress.done_bytes);
  return {};
}

std::expected<std::optional<std::string>, StoreError> find_upload_source_planned_operation(
    StateStore& store, const RootKey& root_key, const OperationId& upload_operation_id,
    const UploadContentPayloadV1& upload) {
  const auto& p = upload.snapshot_provenance;
  std::optional<std::string_view> expected_item;
  if (!upload.expected_item_id.empty()) expected_item = upload.expected_item_id;
  auto planner = sql::optional_row(store.connection().query_single_row(
      planned_source_sql,
      {root_key.view(), sql::blob(p.local_object_id.view()), p.sequence, sql::blob(p.platform_key.view()),
       p.platform_identity_generation, upload.creation_evidence, upload.modified_100ns, upload.snapshot_size,
       upload.observed_usn, upload.snapshot_md5, upload.client_mutation_id, upload.expected_parent_item_id,
       upload_operation_id.view(), upload.unlinked_file_create, expected_item, upload.expected_revision,
       upload_checksum_text(upload)},
      [](const sql::Row& row) { return row.text(0); }));
  if (!planner) return journal_failure(stage_read, planner.error());
  return std::move(*planner);
}

std::expected<TransferProgressSnapshot, StoreError> load_transfer_progress(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           std::int64_t generation) {
  if (generation < 0) return journal_refusal(journal_invalid_operation, "negative plan generation");
  TransferProgressSnapshot snapshot;
  snapshot.generation = generation;
  auto transfers = store.connection().query_rows(transfers_sql, {root_key.view(), generation}, &read_transfer_row);
  if (!transfers) return journal_failure(stage_read, transfers.error());
  for (const TransferRow& row : *transfers) {
    if (auto added = add_transfer_row(store, root_key, row, snapshot); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  auto hydrations = store.connection().query_rows(hydrations_sql, {root_key.view(), generation}, &read_hydration_row);
  if (!hydrations) return journal_failure(stage_read, hydrations.error());
  for (const HydrationRow& row : *hydrations) {
    if (auto added = add_hydration_row(store, root_key, row, snapshot.download); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return snapshot;
}

}  // namespace velmora::core

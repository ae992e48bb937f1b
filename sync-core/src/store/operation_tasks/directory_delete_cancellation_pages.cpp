#include "store/operation_tasks/directory_delete_cancellation_pages.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/definition.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "model/operation/payload.h"
#include "model/operation/payload_checks.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/observed_delete_store/terminal_catalog_member.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/local_objects/folder_ancestry.h"
#include "store/local_objects/linked_object_facts.h"
#include "store/operation_tasks/cancelled_child_proofs.h"
#include "store/operation_tasks/directory_delete_cancel_checks.h"
#include "store/operation_tasks/dispatch_rows.h"
#include "store/operation_tasks/statement_wrappers.h"
#include "store/operation_tasks/task_attempt_lookups.h"
#include "store/roots/cancellation_listings.h"

namespace velmora::core {

namespace {

constexpr std::string_view operation_id_label = "directory-delete-cancellation-id";
constexpr std::string_view placement_label = "directory-delete-placement";
constexpr std::size_t page_size = 8;

constexpr std::string_view active_generation_sql =
    "SELECT active_authority_generation FROM root_authority_state WHERE root_key=?1";
constexpr std::string_view folder_object_sql =
    "SELECT platform_key,local_change_sequence,lifecycle='missing' FROM local_objects"
    " WHERE root_key=?1 AND local_object_id=?2";
constexpr std::string_view created_folder_placement_sql =
    "SELECT current_placement FROM local_objects WHERE root_key=?1 AND local_object_id=?2"
    " AND lifecycle='present' AND local_change_sequence=?3";

// The untouched attempt 0 of ?2 is cancelled by the folder delete.
constexpr auto cancel_attempt_text =
    "UPDATE operation_attempts SET state='cancelled',failure_category='directory_delete_cancelled',"
    "not_before_unix_ms=NULL WHERE root_key=?1 AND operation_id=?2 AND attempt_number=0"
    " AND state IN ('pending','runnable') AND lease_generation IS NULL AND started_unix_ms IS NULL"
    " AND finished_unix_ms IS NULL AND retry_count=0 AND checkpoint_revision=0" +
    only_first_attempt_of_operation;
constexpr std::string_view cancel_attempt_sql = cancel_attempt_text;
constexpr std::string_view settle_journal_sql =
    "UPDATE local_observation_journal SET status='settled' WHERE root_key=?1 AND planned_operation_id=?2"
    " AND status='planned'";
// A page is born settled: its attempt 0 succeeded at once and never runs.
constexpr std::string_view settle_page_sql =
    "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=0 WHERE root_key=?1 AND operation_id=?2"
    " AND attempt_number=0 AND state='pending' AND lease_generation IS NULL AND started_unix_ms IS NULL"
    " AND finished_unix_ms IS NULL AND retry_count=0 AND checkpoint_revision=0";

using Failure = CancellationPageFailure;
using Kind = CancellationPageFailureKind;

std::unexpected<Failure> fail(Kind kind) { return std::unexpected(Failure{kind, std::nullopt}); }
std::unexpected<Failure> store_failed(StoreError error) {
  return std::unexpected(Failure{Kind::store_failure, std::move(error)});
}
std::unexpected<Failure> read_failed(const sql::DatabaseError& e) {
  return store_failed(store_db_failure(StoreOperation::load, e));
}

DigestPart text_part(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool bounded_id(std::string_view s) { return !s.empty() && s.size() <= 1024; }

// A non-empty JSON array of ids of 1..1024 bytes.
std::optional<std::vector<std::string>> event_ids_of(std::string_view stored) {
  auto ids = json::read<std::vector<std::string>>(stored);
  if (!ids || ids->empty() || !std::ranges::all_of(*ids, bounded_id)) return std::nullopt;
  return std::move(*ids);
}

using PageRow = DirectoryDeleteCancellationPageRow;
using Candidate = NamespaceMutationCandidateRow;

// What a candidate's proof established, before the ancestry walk.
struct AdmittedFacts {
  LocalObjectId local_object_id;
  std::uint64_t sequence = 0;
  std::string placement;
  std::optional<Digest32> facts_digest;
  std::optional<DirectoryDeleteTerminalCreateV1> terminal_create;
  std::optional<DirectoryDeleteTerminalLinkedV1> terminal_linked;
  std::optional<NamespaceContentFollowupV1> followup;
};

class PageWriter {
 public:
  PageWriter(StateStore& store, const RootKey& root_key, const OperationId& folder_delete,
             const std::optional<CancellationResumePosition>& resume)
      : store_(store), conn_(store.connection()), root_(root_key), folder_delete_(folder_delete), resume_(resume) {}

  std::expected<CancellationPageOutcome, Failure> run() {
    auto plan = load_folder_delete();
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return CancellationNotApplicable{};
    if (auto placed = place_new_page(); !placed) return std::unexpected(placed.error());
    if (auto checked = check_authority_and_folder(); !checked) return std::unexpected(checked.error());
    // A read of candidates none of which lies under the folder says nothing
    // about the ones after it: read on until a page holds a child or the
    // candidates run out, or a folder behind eight unrelated tasks would
    // never be cleared.
    std::optional<std::string> after;
    if (resume_) after = resume_->after_operation_id;
    bool more = false;
    do {
      auto candidates = conn_.query_rows(
          listing_sql::namespace_mutation_candidates,
          {root_.view(), folder_delete_.view(), active_generation_,
           after ? sql::Param(std::string_view(*after)) : sql::Param(std::nullopt)},
          &read_namespace_mutation_candidate_row, sql::Caching::uncached);
      if (!candidates) return read_failed(candidates.error());
      more = candidates->size() >= page_size;
      if (candidates->size() > page_size) candidates->resize(page_size);
      for (const Candidate& candidate : *candidates) {
        if (auto admitted = admit(candidate); !admitted) return std::unexpected(admitted.error());
      }
      if (!candidates->empty()) after = candidates->back().operation_id;
    } while (page_.children.empty() && more);
    if (page_.children.empty()) return CancellationPageWritten{};
    return write_page(more);
  }

 private:
  // The folder delete plan; none when the task is some other plan.
  std::expected<bool, Failure> load_folder_delete() {
    auto row = read_local_observation_task_row(conn_, root_, folder_delete_.view());
    if (!row) return read_failed(row.error());
    if (!*row) return fail(Kind::invalid);
    auto payload = read_payload_envelope_json((*row)->payload, PayloadEnvelopeName::stored_operation_payload_envelope);
    if (!payload) return fail(Kind::invalid);
    const auto* plan = std::get_if<EncodedPayload>(&*payload);
    if (plan == nullptr) return fail(Kind::invalid);
    if (plan->draft_intent != LocalMutationKind::deletion || plan->object_kind != ItemKind::folder) return false;
    auto events = event_ids_of((*row)->source_event_ids);
    if (!events || (*row)->generation < 1) return fail(Kind::invalid);
    plan_ = *plan;
    events_text_ = (*row)->source_event_ids;
    events_ = std::move(*events);
    generation_ = static_cast<std::uint64_t>((*row)->generation);
    page_.parent_source_operation_id = std::string(folder_delete_.view());
    page_.parent_sequence = plan_.terminal_sequence;
    return true;
  }

  // Continues the caller's pass, or starts a new one after the current page.
  std::expected<void, Failure> place_new_page() {
    auto pages = conn_.query_rows(
        listing_sql::directory_delete_cancellation_pages, {root_.view(), folder_delete_.view()},
        &read_directory_delete_cancellation_page_row, sql::Caching::uncached);
    if (!pages) return read_failed(pages.error());
    if (pages->size() > 1) return fail(Kind::inconsistent);
    if (resume_) {
      page_.page_after_source_operation_id = resume_->after_operation_id;
      page_.scan_predecessor_operation_id = resume_->scan_predecessor_operation_id;
      return {};
    }
    if (pages->empty()) return {};
    if (!current_page_agrees(pages->front())) return fail(Kind::inconsistent);
    page_.scan_predecessor_operation_id = pages->front().operation_id;
    return {};
  }

  bool current_page_agrees(const PageRow& row) const {
    auto payload = read_payload_envelope_json(row.payload, PayloadEnvelopeName::stored_operation_payload_envelope);
    if (!payload) return false;
    const auto* page = std::get_if<EncodedCancellation>(&*payload);
    auto events = json::read<std::vector<std::string>>(row.source_event_ids);
    if (page == nullptr || !events || *events != events_) return false;
    if (page->parent_source_operation_id != folder_delete_.view() || page->parent_sequence != plan_.terminal_sequence ||
        !plan_.source_authority_generation || page->authority_generation != *plan_.source_authority_generation ||
        page->children.empty()) {
      return false;
    }
    if (!page->page_after_source_operation_id) return true;
    const std::array<std::string_view, 2> order{*page->page_after_source_operation_id,
                                                page->children.front().source_operation_id};
    return texts_strictly_increasing(order);
  }

  std::expected<void, Failure> check_authority_and_folder() {
    auto active = sql::optional_row(conn_.query_i64(active_generation_sql, {root_.view()}, sql::Caching::uncached));
    if (!active) return read_failed(active.error());
    if (!*active || **active <= 0 || !plan_.source_authority_generation ||
        static_cast<std::uint64_t>(**active) != *plan_.source_authority_generation) {
      return fail(Kind::invalid);
    }
    active_generation_ = **active;
    page_.authority_generation = static_cast<std::uint64_t>(active_generation_);
    struct FolderRow {
      sql::Bytes platform_key;
      std::int64_t sequence = 0;
      bool missing = false;
    };
    auto folder = sql::optional_row(conn_.query_single_row(
        folder_object_sql, {root_.view(), sql::blob(plan_.local_object_id.view())},
        [](const sql::Row& row) -> sql::Result<FolderRow> {
          FolderRow f;
          return sql::RowColumns(row)(f.platform_key)(f.sequence)(f.missing).finish(std::move(f));
        },
        sql::Caching::uncached));
    if (!folder) return read_failed(folder.error());
    if (!*folder || !(*folder)->missing || (*folder)->sequence <= 0 ||
        static_cast<std::uint64_t>((*folder)->sequence) != plan_.terminal_sequence) {
      return fail(Kind::invalid);
    }
    auto key = PlatformKey::from_bytes((*folder)->platform_key);
    if (!key) return fail(Kind::invalid);
    folder_key_ = *key;
    auto listed = planned_events_complete(events_text_, events_.size(), plan_.local_object_id, folder_delete_.view());
    if (!listed) return std::unexpected(listed.error());
    if (!*listed) return fail(Kind::invalid);
    auto untouched = only_untouched_first_attempt(store_, root_, folder_delete_);
    if (!untouched) return store_failed(std::move(untouched.error()));
    if (!*untouched) return fail(Kind::invalid);
    return {};
  }

  // Every listed event is a planned journal event of this object for this
  // operation.
  std::expected<bool, Failure> planned_events_complete(std::string_view events_json, std::size_t count,
                                                       const LocalObjectId& object, std::string_view operation_id) {
    auto planned = planned_listed_event_count(conn_, root_, events_json, object, operation_id);
    if (!planned) return read_failed(planned.error());
    return *planned >= 0 && static_cast<std::size_t>(*planned) == count;
  }

  std::expected<void, Failure> admit(const Candidate& candidate) {
    auto payload = read_payload_envelope_json(candidate.payload, PayloadEnvelopeName::stored_operation_payload_envelope);
    auto events = event_ids_of(candidate.source_event_ids);
    if (!payload || !events) return fail(Kind::invalid);
    std::expected<std::optional<AdmittedFacts>, Failure> facts = std::nullopt;
    if (const auto* upload = std::get_if<UploadContentPayloadV1>(&*payload)) {
      if (candidate.candidate_role != "namespace_followup_upload") return fail(Kind::invalid);
      facts = admit_upload(*upload);
    } else if (const auto* plan = std::get_if<EncodedPayload>(&*payload)) {
      if (candidate.candidate_role != "source" && candidate.candidate_role != "namespace_target") {
        return fail(Kind::invalid);
      }
      facts = admit_plan(candidate, *plan, *events);
    } else {
      return fail(Kind::invalid);
    }
    if (!facts) return std::unexpected(facts.error());
    if (!*facts) return {};
    return add_child(candidate, std::move(**facts));
  }

  std::expected<std::optional<AdmittedFacts>, Failure> admit_plan(const Candidate& candidate,
                                                                  const EncodedPayload& plan,
                                                                  const std::vector<std::string>& events) {
    if (!plan.source_authority_generation ||
        *plan.source_authority_generation != static_cast<std::uint64_t>(active_generation_)) {
      return std::nullopt;
    }
    AdmittedFacts facts;
    facts.local_object_id = plan.local_object_id;
    facts.sequence = plan.terminal_sequence;
    if (plan.draft_intent == LocalMutationKind::create_folder && plan.object_kind == ItemKind::folder) {
      if (!sql::fits_integer(plan.terminal_sequence)) return fail(Kind::invalid);
      auto placement = sql::optional_row(conn_.query_single_row(
          created_folder_placement_sql,
          {root_.view(), sql::blob(plan.local_object_id.view()), static_cast<std::int64_t>(plan.terminal_sequence)},
          [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached));
      if (!placement) return read_failed(placement.error());
      if (!*placement) return fail(Kind::invalid);
      facts.placement = std::move(**placement);
    } else if (plan.draft_intent == LocalMutationKind::deletion) {
      auto proven = prove_child_delete(plan, facts);
      if (!proven) return std::unexpected(proven.error());
      if (!*proven) return std::nullopt;
    } else {
      return std::nullopt;
    }
    auto listed = planned_events_complete(candidate.source_event_ids, events.size(), plan.local_object_id,
                                          candidate.operation_id);
    if (!listed) return std::unexpected(listed.error());
    if (!*listed) return fail(Kind::invalid);
    return facts;
  }

  // By the child's own terminal deletion facts, else by the sealed directory
  // delete's terminal catalog; neither: the child is left in place.
  std::expected<bool, Failure> prove_child_delete(const EncodedPayload& plan, AdmittedFacts& facts) {
    auto create = build_cancelled_child_terminal_create(conn_, root_, folder_delete_.view(), folder_key_, plan,
                                                        active_generation_);
    if (!create) return store_failed(std::move(create.error()));
    if (*create) {
      facts.placement = std::move((*create)->placement);
      facts.facts_digest = (*create)->terminal_deletion_facts_digest;
      facts.terminal_create = std::move((*create)->terminal_create);
      return true;
    }
    auto member =
        load_terminal_catalog_member(conn_, root_, folder_delete_.view(), plan.local_object_id, active_generation_);
    if (!member) return store_failed(std::move(member.error()));
    if (!*member) return false;
    facts.placement = std::move((*member)->placement);
    facts.facts_digest = (*member)->terminal_deletion_facts_digest;
    facts.terminal_linked = std::move((*member)->linked);
    return true;
  }

  std::expected<std::optional<AdmittedFacts>, Failure> admit_upload(const UploadContentPayloadV1& upload) {
    if (!upload.namespace_content_followup) return std::nullopt;
    const NamespaceContentFollowupV1& followup = *upload.namespace_content_followup;
    const UploadSnapshotProvenance& provenance = upload.snapshot_provenance;
    for (std::uint64_t n : {followup.echoed_revision, followup.base_revision, followup.base_content_version,
                            followup.base_size, provenance.platform_identity_generation, provenance.sequence,
                            upload.creation_evidence, upload.snapshot_size}) {
      if (!sql::fits_integer(n)) return fail(Kind::invalid);
    }
    if (upload.observed_usn && !sql::fits_integer(*upload.observed_usn)) return fail(Kind::invalid);
    const auto as_i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    auto placement = sql::optional_row(conn_.query_single_row(
        // The object is still as the upload recorded it, directly in the
        // deleted folder, after a namespace change that came back.
        linked_object_fact_sql::load_namespace_echo_placement,
        {root_.view(), sql::blob(provenance.local_object_id.view()), sql::blob(provenance.platform_key.view()),
         std::string_view(followup.namespace_source_operation_id), as_i64(provenance.platform_identity_generation),
         as_i64(provenance.sequence), as_i64(upload.creation_evidence), as_i64(upload.snapshot_size),
         upload.observed_usn ? sql::Param(as_i64(*upload.observed_usn)) : sql::Param(std::nullopt),
         sql::blob(folder_key_.view()), active_generation_, as_i64(followup.echoed_revision),
         std::string_view(followup.namespace_target_operation_id)},
        [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached));
    if (!placement) return read_failed(placement.error());
    if (!*placement) return std::nullopt;
    AdmittedFacts facts;
    facts.local_object_id = provenance.local_object_id;
    facts.sequence = provenance.sequence;
    facts.placement = std::move(**placement);
    facts.followup = followup;
    return facts;
  }

  // The child lies under the deleted folder; its entry records the way down.
  // An object found elsewhere is not the folder's to cancel and is left alone.
  std::expected<void, Failure> add_child(const Candidate& candidate, AdmittedFacts facts) {
    auto ancestry = local_object_ancestry_under_folder(conn_, root_, facts.local_object_id, folder_key_.view());
    if (!ancestry) return store_failed(std::move(ancestry.error()));
    if (!*ancestry) return {};
    DirectoryDeleteCancelledChildV1 child;
    child.source_operation_id = candidate.operation_id;
    child.mutation_operation_id = candidate.mutation_operation_id;
    child.local_object_id = facts.local_object_id;
    child.sequence = facts.sequence;
    child.ancestry_witness = std::move(**ancestry);
    child.placement_digest = digest_store_record_b(placement_label, text_part(facts.placement));
    child.ancestry_digest =
        cancelled_child_ancestry_digest(folder_delete_.view(), plan_.terminal_sequence, child, folder_key_.view());
    child.terminal_deletion_facts_digest = facts.facts_digest;
    child.terminal_create = std::move(facts.terminal_create);
    child.terminal_linked = std::move(facts.terminal_linked);
    child.namespace_content_followup = std::move(facts.followup);
    if (!validate_cancelled_child(child)) return fail(Kind::invalid);
    page_.children.push_back(std::move(child));
    return {};
  }

  std::expected<CancellationPageOutcome, Failure> write_page(bool more) {
    if (!validate_encoded_cancellation(page_)) return fail(Kind::invalid);
    const std::string operation_id = hex_lower(
        digest_store_record_a(operation_id_label, text_part(root_.view()),
                              text_part(encode_directory_delete_cancellation(page_))));
    auto definition = build_operation_definition_from_text(
        operation_id, operation_id, events_, {}, std::nullopt, {std::string(directory_delete_cancellation_precondition)},
        OperationIntent::reconcile_local_observation, OperationPayload(page_), {}, OperationLane::p2_safety,
        generation_, std::nullopt);
    if (!definition) return fail(Kind::invalid);
    const std::array<OperationDefinition, 1> batch{std::move(*definition)};
    auto inserted = insert_operation_task(store_, root_, directory_delete_cancellation_plan_id, batch);
    if (!inserted) return std::unexpected(Failure{Kind::insert_failed, std::move(inserted.error())});
    if (inserted->inserted != 1 || inserted->replayed != 0) return fail(Kind::inconsistent);
    for (const DirectoryDeleteCancelledChildV1& child : page_.children) {
      if (auto cancelled = cancel_child(child); !cancelled) return std::unexpected(cancelled.error());
    }
    if (auto settled = changed(settle_page_sql, operation_id); !settled) return std::unexpected(settled.error());
    else if (*settled != 1) return fail(Kind::inconsistent);
    CancellationPageWritten written;
    written.cancelled = page_.children.size();
    written.page_operation_id = operation_id;
    if (more) {
      written.resume = CancellationResumePosition{page_.children.back().source_operation_id,
                                                  page_.scan_predecessor_operation_id};
    }
    return written;
  }

  // A child touched since the scan is never cancelled silently.
  std::expected<void, Failure> cancel_child(const DirectoryDeleteCancelledChildV1& child) {
    const std::string& attempt_owner = child.mutation_operation_id.value_or(child.source_operation_id);
    auto cancelled = changed(cancel_attempt_sql, attempt_owner);
    if (!cancelled) return std::unexpected(cancelled.error());
    if (*cancelled != 1) return fail(Kind::inconsistent);
    if (child.namespace_content_followup) return {};
    auto settled = changed(settle_journal_sql, child.source_operation_id);
    if (!settled) return std::unexpected(settled.error());
    if (*settled < 1) return fail(Kind::inconsistent);
    return {};
  }

  std::expected<std::int64_t, Failure> changed(std::string_view statement, std::string_view operation_id) {
    auto n = conn_.execute(statement, {root_.view(), operation_id}, sql::Caching::uncached);
    if (!n) return store_failed(store_db_failure(StoreOperation::write, n.error()));
    return *n;
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const OperationId& folder_delete_;
  const std::optional<CancellationResumePosition>& resume_;
  EncodedPayload plan_;
  std::string events_text_;
  std::vector<std::string> events_;
  std::uint64_t generation_ = 0;
  std::int64_t active_generation_ = 0;
  PlatformKey folder_key_;
  EncodedCancellation page_;
};

}  // namespace

std::string_view word(CancellationPageFailureKind kind) noexcept {
  switch (kind) {
    case Kind::store_failure: return "store_failure";
    case Kind::invalid: return "invalid";
    case Kind::inconsistent: return "inconsistent";
    case Kind::insert_failed: return "insert_failed";
  }
  return "invalid";
}

std::expected<CancellationPageOutcome, CancellationPageFailure> cancel_directory_delete_page(
    StateStore& store, const RootKey& root_key, const OperationId& folder_delete_operation_id,
    const std::optional<CancellationResumePosition>& resume) {
  return PageWriter(store, root_key, folder_delete_operation_id, resume).run();
}

std::string encode_directory_delete_cancellation(const EncodedCancellation& cancellation) {
  return json::write(cancellation);
}

}  // namespace velmora::core

#include "store/attempts/upload_dispatch_request.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/attempts/file_update_echo_rows.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/store_predicate.h"
#include "store/echo/remote_apply_upload_base.h"
#include "store/operation_tasks/replacement_lineage.h"
#include "store/operation_tasks/task_attempt_lookups.h"
#include "store/reservations/upload_superseding_preconditions.h"
#include "store/roots/echo_lineage_checks.h"
#include "store/roots/remote_item_reads.h"

namespace velmora::core {

namespace {

using RequestFailure = std::unexpected<DispatchFailure>;

// A settled rename or move of the upload's file, acknowledged natively at the
// link's USN, that carried the item to the revision the upload expects with
// the content version ?5 unchanged: the service may then report a newer
// version than the local base without anyone having written new content.
// ?1 root, ?2 upload, ?3 expected item, ?4 expected revision, ?5 local base
// version, ?6 expected parent.
constexpr sql::ConstText namespace_echo_head =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS upload "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=upload.root_key "
    "AND echo.local_object_id=upload.local_object_id AND echo.expected_item_id=upload.expected_item_id "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "JOIN native_echo_acknowledgements AS ack ON ack.root_key=echo.root_key AND ack.operation_id=echo.operation_id "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=?3 "
    "JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id "
    "WHERE upload.root_key=?1 AND upload.operation_id=?2 AND upload.expected_item_id=?3 "
    "AND echo.expected_mutation_kind IN ('rename','move') AND echo.response_state='responded' "
    "AND echo.echo_state='echoed' AND echo.authoritative_echo_revision=?4 "
    "AND echo.authority_generation=authority.active_authority_generation "
    "AND ack.ack_state='acknowledged' AND ack.ack_usn>0 AND ack.ack_usn=link.last_validated_usn "
    "AND object.lifecycle='present' AND object.linked_item_id=?3 AND object.linked_scope_id=link.scope_id "
    "AND link.link_state='present' AND link.platform_local_identity=object.platform_key "
    "AND object.observed_usn>=ack.ack_usn AND object.current_placement=echo.expected_placement "
    "AND state.applied_revision=?4 AND state.pending_remote_action='none' AND state.conflict_state='none' "
    "AND state.base_content_version=?5 AND object.base_content_version=?5 "
    "AND tree.kind='file' AND tree.tombstone=0 AND tree.revision=?4 AND tree.parent_item_id=?6 "
    "AND tree.size=object.base_content_size AND tree.content_hash=object.base_fingerprint AND ";
constexpr sql::ConstText dirty_file_condition =
    "object.dirty_state='dirty' AND state.local_mutation_state IN ('clean','dirty')";
constexpr sql::ConstText namespace_echo_tail =
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS later "
    "JOIN native_echo_acknowledgements AS later_ack ON later_ack.root_key=later.root_key "
    "AND later_ack.operation_id=later.operation_id WHERE later.root_key=echo.root_key "
    "AND later.local_object_id=echo.local_object_id AND later.expected_mutation_kind IN ('rename','move') "
    "AND later.sequence>echo.sequence AND later_ack.ack_state='pending'))";
constexpr auto namespace_echo_text = namespace_echo_head + dirty_file_condition + namespace_echo_tail;
constexpr std::string_view followup_namespace_echo_sql = namespace_echo_text;

// Fenced like every attempt change made outside the journal: the lease, no
// checkpoint, and nothing stored remotely yet.
constexpr std::string_view cancel_superseded_sql =
    "UPDATE operation_attempts SET state='cancelled',failure_category='local_mutation_superseded',"
    "not_before_unix_ms=NULL,finished_unix_ms=COALESCE(started_unix_ms,0) WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=?3 AND lease_generation=?4 AND state='running' AND checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=?1 "
    "AND receipt.operation_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=?1 "
    "AND checkpoint.operation_id=?2)";

// Idempotent for the same version; never once the service holds anything.
constexpr std::string_view pin_content_version_sql =
    "UPDATE mutation_echo_expectations SET request_content_version=?1 WHERE root_key=?2 AND operation_id=?3 "
    "AND expected_mutation_kind='file_update' AND (request_content_version IS NULL OR request_content_version=?1) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=?2 "
    "AND receipt.operation_id=?3) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=?2 "
    "AND checkpoint.operation_id=?3)";

bool names_one_attempt(const UploadPreflightResolution& dispatched, const UploadPreflightRequest& running,
                       const UploadPreflightEvidence& binding) {
  return dispatched.operation_id == running.operation_id && dispatched.attempt_number == running.attempt_number &&
         dispatched.lease_generation == running.lease_generation && dispatched.request_key == running.request_key &&
         dispatched.evidence == binding;
}

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The checked echo base: every fact the request claims is present.
struct EchoBase {
  Digest32 client_mutation_id{};
  std::string item_id;
  std::string parent_item_id;
  std::int64_t revision = 0;
  std::string fingerprint;
  std::int64_t size = 0;
};

std::optional<EchoBase> checked_echo_base(const FileUpdateEchoBaseRow& row) {
  if (row.client_mutation_id.size() != 32 || !row.expected_item_id || !row.expected_parent_item_id ||
      !row.expected_fingerprint || !row.expected_revision || *row.expected_revision < 0 || !row.expected_size ||
      *row.expected_size < 0) {
    return std::nullopt;
  }
  EchoBase base{{}, *row.expected_item_id, *row.expected_parent_item_id, *row.expected_revision,
                lower_ascii(*row.expected_fingerprint), *row.expected_size};
  std::copy(row.client_mutation_id.begin(), row.client_mutation_id.end(), base.client_mutation_id.begin());
  return base;
}

class UploadRequestResolution {
 public:
  UploadRequestResolution(StateStore& store, const RootKey& root_key, const UploadPreflightResolution& dispatched,
                          const UploadPreflightRequest& running, const UploadPreflightEvidence& binding,
                          const UploadRemoteBase& remote, UploadRequestReason& reason)
      : store_(store), conn_(store.connection()), root_(root_key), dispatched_(dispatched), running_(running),
        binding_(binding), remote_(remote), reason_(reason) {}

  // Inside the caller's immediate transaction. `superseded_before_dispatch`
  // is the one failure whose writes the caller commits.
  std::expected<ResolvedUploadRequest, DispatchFailure> run() {
    auto resolved = resolve_upload_echo_request(store_, root_, running_, binding_);
    if (!resolved) {
      if (resolved.error() == StoreCheckFailure::busy) return cancel_superseded();
      return reconcile(UploadRequestReason::request_changed);
    }
    if (resolved->preflight_digest != dispatched_.preflight_digest ||
        resolved->remote_path != dispatched_.remote_path) {
      return reconcile(UploadRequestReason::request_changed);
    }
    auto row = read_file_update_echo_base_row(conn_, root_.view(), op().view());
    if (!row) return RequestFailure(DispatchFailure::not_ready);
    auto base = checked_echo_base(*row);
    if (!base) return RequestFailure(DispatchFailure::not_ready);

    auto predecessor = upload_has_newer_save_predecessor(store_, root_, op());
    if (!predecessor) return RequestFailure(DispatchFailure::store);
    if (auto compared = compare_base(*row, *base, *predecessor); !compared) return RequestFailure(compared.error());
    if (!row->base_content_version || *row->base_content_version < 0) return RequestFailure(DispatchFailure::not_ready);
    if (auto decided = decide_version(*row->base_content_version, *base, *predecessor); !decided) {
      return RequestFailure(decided.error());
    }
    if (auto pinned = pin(); !pinned) return RequestFailure(pinned.error());
    return ResolvedUploadRequest{std::move(*resolved), dispatched_.preflight_digest, base->client_mutation_id,
                                 base->revision, base->fingerprint, base->size, remote_.content_version, binding_};
  }

 private:
  const OperationId& op() const { return running_.operation_id; }

  RequestFailure reconcile(UploadRequestReason why) {
    reason_ = why;
    return RequestFailure(DispatchFailure::reconciling);
  }

  // The base the request replaces must be the one the local edit started
  // from: the tree's content at the expected revision for a newer save (its
  // predecessor's upload may have moved the object's base), else the
  // object's own base.
  std::expected<void, DispatchFailure> compare_base(const FileUpdateEchoBaseRow& row, const EchoBase& base,
                                                    bool predecessor) {
    std::string hash = row.base_fingerprint;
    std::int64_t size = row.base_content_size;
    if (predecessor) {
      auto tree = load_tree_content_at_revision(conn_, root_, base.item_id, base.revision);
      if (!tree) return RequestFailure(DispatchFailure::store);
      hash = std::move(tree->content_hash);
      size = tree->size;
    }
    if (remote_.content_hash != hash) return reconcile(UploadRequestReason::base_hash_differs);
    if (size < 0 || size != remote_.size) return reconcile(UploadRequestReason::base_size_differs);
    return {};
  }

  // A remote version behind the local base, or ahead of it without a reason
  // the store can show, would overwrite content this file never saw.
  std::expected<void, DispatchFailure> decide_version(std::int64_t local_version, const EchoBase& base,
                                                      bool predecessor) {
    const std::int64_t remote_version = remote_.content_version;
    bool namespace_echo = false;
    if (local_version < remote_version) {
      auto settled = ask_store_predicate(store_, followup_namespace_echo_sql,
                                         {root_.view(), op().view(), base.item_id, base.revision, local_version,
                                          base.parent_item_id});
      if (!settled) return RequestFailure(DispatchFailure::store);
      namespace_echo = *settled;
    }
    auto object = echo_local_object();
    if (!object) return RequestFailure(object.error());
    if (remote_version < 0) {
      if (predecessor) return RequestFailure(DispatchFailure::not_ready);
      return reconcile(UploadRequestReason::version_unpinnable);
    }
    if (local_version > remote_version) return reconcile(UploadRequestReason::version_unpinnable);
    if (local_version == remote_version) return {};
    auto member = check_local_plan_membership(store_, root_, *object, op());
    if (!member) return RequestFailure(DispatchFailure::store);
    if (predecessor || namespace_echo || *member) return {};
    auto applied = remote_apply_explains_upload_base(store_, root_, op(), *object);
    if (!applied) return RequestFailure(DispatchFailure::store);
    if (!*applied) return reconcile(UploadRequestReason::version_unpinnable);
    return {};
  }

  std::expected<LocalObjectId, DispatchFailure> echo_local_object() {
    auto bytes = conn_.query_single_row(echo_lineage_sql::echo_local_object_id, {root_.view(), op().view()},
                                        [](const sql::Row& row) { return row.blob(0); }, sql::Caching::uncached);
    if (!bytes) return RequestFailure(DispatchFailure::store);
    auto object = LocalObjectId::from_bytes(*bytes);
    if (!object) return RequestFailure(DispatchFailure::store);
    return *object;
  }

  std::expected<void, DispatchFailure> pin() {
    auto changed = conn_.execute(pin_content_version_sql, {remote_.content_version, root_.view(), op().view()},
                                 sql::Caching::uncached);
    if (!changed) return RequestFailure(DispatchFailure::store);
    if (*changed != 1) return reconcile(UploadRequestReason::version_unpinnable);
    return {};
  }

  // The file was saved again: cancel the attempt when the newer save really
  // supersedes exactly this upload and nothing reached the service.
  std::expected<ResolvedUploadRequest, DispatchFailure> cancel_superseded() {
    auto row = read_file_update_echo_task_facts(conn_, root_.view(), op().view());
    if (!row) {
      if (row.error().is_no_rows()) return reconcile(UploadRequestReason::request_changed);
      return RequestFailure(DispatchFailure::store);
    }
    auto facts = supersession_facts(*row);
    if (!facts) return reconcile(UploadRequestReason::request_changed);
    auto holds = upload_superseding_preconditions_hold(store_, root_, op(), facts->first, facts->second);
    if (!holds) return RequestFailure(DispatchFailure::store);
    if (!*holds) return reconcile(UploadRequestReason::request_changed);
    auto cancelled = conn_.execute(cancel_superseded_sql,
                                   {root_.view(), op().view(), running_.attempt_number, running_.lease_generation},
                                   sql::Caching::uncached);
    if (!cancelled) return RequestFailure(DispatchFailure::store);
    if (*cancelled != 1) return reconcile(UploadRequestReason::request_changed);
    return RequestFailure(DispatchFailure::superseded_before_dispatch);
  }

  // The stored upload must describe the echo's own save of the same item,
  // older than the object's newest save, under a real lease.
  std::optional<std::pair<LocalObjectId, UploadSupersession>> supersession_facts(
      const FileUpdateEchoTaskFacts& row) const {
    auto object = LocalObjectId::from_bytes(row.local_object_id);
    auto envelope = json::read<StoredOperationPayloadEnvelope>(row.payload);
    if (!object || !envelope) return std::nullopt;
    const auto* upload = std::get_if<UploadContentPayloadV1>(&envelope->payload);
    if (upload == nullptr || row.intent != "upload_content") return std::nullopt;
    const UploadSnapshotProvenance& p = upload->snapshot_provenance;
    const auto generation = static_cast<std::int64_t>(p.platform_identity_generation);
    if (p.local_object_id != *object || row.sequence <= 0 || p.sequence != static_cast<std::uint64_t>(row.sequence) ||
        row.sequence >= row.local_change_sequence || upload->expected_item_id.empty() || !row.expected_item_id ||
        upload->expected_item_id != *row.expected_item_id || !sql::fits_integer(p.platform_identity_generation) ||
        generation <= 0 || running_.attempt_number <= 0 || running_.lease_generation <= 0) {
      return std::nullopt;
    }
    return std::pair{*object, UploadSupersession{row.sequence, running_.attempt_number, running_.lease_generation,
                                                 row.local_change_sequence, p.platform_key, generation}};
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const UploadPreflightResolution& dispatched_;
  const UploadPreflightRequest& running_;
  const UploadPreflightEvidence& binding_;
  const UploadRemoteBase& remote_;
  UploadRequestReason& reason_;
};

}  // namespace

std::expected<ResolvedUploadRequest, DispatchFailure> resolve_upload_dispatch_request(
    StateStore& store, const RootKey& root_key, const UploadPreflightResolution& dispatched,
    const UploadPreflightRequest& running, const UploadPreflightEvidence& binding, const UploadRemoteBase& remote,
    UploadRequestReason& reason) {
  if (!names_one_attempt(dispatched, running, binding)) {
    reason = UploadRequestReason::other_attempt;
    return RequestFailure(DispatchFailure::reconciling);
  }
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return RequestFailure(DispatchFailure::store);
  auto answer = UploadRequestResolution(store, root_key, dispatched, running, binding, remote, reason).run();
  if (!answer && answer.error() != DispatchFailure::superseded_before_dispatch) {
    tx->abandon();
    return answer;
  }
  if (auto committed = tx->commit(); !committed) return RequestFailure(DispatchFailure::store);
  return answer;
}

}  // namespace velmora::core

#include "store/echo/post_create_bind.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/operation/definition.h"
#include "model/item_state/platform_key_hex.h"
#include "model/operation/echo_placement_text.h"
#include "model/operation/resident_bind_task.h"
#include "model/operation/plan_task.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_upload_companions.h"
#include "store/db/sql.h"
#include "store/observations/placeholder_epoch_binding.h"
#include "store/operation_tasks/dispatch_lookups.h"
#include "store/operation_tasks/local_mutation_plan_read.h"
#include "store/operation_tasks/namespace_after_create.h"
#include "store/operation_tasks/statement_wrappers.h"
#include "store/reservations/plan_task_rows.h"
#include "store/roots/post_create_bind_facts.h"

namespace velmora::core {

namespace {

constexpr std::string_view bind_id_tag = "sync-client/l7/post-create-native-bind/v1";
constexpr std::string_view bind_precondition = "post-create file bind remains protected by final sealed snapshot";

// From 32 MiB on the table requires the multipart layout the upload of such
// a copy uses; the journal's own snapshot insert fills it the same way.
constexpr std::string_view insert_snapshot_sql =
    "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
    "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,journal_id,"
    "observed_usn,snapshot_state,multipart_part_size,multipart_part_count,captured_unix_ms) "
    "VALUES(?1,?2,?3,?4,?5,?6,'md5',?7,?8,?9,?10,?11,'stable',?12,?13,0)";

using Failure = std::unexpected<LocalPlanningFailure>;

Failure invalid() { return Failure(planning_failure(LocalPlanningFailureKind::invalid_input)); }

Failure store_failure(std::optional<int> code, StorePhase phase) {
  return Failure(LocalPlanningFailure{LocalPlanningFailureKind::store, code, phase, {}});
}

// The plan that follows the create: a valid local mutation plan of the
// sealed object ending at its sequence, made after a create.
struct FollowingPlan {
  EncodedPayload plan;
  NamespaceAfterCreateV1 after_create;
};

class PostCreateBind {
 public:
  PostCreateBind(StateStore& store, const RootKey& root_key, const SealedUploadSource& source,
                 const OperationId& source_plan)
      : store_(store), root_(root_key), source_(source), source_plan_(source_plan) {}

  std::expected<OperationId, LocalPlanningFailure> run() {
    auto following = following_plan();
    if (!following) return Failure(following.error());
    const std::string& item_id = following->after_create.created_item_id;
    auto facts = read_post_create_bind_facts(store_, root_, source_.local_object_id, item_id);
    if (!facts || !facts_wait_for_bind(*facts)) return invalid();
    auto placement = read_echo_placement_texts(facts->current_placement);
    if (!placement) return invalid();
    std::optional<std::span<const std::uint8_t>> journal_id;
    if (facts->journal_id) journal_id = std::span<const std::uint8_t>(*facts->journal_id);
    if (!verify_sealed_provenance(source_, {facts->current_placement, facts->creation_evidence,
                                            facts->current_modified_100ns, journal_id, facts->observed_usn})) {
      return invalid();
    }
    auto echo = read_echoed_file_create(store_, root_, following->after_create.create_source_operation_id);
    if (!echo || !echo_matches_copy(*echo)) return invalid();
    const NameSlot slot{facts->scope_id, {}, placement->collision_key, placement->component};
    auto reserved = item_reservation_under_tree_parent_exists(store_, root_, slot, item_id);
    if (!reserved || !*reserved) return invalid();

    auto id = OperationId::from(post_create_bind_operation_id(root_.view(), source_plan_.view(),
                                                              source_.local_object_id, source_.sequence,
                                                              source_.snapshot_md5));
    if (!id) return invalid();
    auto planned = bind_existing_resident_snapshot_matches(
        store_, root_,
        {id->view(), source_.local_object_id, source_.sequence, source_.platform_key,
         source_.platform_identity_generation, source_.snapshot_size, source_.snapshot_md5, facts->creation_evidence,
         facts->current_modified_100ns, *facts->journal_id, *facts->observed_usn, facts->tree_revision,
         source_plan_.view()});
    if (!planned) return store_failure(planned.error().database.sqlite_code, StorePhase::inside_transaction);

    auto generation = latest_task_plan_generation(store_.connection(), root_);
    if (!generation || *generation < 0) return invalid();
    auto table = current_plan_task_table(store_, root_);
    if (!table) return store_failure(table.error().database.sqlite_code, StorePhase::inside_transaction);
    if (!*planned && !insert_snapshot(*facts)) return invalid();

    auto task = bind_task(*id, item_id, *facts, *placement, *echo);
    if (!task) return invalid();
    if (*planned) {
      if (auto kept = plan_row_kept(*table, *task, *generation); !kept) return Failure(kept.error());
      return std::move(*id);
    }
    if (auto admitted = admit(*task, facts->link_identity_generation, *generation); !admitted) {
      return Failure(admitted.error());
    }
    if (!append_plan_task(store_, root_, *table, *task, *generation, false)) return invalid();
    return std::move(*id);
  }

 private:
  std::expected<FollowingPlan, LocalPlanningFailure> following_plan() {
    auto stored = read_local_mutation_plan(store_.connection(), root_, source_plan_);
    if (!stored || stored->kind != StoredPlanKind::plan || !stored->plan) return invalid();
    EncodedPayload& plan = *stored->plan;
    if (!plan.namespace_after_create || plan.local_object_id != source_.local_object_id ||
        !sql::fits_integer(plan.terminal_sequence) ||
        static_cast<std::int64_t>(plan.terminal_sequence) != source_.sequence) {
      return invalid();
    }
    auto settled = namespace_after_create_chain_proven(store_, root_, plan);
    if (!settled) return store_failure(settled.error().database.sqlite_code, StorePhase::inside_transaction);
    if (!*settled) return invalid();
    NamespaceAfterCreateV1 after_create = *plan.namespace_after_create;
    return FollowingPlan{std::move(plan), std::move(after_create)};
  }

  // The created file, untouched since the create went out, waits for the
  // echo to bind it; its item's link is only planned and no placeholder exists.
  bool facts_wait_for_bind(const PostCreateBindFacts& f) const {
    return f.journal_id && f.journal_id->size() == 8 && f.observed_usn && *f.observed_usn >= 0 &&
           f.creation_evidence >= 0 && f.current_modified_100ns >= 0 && f.current_size >= 0 &&
           f.tree_revision >= 0 && f.kind == "file" && f.lifecycle == "present" &&
           f.dirty_state == "awaiting_remote_echo" &&
           std::equal(f.platform_key.begin(), f.platform_key.end(), source_.platform_key.bytes().begin(),
                      source_.platform_key.bytes().end()) &&
           source_.snapshot_size >= 0 && f.current_size == source_.snapshot_size && f.link_identity_generation >= 1 &&
           f.link_state == "planned" && f.applied_revision == f.tree_revision && f.placeholder_presence == "missing" &&
           f.local_mutation_state == "clean";
  }

  // The service stored exactly the sealed bytes: same size, same MD5 (its
  // hex compared without regard to case).
  bool echo_matches_copy(const EchoedFileCreate& echo) const {
    const std::string md5 = hex_lower(source_.snapshot_md5);
    if (echo.expected_size != source_.snapshot_size || echo.authority_generation <= 0) return false;
    if (echo.expected_fingerprint.size() != md5.size()) return false;
    for (std::size_t i = 0; i < md5.size(); ++i) {
      char c = echo.expected_fingerprint[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != md5[i]) return false;
    }
    return true;
  }

  bool insert_snapshot(const PostCreateBindFacts& f) {
    std::optional<std::int64_t> part_size;
    std::optional<std::int64_t> part_count;
    const auto size = static_cast<std::uint64_t>(source_.snapshot_size);
    if (size >= multipart_threshold_bytes) {
      part_size = static_cast<std::int64_t>(multipart_part_bytes);
      part_count = static_cast<std::int64_t>((size + multipart_part_bytes - 1) / multipart_part_bytes);
    }
    auto inserted = store_.connection().execute(
        insert_snapshot_sql,
        {root_.view(), source_.local_object_id.bytes(), source_.sequence, source_.platform_key.bytes(),
         source_.platform_identity_generation, source_.snapshot_size, source_.snapshot_md5, f.creation_evidence,
         f.current_modified_100ns, f.journal_id, f.observed_usn, part_size, part_count},
        sql::Caching::uncached);
    return inserted && *inserted == 1;
  }

  std::optional<PlanTaskRecord> bind_task(const OperationId& id, const std::string& item_id,
                                          const PostCreateBindFacts& f, const EchoPlacementTexts& placement,
                                          const EchoedFileCreate& echo) const {
    auto parent_key = parse_platform_key_hex(placement.parent_platform_key);
    if (!parent_key || f.tree_modified_unix_ms < 0) return std::nullopt;
    ExistingLocalBinding binding;
    binding.local_object_id = source_.local_object_id;
    binding.parent_platform_key = *parent_key;
    binding.component = placement.component;
    binding.collision_key = placement.collision_key;
    binding.local_sequence = static_cast<std::uint64_t>(source_.sequence);
    binding.logical_size = static_cast<std::uint64_t>(source_.snapshot_size);
    binding.fingerprint = hex_lower(source_.snapshot_md5);
    binding.authority_generation = static_cast<std::uint64_t>(echo.authority_generation);
    binding.platform_identity_generation = static_cast<std::uint64_t>(source_.platform_identity_generation);
    CreatePlaceholderTask create;
    create.item_kind = PlaceholderItemKind::file;
    create.materialization_mode = PlaceholderMaterializationMode::bind_existing_resident;
    create.placement = binding;
    create.logical_size = binding.logical_size;
    create.modified_unix_ms = static_cast<std::uint64_t>(f.tree_modified_unix_ms);
    create.parent_operation_id = std::string(source_plan_.view());
    return build_resident_bind_task({std::string(id.view()), "post-create-bind:" + std::to_string(source_.sequence),
                                     item_id, std::string(bind_precondition),
                                     static_cast<std::uint64_t>(f.tree_revision), std::move(create)});
  }

  // A repeat: the stored plan row must be the one this call assembles; a
  // missing row is written again and counted.
  std::expected<void, LocalPlanningFailure> plan_row_kept(PlanTaskTable table, const PlanTaskRecord& task,
                                                         std::int64_t generation) {
    auto stored = read_plan_task_columns(store_, root_, table, task.task_id);
    if (!stored) return invalid();
    if (!*stored) {
      if (!append_plan_task(store_, root_, table, task, generation, true)) return invalid();
      return {};
    }
    auto decoded = decode_plan_task_columns(**stored);
    if (!decoded || *decoded != task) return invalid();
    return {};
  }

  std::expected<void, LocalPlanningFailure> admit(const PlanTaskRecord& task, std::int64_t link_generation,
                                                  std::int64_t generation) {
    auto definition = operation_definition_from_plan_item(task, static_cast<std::uint64_t>(generation));
    if (!definition) return invalid();
    auto bound = bind_task_payload_epoch(*definition, static_cast<std::uint64_t>(link_generation));
    if (!bound) return invalid();
    const std::string plan_id = "placeholder-generation:" + std::to_string(generation);
    const std::span<const OperationDefinition> batch(&*bound, 1);
    auto inserted = insert_operation_task(store_, root_, plan_id, batch);
    if (!inserted) {
      return Failure(LocalPlanningFailure{LocalPlanningFailureKind::operation_store, std::nullopt, std::nullopt,
                                          inserted.error().journal_category});
    }
    return {};
  }

  StateStore& store_;
  const RootKey& root_;
  const SealedUploadSource& source_;
  const OperationId& source_plan_;
};

}  // namespace

std::string post_create_bind_operation_id(std::string_view root_key, std::string_view source_plan_operation_id,
                                          const LocalObjectId& local_object_id, std::int64_t sequence,
                                          const Digest16& snapshot_md5) {
  Sha256Writer w;
  w.tag(bind_id_tag).zero();
  w.framed_be(root_key).framed_be(source_plan_operation_id);
  w.bytes(local_object_id.bytes()).i64_be(sequence).bytes(snapshot_md5);
  return hex_lower(w.finish());
}

std::expected<OperationId, LocalPlanningFailure> plan_post_create_native_bind(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              SealedUploadSource source) {
  if (!source.source_plan_operation_id) return invalid();
  auto source_plan = OperationId::from(*source.source_plan_operation_id);
  if (!source_plan) return invalid();
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return store_failure(tx.error().sqlite_code(), StorePhase::begin);
  auto bound = PostCreateBind(store, root_key, source, *source_plan).run();
  if (!bound) {
    tx->abandon();
    return bound;
  }
  if (auto committed = tx->commit(); !committed) {
    return store_failure(committed.error().sqlite_code(), StorePhase::commit);
  }
  return bound;
}

}  // namespace velmora::core

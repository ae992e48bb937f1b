#include "model/operation/definition.h"

#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/operation/identifier.h"
#include "model/operation/payload_checks.h"
#include "model/operation/samples.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using namespace test::op;
using Error = OperationDefinitionError;
using Guards = std::vector<RemoteApplyPrecondition>;

// An upsert of one item from one event, which every rule accepts.
OperationDefinitionParts upsert() {
  OperationDefinitionParts p;
  p.operation_id = "op-1";
  p.source_event_ids = {"event-1"};
  p.affected_identities = {"item-1"};
  p.intent = OperationIntent::upsert_metadata;
  p.payload = OperationPayload{MetadataPayload{}};
  p.idempotency_key = "key-1";
  return p;
}

std::optional<Error> refusal(OperationDefinitionParts p) {
  auto built = build_operation_definition(std::move(p));
  if (built) return std::nullopt;
  return built.error();
}

CreatePlaceholderTask plain_create(PlaceholderMaterializationMode mode) {
  CreatePlaceholderTask t;
  t.item_kind = PlaceholderItemKind::file;
  t.materialization_mode = mode;
  t.placement = PlaceholderPlacementBinding{SerializedPlacement{PlacementPlatform::windows, "a.txt", "a.txt"}};
  t.logical_size = 10;
  return t;
}

CreatePlaceholderTask bound_create() {
  CreatePlaceholderTask t = plain_create(PlaceholderMaterializationMode::bind_existing_resident);
  ExistingLocalBinding b;
  b.local_object_id = object_id(1);
  b.parent_platform_key = PlatformKey(seq(40));
  b.component = "a.txt";
  b.collision_key = "a.txt";
  t.placement = PlaceholderPlacementBinding{b};
  return t;
}

OperationPayload metadata(TaskPayload task) { return OperationPayload{MetadataPayload{std::move(task)}}; }
OperationPayload remote_apply(RemoteApplyTaskEffect effect) {
  return metadata(TaskPayload{RemoteApplyTask{effect, 1, 0, std::nullopt}});
}
OperationPayload hydration(std::vector<EncodedRange> ranges) {
  return OperationPayload{TransferProgressPayload{HydrationProgress{std::move(ranges)}}};
}
const OperationPayload snapshot{TransferProgressPayload{SnapshotProgress{100}}};
const OperationPayload unknown_total{TransferProgressPayload{UnknownTotalProgress{}}};

Guards create_guards(std::uint64_t r) {
  using namespace precondition;
  return {ItemActive{}, ExpectedRevision{r}, ParentPlacementResolvable{}, NoDurableLink{}, TargetVacant{}};
}
Guards inspect_guards(std::uint64_t r) {
  using namespace precondition;
  return {ItemActive{}, ExpectedRevision{r}, ParentPlacementResolvable{}, NoDurableLink{}, CanonicalTargetInspection{}};
}
Guards bind_guards(std::uint64_t r) {
  using namespace precondition;
  return {ItemActive{}, ExpectedRevision{r}, ParentPlacementResolvable{}, CanonicalTargetInspection{}};
}

TEST(OperationDefinition, a_valid_definition_keeps_its_parts_and_is_durable) {
  OperationDefinitionParts p = upsert();
  p.preconditions = {"", "remote apply requires an exact current writer fence"};  // blank entries are allowed
  p.dependencies = {"op-0"};
  p.priority = OperationLane::p1_interactive;
  p.generation = 4;
  p.expected_revision = 9;
  p.stated_family = ExecutorFamily::metadata;
  auto d = build_operation_definition(p);
  ASSERT_TRUE(d.has_value()) << word(d.error());
  EXPECT_EQ(d->operation_id(), "op-1");
  EXPECT_EQ(d->source_event_ids(), p.source_event_ids);
  EXPECT_EQ(d->affected_identities(), p.affected_identities);
  EXPECT_EQ(d->preconditions(), p.preconditions);
  EXPECT_EQ(d->dependencies(), p.dependencies);
  EXPECT_EQ(d->expected_revision(), 9u);
  EXPECT_EQ(d->idempotency_key(), "key-1");
  EXPECT_EQ(d->generation(), 4u);
  EXPECT_EQ(d->priority(), OperationLane::p1_interactive);
  EXPECT_EQ(d->durability(), OperationDurability::durable);
  EXPECT_EQ(d->executor_family(), ExecutorFamily::metadata);
  EXPECT_EQ(d->payload(), p.payload);
}

TEST(OperationDefinition, the_first_failing_check_in_order_decides) {
  using Edit = std::function<void(OperationDefinitionParts&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"blank operation id", [](auto& p) { p.operation_id = " \t\n"; }, Error::blank_operation_id},
      {"operation id of Unicode white space only", [](auto& p) { p.operation_id = "\xE3\x80\x80\xE2\x80\x83\xC2\xA0"; },
       Error::blank_operation_id},
      {"one visible character", [](auto& p) { p.operation_id = " \xE3\x80\x80x "; }, std::nullopt},
      {"no source events", [](auto& p) { p.source_event_ids.clear(); }, Error::invalid_source_events},
      {"a blank source event", [](auto& p) { p.source_event_ids = {"e", "  "}; }, Error::invalid_source_events},
      {"blank key", [](auto& p) { p.idempotency_key = ""; }, Error::blank_idempotency_key},
      {"no affected identities", [](auto& p) { p.affected_identities.clear(); }, Error::missing_affected_identities},
      {"a blank affected identity", [](auto& p) { p.affected_identities = {"a", "\t"}; }, Error::blank_affected_identity},
      {"own id second", [](auto& p) { p.dependencies = {"op-0", "op-1"}; }, Error::self_dependency},
      {"first and third equal", [](auto& p) { p.dependencies = {"a", "b", "a"}; }, Error::duplicate_dependency},
      {"repeat before own id", [](auto& p) { p.dependencies = {"a", "a", "op-1"}; }, Error::duplicate_dependency},
      {"own id before repeat", [](auto& p) { p.dependencies = {"op-1", "a", "a"}; }, Error::self_dependency},
      {"dependency differing only in case", [](auto& p) { p.dependencies = {"OP-1"}; }, std::nullopt},
      {"stated family differs", [](auto& p) { p.stated_family = ExecutorFamily::platform; }, Error::executor_family_mismatch},
      // Two faults at once: the earlier check wins.
      {"blank id and blank key",
       [](auto& p) {
         p.operation_id = "";
         p.idempotency_key = "";
       },
       Error::blank_operation_id},
      {"blank key and blank identity",
       [](auto& p) {
         p.idempotency_key = "";
         p.affected_identities = {" "};
       },
       Error::blank_idempotency_key},
      {"no identities and own dependency",
       [](auto& p) {
         p.affected_identities.clear();
         p.dependencies = {"op-1"};
       },
       Error::missing_affected_identities},
      {"own dependency and wrong family",
       [](auto& p) {
         p.dependencies = {"op-1"};
         p.stated_family = ExecutorFamily::mutation;
       },
       Error::self_dependency},
      {"wrong family and too many preconditions",
       [](auto& p) {
         p.stated_family = ExecutorFamily::transfer;
         p.preconditions.assign(129, "x");
       },
       Error::executor_family_mismatch},
      {"too many preconditions and a wrong payload",
       [](auto& p) {
         p.preconditions.assign(129, "x");
         p.payload = unknown_total;
       },
       Error::limit_exceeded},
      {"wrong payload", [](auto& p) { p.payload = unknown_total; }, Error::invalid_payload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperationDefinitionParts p = upsert();
    c.edit(p);
    EXPECT_EQ(refusal(std::move(p)), c.expected);
  }

  // Only a local observation may be reconciled before it names an identity.
  OperationDefinitionParts local = upsert();
  local.intent = OperationIntent::reconcile_local_observation;
  local.affected_identities.clear();
  EXPECT_EQ(refusal(local), std::nullopt);
}

TEST(OperationDefinition, size_limits_accept_the_bound_and_refuse_one_more) {
  using Edit = std::function<void(OperationDefinitionParts&, std::size_t)>;
  struct Case {
    const char* name;
    Edit edit;
    std::size_t bound;
  };
  const Case cases[] = {
      {"source event ids",
       [](auto& p, std::size_t n) {
         p.source_event_ids.clear();
         for (std::size_t i = 0; i < n; ++i) p.source_event_ids.push_back("e" + std::to_string(i));
       },
       512},
      {"affected identities",
       [](auto& p, std::size_t n) {
         p.affected_identities.clear();
         for (std::size_t i = 0; i < n; ++i) p.affected_identities.push_back("i" + std::to_string(i));
       },
       512},
      {"preconditions", [](auto& p, std::size_t n) { p.preconditions.assign(n, ""); }, 128},
      {"dependencies",
       [](auto& p, std::size_t n) {
         p.dependencies.clear();
         for (std::size_t i = 0; i < n; ++i) p.dependencies.push_back("d" + std::to_string(i));
       },
       128},
      {"operation id bytes", [](auto& p, std::size_t n) { p.operation_id = std::string(n, 'o'); }, 1024},
      {"idempotency key bytes", [](auto& p, std::size_t n) { p.idempotency_key = std::string(n, 'k'); }, 1024},
      {"source event bytes", [](auto& p, std::size_t n) { p.source_event_ids = {std::string(n, 'e')}; }, 1024},
      {"affected identity bytes", [](auto& p, std::size_t n) { p.affected_identities = {std::string(n, 'i')}; }, 1024},
      {"precondition bytes", [](auto& p, std::size_t n) { p.preconditions = {std::string(n, 'c')}; }, 1024},
      {"dependency bytes", [](auto& p, std::size_t n) { p.dependencies = {std::string(n, 'd')}; }, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperationDefinitionParts at = upsert();
    c.edit(at, c.bound);
    EXPECT_EQ(refusal(std::move(at)), std::nullopt);
    OperationDefinitionParts past = upsert();
    c.edit(past, c.bound + 1);
    EXPECT_EQ(refusal(std::move(past)), Error::limit_exceeded);
  }
}

// A restoration whose placement text is padded so that the stored array
// [payload, guards] has exactly `total` bytes. The length is counted on the
// hand-written stored text, not on the writer's output.
OperationDefinitionParts restoration_of_size(std::size_t total) {
  const std::string stored_prefix = "[{\"NamespaceRestorationV1\":";
  const std::string stored_suffix = "},[]]";
  const std::string placement_key = "{\\\"collision_key\\\":\\\"a.txt\\\",\\\"relative_path\\\":\\\"A.txt\\\"}";
  std::string text = relocation_json();
  // The placement {"a":"x…x"} is written escaped: {\"a\":\"x…x\"}.
  const std::size_t fixed = stored_prefix.size() + stored_suffix.size() + text.size() - placement_key.size() +
                            std::string("{\\\"a\\\":\\\"\\\"}").size();
  const std::size_t pad = total - fixed;
  NamespaceRestorationV1 r = relocation();
  r.canonical_before_placement = "{\"a\":\"" + std::string(pad, 'x') + "\"}";
  OperationDefinitionParts p = upsert();
  p.intent = OperationIntent::reconcile_local_observation;
  p.payload = OperationPayload{r};
  return p;
}

TEST(OperationDefinition, payload_and_guards_may_take_65536_bytes_as_stored) {
  OperationDefinitionParts at = restoration_of_size(65536);
  ASSERT_TRUE(namespace_restoration_is_complete(std::get<NamespaceRestorationV1>(at.payload)));
  EXPECT_EQ(refusal(at), std::nullopt);
  EXPECT_EQ(refusal(restoration_of_size(65537)), Error::limit_exceeded);

  // A text that is not UTF-8 cannot be written into the document: an invalid
  // payload, not a size refusal.
  OperationDefinitionParts handoff = upsert();
  handoff.intent = OperationIntent::rename_remote_item;
  handoff.payload = OperationPayload{MutationEchoHandoffV1{1, "plan-\xFF"}};
  EXPECT_EQ(refusal(handoff), Error::invalid_payload);
  handoff.payload = OperationPayload{MutationEchoHandoffV1{1, "plan-\xC3\xA9"}};
  EXPECT_EQ(refusal(handoff), std::nullopt);
}

TEST(OperationDefinition, each_intent_accepts_only_its_payloads_and_guards) {
  using I = OperationIntent;
  using E = RemoteApplyTaskEffect;
  using M = PlaceholderMaterializationMode;
  const std::optional<std::uint64_t> r = 7;
  const std::optional<std::uint64_t> none;
  EncodedPayload bad_plan = linked_plan();
  bad_plan.version = 2;
  NamespaceRestorationV1 incomplete = relocation();
  incomplete.local_sequence = 0;
  EncodedCancellation empty_cancellation = cancellation();
  empty_cancellation.children.clear();
  LocalConflictResolutionV1 resolution{local_only_conflict(), "preserve-1"};
  auto resolution_with = [&](std::function<void(LocalConflictResolutionV1&)> edit) {
    LocalConflictResolutionV1 copy = resolution;
    edit(copy);
    return OperationPayload{copy};
  };
  UploadContentPayloadV1 upload_at_7 = plain_upload();
  UploadContentPayloadV1 bad_upload = plain_upload();
  bad_upload.snapshot_provenance.sequence = 0;
  CreatePlaceholderTask restore = plain_create(M::restore_existing_exact_link);
  CreatePlaceholderTask create_bound_plain = plain_create(M::bind_existing_resident);
  CreatePlaceholderTask create_if_missing_bound = bound_create();
  create_if_missing_bound.materialization_mode = M::create_if_missing;
  Guards reordered = create_guards(7);
  std::swap(reordered[0], reordered[2]);

  struct Case {
    const char* name;
    I intent;
    std::optional<std::uint64_t> revision;
    OperationPayload payload;
    Guards guards;
    bool accepted;
  };
  const Case cases[] = {
      {"upsert of none", I::upsert_metadata, none, metadata(TaskPayload{}), {}, true},
      {"remove of none", I::remove_metadata, r, metadata(TaskPayload{}), {}, true},
      {"resync with a guard", I::resync_subtree, none, metadata(TaskPayload{}), {precondition::ItemActive{}}, false},
      {"upsert of a remote apply", I::upsert_metadata, r, remote_apply(E::update_online_only), {}, false},
      {"local observation of none", I::reconcile_local_observation, none, metadata(TaskPayload{}), {}, true},
      {"local plan", I::reconcile_local_observation, none, OperationPayload{linked_plan()}, {}, true},
      {"invalid local plan", I::reconcile_local_observation, none, OperationPayload{bad_plan}, {}, false},
      {"restoration", I::reconcile_local_observation, none, OperationPayload{relocation()}, {}, true},
      {"incomplete restoration", I::reconcile_local_observation, none, OperationPayload{incomplete}, {}, false},
      {"cancellation", I::reconcile_local_observation, none, OperationPayload{cancellation()}, {}, true},
      {"invalid cancellation", I::reconcile_local_observation, none, OperationPayload{empty_cancellation}, {}, false},
      {"local observation of a conflict", I::reconcile_local_observation, r, OperationPayload{unique_conflict()}, {},
       false},
      {"create if missing", I::create_placeholder, r, metadata(TaskPayload{plain_create(M::create_if_missing)}),
       create_guards(7), true},
      {"create guards reordered", I::create_placeholder, r, metadata(TaskPayload{plain_create(M::create_if_missing)}),
       reordered, false},
      {"create guard of another revision", I::create_placeholder, r,
       metadata(TaskPayload{plain_create(M::create_if_missing)}), create_guards(8), false},
      {"create without revision", I::create_placeholder, none, metadata(TaskPayload{plain_create(M::create_if_missing)}),
       create_guards(7), false},
      {"create without guards", I::create_placeholder, r, metadata(TaskPayload{plain_create(M::create_if_missing)}), {},
       false},
      {"inspect only", I::create_placeholder, r, metadata(TaskPayload{plain_create(M::inspect_only)}), inspect_guards(7),
       true},
      {"inspect only with create guards", I::create_placeholder, r, metadata(TaskPayload{plain_create(M::inspect_only)}),
       create_guards(7), false},
      {"bind existing", I::create_placeholder, r, metadata(TaskPayload{bound_create()}), bind_guards(7), true},
      {"bind existing to a plain placement", I::create_placeholder, r, metadata(TaskPayload{create_bound_plain}),
       bind_guards(7), false},
      {"create if missing of a binding", I::create_placeholder, r, metadata(TaskPayload{create_if_missing_bound}),
       create_guards(7), false},
      {"restore exact link", I::create_placeholder, r, metadata(TaskPayload{restore}), create_guards(7), false},
      {"materialization of a create", I::create_placeholder, r,
       OperationPayload{PlaceholderMaterializationPayload{TaskPayload{plain_create(M::create_if_missing)}, {3}}},
       create_guards(7), true},
      {"materialization of none", I::create_placeholder, r,
       OperationPayload{PlaceholderMaterializationPayload{TaskPayload{}, {3}}}, create_guards(7), false},
      {"create from a remote apply", I::create_placeholder, r, remote_apply(E::update_online_only), create_guards(7),
       false},
      {"hydrate one range", I::hydrate_range, r, hydration({{0, 10}}), {}, true},
      {"hydrate two overlapping ranges", I::hydrate_range, r, hydration({{5, 20}, {0, 10}}), {}, true},
      {"hydrate three ranges", I::hydrate_range, r, hydration({{0, 1}, {2, 3}, {4, 5}}), {}, false},
      {"hydrate an empty range", I::hydrate_range, r, hydration({{4, 4}}), {}, false},
      {"hydrate no range", I::hydrate_range, r, hydration({}), {}, false},
      {"hydrate without revision", I::hydrate_range, none, hydration({{0, 10}}), {}, false},
      {"hydrate unknown total", I::hydrate_range, r, unknown_total, {}, true},
      {"hydrate a snapshot", I::hydrate_range, r, snapshot, {}, false},
      {"hydrate with a guard", I::hydrate_range, r, hydration({{0, 10}}), {precondition::ItemActive{}}, false},
      {"refresh resident", I::refresh_resident_content, r, remote_apply(E::refresh_resident), {}, true},
      {"refresh of an update", I::refresh_resident_content, r, remote_apply(E::update_online_only), {}, false},
      {"refresh snapshot", I::refresh_resident_content, r, snapshot, {}, true},
      {"refresh unknown total", I::refresh_resident_content, r, unknown_total, {}, true},
      {"refresh hydration", I::refresh_resident_content, r, hydration({{0, 10}}), {}, false},
      {"refresh without revision", I::refresh_resident_content, none, snapshot, {}, false},
      {"placement update", I::apply_remote_placement, r, remote_apply(E::update_online_only), {}, true},
      {"placement invalidate", I::apply_remote_placement, r, remote_apply(E::invalidate_online_only), {}, true},
      {"placement relocate", I::apply_remote_placement, r, remote_apply(E::relocate_same_link), {}, true},
      {"placement of a removal", I::apply_remote_placement, r, remote_apply(E::remove_same_link), {}, false},
      {"tombstone removal", I::apply_remote_tombstone, r, remote_apply(E::remove_same_link), {}, true},
      {"tombstone of a relocation", I::apply_remote_tombstone, r, remote_apply(E::relocate_same_link), {}, false},
      {"dehydrate", I::dehydrate_residency, r, remote_apply(E::dehydrate_residency), {}, true},
      {"dehydrate without revision", I::dehydrate_residency, none, remote_apply(E::dehydrate_residency), {}, false},
      {"preserve a conflict", I::preserve_conflict, r, OperationPayload{unique_conflict()}, {}, true},
      {"preserve an upload", I::preserve_conflict, r, OperationPayload{plain_upload()}, {}, false},
      {"resolve local only", I::resolve_local_conflict, r, OperationPayload{resolution}, {}, true},
      {"resolve unique content", I::resolve_local_conflict, r,
       resolution_with([](auto& x) { x.source = unique_conflict(); }), {}, false},
      {"resolve with an empty preservation id", I::resolve_local_conflict, r,
       resolution_with([](auto& x) { x.preservation_operation_id = ""; }), {}, false},
      {"resolve with a white-space preservation id", I::resolve_local_conflict, r,
       resolution_with([](auto& x) { x.preservation_operation_id = " "; }), {}, true},
      {"resolve with a 1025-byte preservation id", I::resolve_local_conflict, r,
       resolution_with([](auto& x) { x.preservation_operation_id = std::string(1025, 'p'); }), {}, false},
      {"resolve an invalid source", I::resolve_local_conflict, r,
       resolution_with([](auto& x) { x.source.frozen_local_sequence = 0; }), {}, false},
      {"upload at its revision", I::upload_content, r, OperationPayload{upload_at_7}, {}, true},
      {"upload at another revision", I::upload_content, 8, OperationPayload{upload_at_7}, {}, false},
      {"upload without revision", I::upload_content, none, OperationPayload{upload_at_7}, {}, false},
      {"invalid upload", I::upload_content, r, OperationPayload{bad_upload}, {}, false},
      {"upload snapshot", I::upload_content, r, snapshot, {}, true},
      {"upload hydration", I::upload_content, r, hydration({{0, 10}}), {}, false},
      {"folder create hand-off", I::create_remote_folder, none, OperationPayload{MutationEchoHandoffV1{1, "plan"}}, {},
       true},
      {"delete hand-off", I::delete_remote_item, r, OperationPayload{MutationEchoHandoffV1{1, "plan"}}, {}, true},
      {"hand-off version 2", I::rename_remote_item, none, OperationPayload{MutationEchoHandoffV1{2, "plan"}}, {}, false},
      {"hand-off of a blank source", I::move_remote_item, none, OperationPayload{MutationEchoHandoffV1{1, " "}}, {},
       false},
      {"hand-off on an upload", I::upload_content, r, OperationPayload{MutationEchoHandoffV1{1, "plan"}}, {}, false},
      {"reconcile mutation of a hand-off", I::reconcile_mutation, r, OperationPayload{MutationEchoHandoffV1{1, "plan"}},
       {}, false},
      {"reconcile mutation of none", I::reconcile_mutation, r, metadata(TaskPayload{}), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_intent_payload_guards(c.intent, c.revision, c.payload, c.guards);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) EXPECT_EQ(result.error(), Error::invalid_payload);
  }
}

TEST(OperationDefinition, conflict_payloads_bind_identities_revision_generation_and_dependencies) {
  auto preserve = [](const ConflictOperationPayload& c) {
    OperationDefinitionParts p = upsert();
    p.intent = OperationIntent::preserve_conflict;
    p.payload = OperationPayload{c};
    p.affected_identities = {c.original_item_id, c.local_object_id};
    p.expected_revision = c.pending_revision;
    p.generation = c.lifecycle_generation;
    return p;
  };
  ConflictOperationPayload second = unique_conflict();
  second.lifecycle_generation = 2;
  ConflictOperationPayload second_local = local_only_conflict();
  second_local.lifecycle_generation = 2;

  using Edit = std::function<void(OperationDefinitionParts&)>;
  struct Case {
    const char* name;
    ConflictOperationPayload payload;
    Edit edit;
    bool accepted;
  };
  const Case cases[] = {
      {"first generation", unique_conflict(), [](auto&) {}, true},
      {"first generation with a dependency", unique_conflict(), [](auto& p) { p.dependencies = {"prev"}; }, false},
      {"second generation after the first", second, [](auto& p) { p.dependencies = {"prev"}; }, true},
      {"second generation on its own", second, [](auto&) {}, false},
      {"second generation after two", second, [](auto& p) { p.dependencies = {"a", "b"}; }, false},
      {"local-only second generation on its own", second_local, [](auto&) {}, true},
      {"local-only second generation after the first", second_local, [](auto& p) { p.dependencies = {"prev"}; }, true},
      {"identities reversed", unique_conflict(), [](auto& p) { std::swap(p.affected_identities[0], p.affected_identities[1]); },
       false},
      {"a third identity", unique_conflict(), [](auto& p) { p.affected_identities.push_back("x"); }, false},
      {"another revision", unique_conflict(), [](auto& p) { p.expected_revision = 5; }, false},
      {"no revision", unique_conflict(), [](auto& p) { p.expected_revision.reset(); }, false},
      {"another generation", unique_conflict(), [](auto& p) { p.generation = 2; }, false},
      {"invalid payload", unique_conflict(), [](auto& p) { std::get<ConflictOperationPayload>(p.payload).base_revision = 4; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperationDefinitionParts p = preserve(c.payload);
    c.edit(p);
    EXPECT_EQ(refusal(std::move(p)), c.accepted ? std::nullopt : std::optional(Error::invalid_payload));
  }

  auto resolve = [](std::vector<std::string> dependencies) {
    const ConflictOperationPayload source = local_only_conflict();
    OperationDefinitionParts p = upsert();
    p.intent = OperationIntent::resolve_local_conflict;
    p.payload = OperationPayload{LocalConflictResolutionV1{source, "preserve-1"}};
    p.affected_identities = {source.original_item_id, source.local_object_id};
    p.expected_revision = source.pending_revision;
    p.generation = source.lifecycle_generation;
    p.dependencies = std::move(dependencies);
    return p;
  };
  EXPECT_EQ(refusal(resolve({"preserve-1"})), std::nullopt);
  EXPECT_EQ(refusal(resolve({})), Error::invalid_payload);
  EXPECT_EQ(refusal(resolve({"other"})), Error::invalid_payload);
  EXPECT_EQ(refusal(resolve({"preserve-1", "other"})), Error::invalid_payload);
  OperationDefinitionParts wrong_revision = resolve({"preserve-1"});
  wrong_revision.expected_revision = 1;
  EXPECT_EQ(refusal(wrong_revision), Error::invalid_payload);
}

TEST(OperationDefinition, byte_ranges_are_sorted_and_merged_when_they_touch) {
  struct Case {
    const char* name;
    std::vector<EncodedRange> in;
    std::vector<EncodedRange> out;
  };
  const Case cases[] = {
      {"one", {{3, 9}}, {{3, 9}}},
      {"apart and unsorted", {{20, 30}, {0, 10}}, {{0, 10}, {20, 30}}},
      {"touching", {{10, 20}, {0, 10}}, {{0, 20}}},
      {"overlapping", {{0, 15}, {10, 20}}, {{0, 20}}},
      {"contained", {{0, 30}, {5, 10}}, {{0, 30}}},
      {"same start", {{0, 30}, {0, 10}}, {{0, 30}}},
      {"to the top", {{UINT64_MAX - 1, UINT64_MAX}, {0, 1}}, {{0, 1}, {UINT64_MAX - 1, UINT64_MAX}}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = normalize_byte_ranges(c.in);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(*merged, c.out);
  }
  EXPECT_EQ(normalize_byte_ranges({{0, 10}, {5, 5}}).error(), Error::invalid_payload);
  EXPECT_EQ(normalize_byte_ranges({{9, 3}}).error(), Error::invalid_payload);
}

TEST(OperationDefinition, planned_tasks_become_background_metadata_operations) {
  PlanTaskRecord create;
  create.task_id = "placeholder:item-1";
  create.causes = {"candidate:item-1"};
  create.affected = {"item-1"};
  create.preconditions = {"placeholder creation requires a vacant target"};
  create.expected_revision = 7;
  create.intent = PlanTaskIntent::create_placeholder;
  create.idempotency_key = "placeholder:item-1";
  CreatePlaceholderTask task = plain_create(PlaceholderMaterializationMode::create_if_missing);
  task.parent_operation_id = "placeholder:parent";
  create.payload = TaskPayload{task};
  create.guards = create_guards(7);

  auto d = operation_definition_from_plan_item(create, 12);
  ASSERT_TRUE(d.has_value()) << word(d.error());
  EXPECT_EQ(d->operation_id(), "placeholder:item-1");
  EXPECT_EQ(d->source_event_ids(), create.causes);
  EXPECT_EQ(d->affected_identities(), create.affected);
  EXPECT_EQ(d->preconditions(), create.preconditions);
  EXPECT_EQ(d->guards(), create.guards);
  EXPECT_EQ(d->expected_revision(), 7u);
  EXPECT_EQ(d->intent(), OperationIntent::create_placeholder);
  EXPECT_EQ(d->executor_family(), ExecutorFamily::platform);
  EXPECT_EQ(d->idempotency_key(), "placeholder:item-1");
  EXPECT_EQ(d->payload(), metadata(create.payload));
  EXPECT_EQ(d->priority(), OperationLane::p4_background);
  EXPECT_EQ(d->generation(), 12u);  // the plan's, so "generation:12" plans match their tasks
  EXPECT_EQ(d->dependencies(), std::vector<std::string>{"placeholder:parent"});

  PlanTaskRecord relocation_task;
  relocation_task.task_id = "remote-apply:17:refresh:x";
  relocation_task.causes = {"remote-change:17"};
  relocation_task.affected = {"x"};
  relocation_task.expected_revision = 3;
  relocation_task.intent = PlanTaskIntent::refresh_resident_content;
  relocation_task.idempotency_key = relocation_task.task_id;
  relocation_task.payload =
      TaskPayload{RemoteApplyTask{RemoteApplyTaskEffect::refresh_resident, 5, 0, "remote-apply:17:placement:x"}};
  auto refresh = operation_definition_from_plan_item(relocation_task, 17);
  ASSERT_TRUE(refresh.has_value());
  EXPECT_EQ(refresh->dependencies(), std::vector<std::string>{"remote-apply:17:placement:x"});
  EXPECT_EQ(refresh->executor_family(), ExecutorFamily::transfer);

  // The short plan words map to the metadata intents.
  PlanTaskRecord local;
  local.task_id = "local:1";
  local.causes = {"scan:1"};
  local.intent = PlanTaskIntent::local;
  local.idempotency_key = "local:1";
  auto reconciled = operation_definition_from_plan_item(local, 1);
  ASSERT_TRUE(reconciled.has_value());
  EXPECT_EQ(reconciled->intent(), OperationIntent::reconcile_local_observation);
  EXPECT_TRUE(reconciled->dependencies().empty());

  // The builder's checks still apply: a task that depends on itself is refused.
  relocation_task.payload = TaskPayload{RemoteApplyTask{RemoteApplyTaskEffect::refresh_resident, 5, 0, relocation_task.task_id}};
  EXPECT_EQ(operation_definition_from_plan_item(relocation_task, 17).error(), Error::self_dependency);
}

TEST(OperationDefinition, text_builder_copies_the_texts_and_never_carries_guards) {
  const std::string id = "op-1";
  const std::string key = "key-1";
  auto d = build_operation_definition_from_text(id, key, {"event-1"}, {"item-1"}, std::nullopt, {},
                                                OperationIntent::upsert_metadata, metadata(TaskPayload{}), {},
                                                OperationLane::p2_safety, 0, ExecutorFamily::metadata);
  ASSERT_TRUE(d.has_value());
  OperationDefinitionParts same = upsert();
  same.priority = OperationLane::p2_safety;
  EXPECT_EQ(*d, *build_operation_definition(same));

  // A placeholder creation needs its guards, so it cannot be built this way.
  auto create = build_operation_definition_from_text(
      id, key, {"event-1"}, {"item-1"}, 7, {}, OperationIntent::create_placeholder,
      metadata(TaskPayload{plain_create(PlaceholderMaterializationMode::create_if_missing)}), {},
      OperationLane::p4_background, 0, std::nullopt);
  EXPECT_EQ(create.error(), Error::invalid_payload);
  EXPECT_EQ(build_operation_definition_from_text(id, key, {"event-1"}, {"item-1"}, std::nullopt, {},
                                                 OperationIntent::upsert_metadata, metadata(TaskPayload{}), {},
                                                 OperationLane::p4_background, 0, ExecutorFamily::mutation)
                .error(),
            Error::executor_family_mismatch);
}

TEST(OperationDefinition, bounded_identifiers_are_visible_and_short) {
  EXPECT_TRUE(new_bounded_identifier("a").has_value());
  EXPECT_EQ(new_bounded_identifier(std::string(1024, 'a'))->text(), std::string(1024, 'a'));
  EXPECT_EQ(new_bounded_identifier(std::string(1025, 'a')).error(), IdentifierRefusal::too_long);
  EXPECT_EQ(new_bounded_identifier("").error(), IdentifierRefusal::blank);
  EXPECT_EQ(new_bounded_identifier("\xE2\x80\xA8\x0B\xC2\x85").error(), IdentifierRefusal::blank);
  // U+2028, vertical tab and U+0085 are all white space; a byte that is not
  // UTF-8 is not.
  EXPECT_TRUE(is_blank("\xE2\x80\xA8\x0B\xC2\x85"));
  EXPECT_FALSE(is_blank("\xFF"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space is not white space
}

// A key is only made by its checked factory, and one kind never stands in for
// the other.
static_assert(!std::is_constructible_v<RootKey, std::string_view>);
static_assert(!std::is_constructible_v<RootKey, std::string>);
static_assert(!std::is_constructible_v<RootKey, const char*>);
static_assert(!std::is_convertible_v<RootKey, OperationId>);
static_assert(!std::is_convertible_v<OperationId, RootKey>);
static_assert(!std::is_convertible_v<RootKey, std::string_view>);
static_assert(!std::equality_comparable_with<RootKey, OperationId>);

TEST(CheckedText, keys_accept_exactly_the_bounded_identifiers) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<IdentifierRefusal> refusal;
  };
  const std::vector<Case> cases = {
      {"one character", "a", std::nullopt},
      {"1024 bytes", std::string(1024, 'a'), std::nullopt},
      {"inner white space", " a ", std::nullopt},
      {"byte that is not UTF-8", "\xFF", std::nullopt},
      {"1025 bytes", std::string(1025, 'a'), IdentifierRefusal::too_long},
      {"empty", "", IdentifierRefusal::blank},
      {"spaces", "   ", IdentifierRefusal::blank},
      {"Unicode white space", "\xE2\x80\xA8\x0B\xC2\x85", IdentifierRefusal::blank},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = RootKey::from(c.text);
    const auto operation = OperationId::from(c.text);
    EXPECT_EQ(root.has_value(), is_bounded_identifier(c.text)) << "same rule as the plain check";
    if (c.refusal) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error(), *c.refusal);
      ASSERT_FALSE(operation);
      EXPECT_EQ(operation.error(), *c.refusal);
    } else {
      ASSERT_TRUE(root);
      EXPECT_EQ(root->view(), c.text);
      ASSERT_TRUE(operation);
      EXPECT_EQ(operation->view(), c.text);
    }
  }
}

TEST(CheckedText, keys_compare_by_their_text) {
  EXPECT_EQ(*RootKey::from("root-a"), *RootKey::from("root-a"));
  EXPECT_NE(*RootKey::from("root-a"), *RootKey::from("root-b"));
  EXPECT_LT(*OperationId::from("op-1"), *OperationId::from("op-2"));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

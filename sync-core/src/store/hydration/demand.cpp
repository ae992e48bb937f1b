#include "store/hydration/demand.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "model/digest.h"
#include "model/item_state/hydration_digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_task.h"
#include "model/scheduler/interval_schedule.h"
#include "store/db/row_columns.h"
#include "store/item_runtime/content_rows.h"
#include "store/remote_tree/platform_link_state.h"
#include "store/roots/active_authority.h"
#include "store/roots/placeholder_link_reads.h"

namespace velmora::core {
namespace {

// The stated proof the planner leaves with the operation: the writer itself
// validated the demand against the item before planning it.
constexpr std::string_view writer_validated_demand = "writer_validated_hydration_demand";

// The link token is unique within a root, so at most one row answers.
constexpr std::string_view demanded_item_sql =
    "SELECT tree.item_id, tree.revision, tree.size, tree.content_hash, tree.kind, "
    "state.remote_lifecycle, state.placeholder_presence, state.content_presence, state.local_mutation_state, "
    "state.content_version, state.content_bound_revision, state.content_fingerprint, "
    "link.link_token, link.identity_generation "
    "FROM platform_item_links AS link "
    "JOIN sync_tree_items AS tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "WHERE link.root_key=?1 AND link.link_token=?2 AND link.identity_generation=?3 "
    "AND link.link_state='present' AND tree.tombstone=0";

constexpr std::string_view admission_facts_sql =
    "SELECT platform.registration_tag, tree.scope_id, tree.revision, tree.size, tree.content_hash, tree.tombstone, "
    "state.remote_lifecycle, state.placeholder_presence, state.local_mutation_state, state.content_version, "
    "link.link_token, link.identity_generation, link.link_state "
    "FROM sync_tree_items AS tree "
    "JOIN sync_root_platforms AS platform ON platform.root_key=tree.root_key "
    "JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2";

struct DemandedItem {
  std::string item_id;
  std::int64_t revision = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
  std::optional<RemoteItemKind> kind;  // none for a word that is neither "file" nor "folder"
  RemoteLifecycle remote_lifecycle = RemoteLifecycle::active;
  PlaceholderPresence placeholder_presence = PlaceholderPresence::missing;
  ContentPresence content_presence = ContentPresence::online_only;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
  std::optional<std::int64_t> content_version;
  std::optional<std::int64_t> content_bound_revision;
  std::optional<std::string> content_fingerprint;
  sql::Bytes link_token;
  std::int64_t identity_generation = 0;
};

sql::Result<DemandedItem> demanded_item_of(const sql::Row& row) {
  DemandedItem d;
  sql::RowColumns columns(row);
  columns(d.item_id)(d.revision)(d.size)(d.content_hash).known_word(d.kind, remote_item_kind_from_word);
  columns.word(d.remote_lifecycle, remote_lifecycle_from_word)
      .word(d.placeholder_presence, placeholder_presence_from_word)
      .word(d.content_presence, content_presence_from_word)
      .word(d.local_mutation_state, local_mutation_state_from_word);
  columns(d.content_version)(d.content_bound_revision)(d.content_fingerprint)(d.link_token)(d.identity_generation);
  return columns.finish(std::move(d));
}

struct AdmissionRow {
  sql::Bytes registration_tag;
  std::string scope_id;
  std::int64_t revision = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
  bool tombstone = false;
  RemoteLifecycle remote_lifecycle = RemoteLifecycle::active;
  PlaceholderPresence placeholder_presence = PlaceholderPresence::missing;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
  std::optional<std::int64_t> content_version;
  sql::Bytes link_token;
  std::int64_t identity_generation = 0;
  PlatformLinkState link_state = PlatformLinkState::planned;
};

sql::Result<AdmissionRow> admission_row_of(const sql::Row& row) {
  AdmissionRow a;
  sql::RowColumns columns(row);
  columns(a.registration_tag)(a.scope_id)(a.revision)(a.size)(a.content_hash)(a.tombstone);
  columns.word(a.remote_lifecycle, remote_lifecycle_from_word)
      .word(a.placeholder_presence, placeholder_presence_from_word)
      .word(a.local_mutation_state, local_mutation_state_from_word);
  columns(a.content_version)(a.link_token)(a.identity_generation).word(a.link_state, platform_link_state_from_word);
  return columns.finish(std::move(a));
}

IntervalList to_intervals(const std::vector<EncodedRange>& ranges) {
  IntervalList out;
  for (const EncodedRange& r : ranges) {
    if (auto i = ByteInterval::bounded(r.start, r.end_exclusive)) out.push_back(*i);
  }
  return out;
}

// The identity belongs to the root's registration.
std::expected<void, StoreError> check_registration(sql::Connection& conn, const RootKey& root_key,
                                                   const PlaceholderIdentity& identity) {
  auto platform = read_root_platform(conn, root_key.view());
  if (!platform) return std::unexpected(store_error_at(StoreOperation::load, platform.error()));
  if (!*platform) return std::unexpected(StoreError::invalid_input("root has no platform registration"));
  const sql::Bytes& tag = (*platform)->registration_tag;
  if (tag.size() != identity.root_tag.size() || !std::equal(tag.begin(), tag.end(), identity.root_tag.begin())) {
    return std::unexpected(StoreError::invalid_input("identity belongs to another registration"));
  }
  return {};
}

// The live item the identity links, when it is a clean file placeholder with
// a known size and content.
std::expected<DemandedItem, StoreError> read_demanded_item(sql::Connection& conn, const RootKey& root_key,
                                                           const PlaceholderIdentity& identity) {
  if (identity.identity_generation > sql::max_integer) {
    return std::unexpected(StoreError::invalid_input("identity generation out of range"));
  }
  auto item = conn.query_single_row(demanded_item_sql,
                                    {root_key.view(), identity.link_token.bytes(), identity.identity_generation},
                                    demanded_item_of);
  if (!item) {
    if (item.error().is_no_rows()) {
      return std::unexpected(StoreError::invalid_input("no live item is linked by the identity"));
    }
    return std::unexpected(store_error_at(StoreOperation::load, item.error()));
  }
  if (item->kind != RemoteItemKind::file || item->remote_lifecycle != RemoteLifecycle::active ||
      item->placeholder_presence != PlaceholderPresence::present ||
      (item->content_presence != ContentPresence::partially_resident &&
       item->content_presence != ContentPresence::online_only) ||
      item->local_mutation_state != LocalMutationState::clean || item->link_token.size() != LinkToken::size ||
      item->identity_generation != static_cast<std::int64_t>(identity.identity_generation)) {
    return std::unexpected(StoreError::invalid_input("item is not a clean file placeholder"));
  }
  if (item->revision < 0) return std::unexpected(StoreError::invalid_stored_data("negative tree revision"));
  if (!item->size || *item->size < 0 || !item->content_hash) {
    return std::unexpected(StoreError::invalid_input("item has no known size or content"));
  }
  return std::move(*item);
}

// The demand's ranges, cut at the end of the file and normalised: one or two.
std::expected<std::vector<EncodedRange>, StoreError> demanded_ranges(const HydrationDemand& demand,
                                                                     std::uint64_t size) {
  std::vector<EncodedRange> requested;
  requested.reserve(demand.ranges.size());
  for (const DemandedRange& r : demand.ranges) {
    const std::uint64_t end = std::min(r.end_exclusive.value_or(size), size);
    if (r.start >= end) return std::unexpected(StoreError::invalid_input("empty or inverted range"));
    requested.push_back(EncodedRange{r.start, end});
  }
  auto ranges = normalize_byte_ranges(std::move(requested));
  if (!ranges || ranges->empty() || ranges->size() > max_demand_ranges) {
    return std::unexpected(StoreError::invalid_input("a demand holds one or two ranges"));
  }
  return std::move(*ranges);
}

// The ranges still to fetch of a partially resident item: the demand less
// every committed resident range of the bound content.
std::expected<std::vector<EncodedRange>, StoreError> subtract_resident(sql::Connection& conn, const RootKey& root_key,
                                                                       const DemandedItem& item, std::uint64_t size,
                                                                       std::vector<EncodedRange> demanded) {
  if (!item.content_version || *item.content_version < 1 || item.content_bound_revision != item.revision ||
      item.content_fingerprint != item.content_hash) {
    return std::unexpected(StoreError::invalid_input("resident content is not the tree's content"));
  }
  // One row past the limit, so that too many rows are seen without reading all.
  auto rows = read_resident_ranges(conn, root_key, item.item_id,
                                   static_cast<std::int64_t>(max_considered_resident_ranges) + 1);
  if (!rows) return std::unexpected(store_error_at(StoreOperation::load, rows.error()));
  if (rows->size() > max_considered_resident_ranges) {
    return std::unexpected(StoreError::invalid_input("too many resident ranges"));
  }
  std::vector<EncodedRange> resident;
  for (const ResidentRangeRow& r : *rows) {
    if (r.content_revision < 0 || r.range_start < 0 || r.range_end_exclusive < 0) {
      return std::unexpected(StoreError::invalid_stored_data("negative resident range value"));
    }
    const auto start = static_cast<std::uint64_t>(r.range_start);
    const auto end = static_cast<std::uint64_t>(r.range_end_exclusive);
    if (r.content_revision != *item.content_bound_revision || !r.committed || start >= end || end > size) {
      return std::unexpected(StoreError::invalid_input("resident range does not belong to the bound content"));
    }
    resident.push_back(EncodedRange{start, end});
  }
  auto merged = normalize_byte_ranges(std::move(resident));
  if (!merged) return std::unexpected(StoreError::invalid_input("resident ranges do not normalise"));
  auto missing = missing_hydration_ranges(demanded, *merged);
  if (!missing) return std::unexpected(StoreError::invalid_input("one or two missing ranges must remain"));
  return std::move(*missing);
}

// "hydrate-<hex>": the instance id comes first so that ids never repeat
// across openings; the root key is raw (unframed) bytes and every number
// big-endian.
std::string demand_digest_hex(const StoreInstanceId& store_instance_id, const RootKey& root_key,
                              const HydrationDemand& demand, const std::vector<EncodedRange>& ranges) {
  Sha256Writer w;
  w.bytes(store_instance_id);
  w.text(root_key.view());
  w.u64_be(demand.request_key);
  w.bytes(demand.identity);
  for (const EncodedRange& r : ranges) w.u64_be(r.start).u64_be(r.end_exclusive);
  return digest_hex(w.finish());
}

std::expected<PlannedHydrationOperation, StoreError> hydration_definition(const std::string& hex,
                                                                          const PlaceholderIdentity& identity,
                                                                          const DemandedItem& item,
                                                                          std::vector<EncodedRange> ranges) {
  OperationDefinitionParts parts;
  parts.operation_id = "hydrate-" + hex;
  parts.idempotency_key = parts.operation_id;
  parts.intent = OperationIntent::hydrate_range;
  parts.priority = OperationLane::p1_interactive;
  parts.durability = OperationDurability::process_local_callback;
  parts.generation = identity.identity_generation;
  parts.source_event_ids = {"callback-" + hex};
  parts.affected_identities = {item.item_id};
  parts.expected_revision = static_cast<std::uint64_t>(item.revision);
  // The definition's remote-apply guards cannot hold a word, and a
  // hydrate_range operation carries none; the proof word is kept as its one
  // precondition instead.
  parts.preconditions = {std::string(writer_validated_demand)};
  parts.payload = OperationPayload{TransferProgressPayload{HydrationProgress{std::move(ranges)}}};
  auto definition = build_operation_definition(std::move(parts));
  if (!definition) {
    return std::unexpected(
        StoreError::invalid_input(std::string("definition refused: ") + std::string(word(definition.error()))));
  }
  return PlannedHydrationOperation{std::move(*definition)};
}

}  // namespace

std::optional<std::vector<EncodedRange>> missing_hydration_ranges(const std::vector<EncodedRange>& requested,
                                                                  const std::vector<EncodedRange>& resident) {
  IntervalList remaining = subtract_intervals(to_intervals(requested), to_intervals(resident));
  std::vector<EncodedRange> out;
  for (const ByteInterval& i : remaining) {
    // Both inputs are bounded, so the difference is too.
    out.push_back(EncodedRange{i.start(), i.end().value_or(i.start())});
  }
  if (out.empty() || out.size() > max_demand_ranges) return std::nullopt;
  return out;
}

std::expected<PlannedHydrationOperation, StoreError> plan_hydration_demand(StateStore& store,
                                                                           const StoreInstanceId& store_instance_id,
                                                                           const RootKey& root_key,
                                                                           const HydrationDemand& demand) {
  if (demand.identity_form != placeholder_identity_blob_form) {
    return std::unexpected(StoreError::invalid_input("identity form"));
  }
  auto identity = parse_placeholder_identity_blob(demand.identity);
  if (!identity) {
    return std::unexpected(
        StoreError::invalid_input(std::string("placeholder identity: ") + std::string(word(identity.error()))));
  }
  sql::Connection& conn = store.connection();
  if (auto registered = check_registration(conn, root_key, *identity); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  auto item = read_demanded_item(conn, root_key, *identity);
  if (!item) return std::unexpected(std::move(item.error()));
  const auto size = static_cast<std::uint64_t>(*item->size);

  auto ranges = demanded_ranges(demand, size);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  if (item->content_presence == ContentPresence::partially_resident) {
    ranges = subtract_resident(conn, root_key, *item, size, std::move(*ranges));
    if (!ranges) return std::unexpected(std::move(ranges.error()));
  }
  const std::string hex = demand_digest_hex(store_instance_id, root_key, demand, *ranges);
  return hydration_definition(hex, *identity, *item, std::move(*ranges));
}

namespace {

// The stored operation is a callback hydration of one item; its ranges,
// normalised.
std::expected<std::vector<EncodedRange>, StoreError> callback_hydration_ranges(const OperationDefinition& op) {
  const auto* progress = std::get_if<TransferProgressPayload>(&op.payload());
  const auto* hydration = progress != nullptr ? std::get_if<HydrationProgress>(progress) : nullptr;
  if (op.intent() != OperationIntent::hydrate_range || !op.expected_revision() || op.generation() == 0 ||
      op.durability() != OperationDurability::process_local_callback ||
      op.affected_identities().size() != 1 || hydration == nullptr) {
    return std::unexpected(StoreError::invalid_stored_data("stored operation is not a callback hydration"));
  }
  auto ranges = normalize_byte_ranges(hydration->requested_ranges);
  if (!ranges) return std::unexpected(StoreError::invalid_stored_data("stored hydration ranges do not normalise"));
  return std::move(*ranges);
}

// The item's facts, when it still fits the operation.
std::expected<AdmissionRow, StoreError> read_admission_facts(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationDefinition& op) {
  auto facts = conn.query_single_row(admission_facts_sql, {root_key.view(), op.affected_identities().front()},
                                     admission_row_of);
  if (!facts) {
    if (facts.error().is_no_rows()) return std::unexpected(StoreError::invalid_input("item facts missing"));
    return std::unexpected(store_error_at(StoreOperation::load, facts.error()));
  }
  if (facts->registration_tag.size() != 16 || facts->link_token.size() != LinkToken::size) {
    return std::unexpected(StoreError::invalid_stored_data("registration tag or link token of the wrong length"));
  }
  if (facts->revision <= 0 || static_cast<std::uint64_t>(facts->revision) != *op.expected_revision() ||
      facts->tombstone || facts->remote_lifecycle != RemoteLifecycle::active ||
      facts->placeholder_presence != PlaceholderPresence::present ||
      facts->local_mutation_state != LocalMutationState::clean || facts->link_state != PlatformLinkState::present ||
      !facts->content_hash || !is_bounded_identifier(*facts->content_hash) || !facts->size || *facts->size < 0 ||
      facts->identity_generation <= 0 || (facts->content_version && *facts->content_version < 0)) {
    return std::unexpected(StoreError::invalid_input("item no longer fits the operation"));
  }
  return std::move(*facts);
}

// The root's active authority generation; invalid input when it has none.
std::expected<std::uint64_t, StoreError> active_authority(sql::Connection& conn, const RootKey& root_key) {
  auto authority = read_active_authority_generation(conn, root_key.view());
  if (!authority) {
    if (authority.error().is_no_rows()) {
      return std::unexpected(StoreError::invalid_input("root has no authority state"));
    }
    return std::unexpected(store_error_at(StoreOperation::load, authority.error()));
  }
  if (!*authority || **authority <= 0) {
    return std::unexpected(StoreError::invalid_input("root has no active authority generation"));
  }
  return static_cast<std::uint64_t>(**authority);
}

HydrationAdmissionFacts admitted_facts(const AdmissionRow& facts, const std::string& item_id) {
  HydrationAdmissionFacts admitted;
  admitted.scope_id = facts.scope_id;
  admitted.item_id = item_id;
  std::copy(facts.registration_tag.begin(), facts.registration_tag.end(), admitted.registration_tag.begin());
  admitted.content_hash = *facts.content_hash;
  admitted.revision = static_cast<std::uint64_t>(facts.revision);
  admitted.size = static_cast<std::uint64_t>(*facts.size);
  // An item with nothing resident yet takes the tree revision as the version
  // of the content this download lays down: its resident ranges are stamped
  // with that revision, and a range's revision must be its item's content
  // version. Any version below 1 would also leave a partly read file that the
  // next demand refuses to plan against.
  admitted.content_version = facts.content_version ? static_cast<std::uint64_t>(*facts.content_version)
                                                   : admitted.revision;
  admitted.link_token = *LinkToken::from_bytes(facts.link_token);
  admitted.identity_generation = static_cast<std::uint64_t>(facts.identity_generation);
  return admitted;
}

}  // namespace

std::expected<HydrationRequest, StoreError> admit_hydration_demand(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id,
                                                                   const HydrationDispatchContext& context) {
  if (context.lease_generation == 0 || context.ranges.empty()) {
    return std::unexpected(StoreError::invalid_input("invalid root key or dispatch context"));
  }
  auto root = ensure_root_registered(store, root_key);
  if (!root) return std::unexpected(std::move(root.error()));

  auto task = read_operation_task(store, root_key, operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  const OperationDefinition& op = task->definition;
  auto ranges = callback_hydration_ranges(op);
  if (!ranges) return std::unexpected(std::move(ranges.error()));

  sql::Connection& conn = store.connection();
  auto facts = read_admission_facts(conn, root_key, op);
  if (!facts) return std::unexpected(std::move(facts.error()));
  auto authority = active_authority(conn, root_key);
  if (!authority) return std::unexpected(std::move(authority.error()));
  return build_fenced_hydration_request(op, *ranges, admitted_facts(*facts, op.affected_identities().front()),
                                        *authority, context);
}

}  // namespace velmora::core

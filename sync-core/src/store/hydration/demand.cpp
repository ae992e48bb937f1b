#include "store/hydration/demand.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "digest.h"
#include "item_state/hydration_digest.h"
#include "item_state/identity.h"
#include "operation/identifier.h"
#include "operation_store/journal_insert.h"
#include "operation_store/journal_lease.h"
#include "scheduler/interval_schedule.h"

namespace velmora::core {
namespace {


// The stated proof the planner leaves with the operation: the writer itself
// validated the demand against the item before planning it.
constexpr std::string_view writer_validated_demand = "writer_validated_hydration_demand";

constexpr std::string_view registration_tag_sql =
    "SELECT registration_tag FROM sync_root_platforms WHERE root_key=?1";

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

// One row past the limit, so that too many rows are seen without reading all.
constexpr std::string_view resident_ranges_sql =
    "SELECT content_revision, range_start, range_end_exclusive, committed FROM resident_ranges "
    "WHERE root_key=?1 AND item_id=?2 ORDER BY range_start, range_end_exclusive LIMIT 513";

constexpr std::string_view admission_facts_sql =
    "SELECT platform.registration_tag, tree.scope_id, tree.revision, tree.size, tree.content_hash, tree.tombstone, "
    "state.remote_lifecycle, state.placeholder_presence, state.local_mutation_state, state.content_version, "
    "link.link_token, link.identity_generation, link.link_state "
    "FROM sync_tree_items AS tree "
    "JOIN sync_root_platforms AS platform ON platform.root_key=tree.root_key "
    "JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2";

constexpr std::string_view active_authority_sql =
    "SELECT active_authority_generation FROM root_authority_state WHERE root_key=?1";

StoreError invalid(std::string detail) { return StoreError::invalid_input(std::move(detail)); }
StoreError stored(std::string detail) { return StoreError::invalid_stored_data(std::move(detail)); }
StoreError load_error(const sql::DatabaseError& e) { return store_error_at(StoreOperation::load, e); }

template <class T>
sql::Result<T> take(sql::Result<T> r, T& out) {
  if (r) out = std::move(*r);
  return r;
}

struct DemandedItem {
  std::string item_id;
  std::int64_t revision = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
  std::string kind;
  std::string remote_lifecycle;
  std::string placeholder_presence;
  std::string content_presence;
  std::string local_mutation_state;
  std::optional<std::int64_t> content_version;
  std::optional<std::int64_t> content_bound_revision;
  std::optional<std::string> content_fingerprint;
  sql::Bytes link_token;
  std::int64_t identity_generation = 0;
};

sql::Result<DemandedItem> read_demanded_item(const sql::Row& row) {
  DemandedItem d;
  sql::Result<void> ok{};
  auto check = [&](auto r) {
    if (!r && ok) ok = std::unexpected(r.error());
  };
  check(take(row.text(0), d.item_id));
  check(take(row.i64(1), d.revision));
  check(take(row.opt_i64(2), d.size));
  check(take(row.opt_text(3), d.content_hash));
  check(take(row.text(4), d.kind));
  check(take(row.text(5), d.remote_lifecycle));
  check(take(row.text(6), d.placeholder_presence));
  check(take(row.text(7), d.content_presence));
  check(take(row.text(8), d.local_mutation_state));
  check(take(row.opt_i64(9), d.content_version));
  check(take(row.opt_i64(10), d.content_bound_revision));
  check(take(row.opt_text(11), d.content_fingerprint));
  check(take(row.blob(12), d.link_token));
  check(take(row.i64(13), d.identity_generation));
  if (!ok) return std::unexpected(ok.error());
  return d;
}

struct ResidentRow {
  std::int64_t content_revision = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t committed = 0;
};

sql::Result<ResidentRow> read_resident_row(const sql::Row& row) {
  ResidentRow r;
  sql::Result<void> ok{};
  auto check = [&](auto v) {
    if (!v && ok) ok = std::unexpected(v.error());
  };
  check(take(row.i64(0), r.content_revision));
  check(take(row.i64(1), r.start));
  check(take(row.i64(2), r.end));
  check(take(row.i64(3), r.committed));
  if (!ok) return std::unexpected(ok.error());
  return r;
}

IntervalList to_intervals(const std::vector<EncodedRange>& ranges) {
  IntervalList out;
  for (const EncodedRange& r : ranges) {
    if (auto i = ByteInterval::bounded(r.start, r.end_exclusive)) out.push_back(*i);
  }
  return out;
}

// The ranges still to fetch of a partially resident item: the demand less
// every committed resident range of the bound content.
std::expected<std::vector<EncodedRange>, StoreError> subtract_resident(StateStore& store, std::string_view root_key,
                                                                       const DemandedItem& item, std::uint64_t size,
                                                                       std::vector<EncodedRange> demanded) {
  if (!item.content_version || *item.content_version < 1 || item.content_bound_revision != item.revision ||
      item.content_fingerprint != item.content_hash) {
    return std::unexpected(invalid("resident content is not the tree's content"));
  }
  auto rows = store.connection().query_rows(resident_ranges_sql, {root_key, item.item_id}, read_resident_row);
  if (!rows) return std::unexpected(load_error(rows.error()));
  if (rows->size() > max_considered_resident_ranges) return std::unexpected(invalid("too many resident ranges"));
  std::vector<EncodedRange> resident;
  for (const ResidentRow& r : *rows) {
    if (r.content_revision < 0 || r.start < 0 || r.end < 0 || r.committed < 0) {
      return std::unexpected(stored("negative resident range value"));
    }
    const auto start = static_cast<std::uint64_t>(r.start);
    const auto end = static_cast<std::uint64_t>(r.end);
    if (r.content_revision != *item.content_bound_revision || r.committed != 1 || start >= end || end > size) {
      return std::unexpected(invalid("resident range does not belong to the bound content"));
    }
    resident.push_back(EncodedRange{start, end});
  }
  auto merged = normalize_byte_ranges(std::move(resident));
  if (!merged) return std::unexpected(invalid("resident ranges do not normalise"));
  IntervalList remaining = subtract_intervals(to_intervals(demanded), to_intervals(*merged));
  std::vector<EncodedRange> out;
  for (const ByteInterval& i : remaining) {
    // Both inputs are bounded, so the difference is too.
    out.push_back(EncodedRange{i.start(), i.end().value_or(i.start())});
  }
  return out;
}

}  // namespace

std::expected<PlannedHydrationOperation, StoreError> plan_hydration_demand(StateStore& store,
                                                                           const StoreInstanceId& store_instance_id,
                                                                           std::string_view root_key,
                                                                           const HydrationDemand& demand) {
  if (!is_bounded_identifier(root_key)) return std::unexpected(invalid("invalid root key"));
  if (demand.identity_form != placeholder_identity_blob_form) return std::unexpected(invalid("identity form"));
  auto identity = parse_placeholder_identity_blob(demand.identity);
  if (!identity) {
    return std::unexpected(invalid(std::string("placeholder identity: ") + std::string(word(identity.error()))));
  }

  sql::Connection& conn = store.connection();
  auto tag = conn.query_single_row(registration_tag_sql, {root_key}, [](const sql::Row& row) { return row.blob(0); });
  if (!tag) {
    if (tag.error().is_no_rows()) return std::unexpected(invalid("root has no platform registration"));
    return std::unexpected(load_error(tag.error()));
  }
  if (tag->size() != identity->root_tag.size() || !std::equal(tag->begin(), tag->end(), identity->root_tag.begin())) {
    return std::unexpected(invalid("identity belongs to another registration"));
  }
  if (identity->identity_generation > sql::max_integer) return std::unexpected(invalid("identity generation out of range"));

  auto item = conn.query_single_row(demanded_item_sql,
                                    {root_key, identity->link_token.bytes(), identity->identity_generation},
                                    read_demanded_item);
  if (!item) {
    if (item.error().is_no_rows()) return std::unexpected(invalid("no live item is linked by the identity"));
    return std::unexpected(load_error(item.error()));
  }
  if (item->kind != "file" || item->remote_lifecycle != "active" || item->placeholder_presence != "present" ||
      (item->content_presence != "partially_resident" && item->content_presence != "online_only") ||
      item->local_mutation_state != "clean" || item->link_token.size() != LinkToken::size ||
      item->identity_generation != static_cast<std::int64_t>(identity->identity_generation)) {
    return std::unexpected(invalid("item is not a clean file placeholder"));
  }
  if (item->revision < 0) return std::unexpected(stored("negative tree revision"));
  if (!item->size || *item->size < 0 || !item->content_hash) {
    return std::unexpected(invalid("item has no known size or content"));
  }
  const auto size = static_cast<std::uint64_t>(*item->size);

  std::vector<EncodedRange> requested;
  requested.reserve(demand.ranges.size());
  for (const DemandedRange& r : demand.ranges) {
    const std::uint64_t end = std::min(r.end_exclusive.value_or(size), size);
    if (r.start >= end) return std::unexpected(invalid("empty or inverted range"));
    requested.push_back(EncodedRange{r.start, end});
  }
  auto ranges = normalize_byte_ranges(std::move(requested));
  if (!ranges || ranges->empty() || ranges->size() > max_demand_ranges) {
    return std::unexpected(invalid("a demand holds one or two ranges"));
  }
  std::vector<EncodedRange> final_ranges = std::move(*ranges);
  if (item->content_presence == "partially_resident") {
    auto remaining = subtract_resident(store, root_key, *item, size, std::move(final_ranges));
    if (!remaining) return std::unexpected(std::move(remaining.error()));
    if (remaining->empty() || remaining->size() > max_demand_ranges) {
      return std::unexpected(invalid("one or two missing ranges must remain"));
    }
    final_ranges = std::move(*remaining);
  }

  // The instance id comes first so that ids never repeat across openings;
  // the root key is raw (unframed) bytes and every number big-endian.
  Sha256Writer w;
  w.bytes(store_instance_id);
  w.text(root_key);
  w.u64_be(demand.request_key);
  w.bytes(demand.identity);
  for (const EncodedRange& r : final_ranges) w.u64_be(r.start).u64_be(r.end_exclusive);
  const std::string hex = digest_hex(w.finish());

  OperationDefinitionParts parts;
  parts.operation_id = "hydrate-" + hex;
  parts.idempotency_key = parts.operation_id;
  parts.intent = OperationIntent::hydrate_range;
  parts.priority = OperationLane::p1_interactive;
  parts.durability = OperationDurability::process_local_callback;
  parts.generation = identity->identity_generation;
  parts.source_event_ids = {"callback-" + hex};
  parts.affected_identities = {item->item_id};
  parts.expected_revision = static_cast<std::uint64_t>(item->revision);
  // The definition's remote-apply guards cannot hold a word, and a
  // hydrate_range operation carries none; the proof word is kept as its one
  // precondition instead.
  parts.preconditions = {std::string(writer_validated_demand)};
  parts.payload = OperationPayload{TransferProgressPayload{HydrationProgress{std::move(final_ranges)}}};
  auto definition = build_operation_definition(std::move(parts));
  if (!definition) {
    return std::unexpected(invalid(std::string("definition refused: ") + std::string(word(definition.error()))));
  }
  return PlannedHydrationOperation{std::move(*definition)};
}

namespace {

struct AdmissionRow {
  sql::Bytes registration_tag;
  std::string scope_id;
  std::int64_t revision = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
  std::int64_t tombstone = 0;
  std::string remote_lifecycle;
  std::string placeholder_presence;
  std::string local_mutation_state;
  std::optional<std::int64_t> content_version;
  sql::Bytes link_token;
  std::int64_t identity_generation = 0;
  std::string link_state;
};

sql::Result<AdmissionRow> read_admission_row(const sql::Row& row) {
  AdmissionRow a;
  sql::Result<void> ok{};
  auto check = [&](auto v) {
    if (!v && ok) ok = std::unexpected(v.error());
  };
  check(take(row.blob(0), a.registration_tag));
  check(take(row.text(1), a.scope_id));
  check(take(row.i64(2), a.revision));
  check(take(row.opt_i64(3), a.size));
  check(take(row.opt_text(4), a.content_hash));
  check(take(row.i64(5), a.tombstone));
  check(take(row.text(6), a.remote_lifecycle));
  check(take(row.text(7), a.placeholder_presence));
  check(take(row.text(8), a.local_mutation_state));
  check(take(row.opt_i64(9), a.content_version));
  check(take(row.blob(10), a.link_token));
  check(take(row.i64(11), a.identity_generation));
  check(take(row.text(12), a.link_state));
  if (!ok) return std::unexpected(ok.error());
  return a;
}

}  // namespace

std::expected<HydrationRequest, StoreError> admit_hydration_demand(StateStore& store, std::string_view root_key,
                                                                   std::string_view operation_id,
                                                                   const HydrationDispatchContext& context) {
  if (!is_bounded_identifier(root_key) || context.lease_generation == 0 || context.ranges.empty()) {
    return std::unexpected(invalid("invalid root key or dispatch context"));
  }
  auto root = resolve_registered_root_key(store, root_key);
  if (!root) return std::unexpected(std::move(root.error()));

  auto task = read_operation_task(store, root_key, operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  const OperationDefinition& op = task->definition;
  const auto* progress = std::get_if<TransferProgressPayload>(&op.payload());
  const auto* hydration = progress != nullptr ? std::get_if<HydrationProgress>(progress) : nullptr;
  if (op.intent() != OperationIntent::hydrate_range || !op.expected_revision() || op.generation() == 0 ||
      op.durability() != OperationDurability::process_local_callback ||
      op.affected_identities().size() != 1 || hydration == nullptr) {
    return std::unexpected(stored("stored operation is not a callback hydration"));
  }
  auto ranges = normalize_byte_ranges(hydration->requested_ranges);
  if (!ranges) return std::unexpected(stored("stored hydration ranges do not normalise"));
  const std::string& item_id = op.affected_identities().front();

  sql::Connection& conn = store.connection();
  auto facts = conn.query_single_row(admission_facts_sql, {root_key, item_id}, read_admission_row);
  if (!facts) {
    if (facts.error().is_no_rows()) return std::unexpected(invalid("item facts missing"));
    return std::unexpected(load_error(facts.error()));
  }
  if (facts->registration_tag.size() != 16 || facts->link_token.size() != LinkToken::size) {
    return std::unexpected(stored("registration tag or link token of the wrong length"));
  }
  if (facts->revision <= 0 || static_cast<std::uint64_t>(facts->revision) != *op.expected_revision() ||
      facts->tombstone != 0 || facts->remote_lifecycle != "active" || facts->placeholder_presence != "present" ||
      facts->local_mutation_state != "clean" || facts->link_state != "present" || !facts->content_hash ||
      !is_bounded_identifier(*facts->content_hash) || !facts->size || *facts->size < 0 ||
      facts->identity_generation <= 0 || (facts->content_version && *facts->content_version < 0)) {
    return std::unexpected(invalid("item no longer fits the operation"));
  }

  auto authority = conn.query_single_row(active_authority_sql, {root_key},
                                         [](const sql::Row& row) { return row.opt_i64(0); });
  if (!authority) {
    if (authority.error().is_no_rows()) return std::unexpected(invalid("root has no authority state"));
    return std::unexpected(load_error(authority.error()));
  }
  if (!*authority || **authority <= 0) return std::unexpected(invalid("root has no active authority generation"));

  HydrationAdmissionFacts admitted;
  admitted.scope_id = facts->scope_id;
  admitted.item_id = item_id;
  std::copy(facts->registration_tag.begin(), facts->registration_tag.end(), admitted.registration_tag.begin());
  admitted.content_hash = *facts->content_hash;
  admitted.revision = static_cast<std::uint64_t>(facts->revision);
  admitted.size = static_cast<std::uint64_t>(*facts->size);
  // An item with nothing resident yet takes the tree revision as the version
  // of the content this download lays down: its resident ranges are stamped
  // with that revision, and a range's revision must be its item's content
  // version. Any version below 1 would also leave a partly read file that the
  // next demand refuses to plan against.
  admitted.content_version = facts->content_version ? static_cast<std::uint64_t>(*facts->content_version)
                                                    : admitted.revision;
  admitted.link_token = *LinkToken::from_bytes(facts->link_token);
  admitted.identity_generation = static_cast<std::uint64_t>(facts->identity_generation);
  return build_fenced_hydration_request(op, *ranges, admitted, static_cast<std::uint64_t>(**authority), context);
}

}  // namespace velmora::core

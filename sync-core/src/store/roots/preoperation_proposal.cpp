#include "store/roots/preoperation_proposal.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "model/change/remote_item_state.h"
#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/item_state/placement.h"
#include "model/item_state/placement_text.h"
#include "model/item_state/temporary_file_name.h"
#include "model/operation/delete_refusal_detail.h"
#include "model/operation/diagnostic_probe.h"
#include "model/operation/echo_placement_text.h"
#include "store/observed_delete_store/sealed_ancestor_delete.h"
#include "store/operation_store/activity_store/rename_journal_chain.h"
#include "store/db/store_predicate.h"
#include "store/db/store_transaction.h"
#include "store/echo/observation_sequence_reservation.h"
#include "store/echo/same_content_claims.h"
#include "store/item_runtime/reservation_parent.h"
#include "store/local_objects/scope_root_anchor.h"
#include "store/operation_tasks/dispatch_lookups.h"
#include "store/operation_tasks/statement_wrappers.h"
#include "store/reservations/destination_occupancy.h"
#include "store/roots/listing_rows.h"
#include "store/roots/observation_order.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

namespace {

// The largest gap between a proposal's creation and its deadline that the
// schema admits; the platform waits no longer for an answer.
constexpr std::int64_t answer_window_ms = 2000;
constexpr std::size_t max_live_children = 256;

constexpr std::string_view authority_is_active_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state WHERE root_key=?1 AND active_authority_generation=?2)";
constexpr std::string_view windows_registration_tag_sql =
    "SELECT registration_tag FROM sync_root_platforms WHERE root_key=?1 AND platform='windows'";
constexpr std::string_view insert_journal_entry_sql =
    "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
    "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
    "observed_size,observed_modified_100ns,before_placement,after_placement,status,observed_unix_ms,durable_order,"
    "replay_facts_digest) VALUES (?1,?2,?3,?4,'cfapi',?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,'pending',?15,?16,?17)";
constexpr std::string_view insert_proposal_sql =
    "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
    "sequence,proposal_kind,source_placement,destination_placement,decision_state,completion_state,"
    "sealed_upload_operation_id,sealed_upload_attempt_number,created_unix_ms,deadline_unix_ms,"
    "office_handoff_operation_id,office_handoff_attempt_number)"
    " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?14,'pending',?10,?11,?12,?13,?15,?16)";
constexpr std::string_view last_rowid_sql = "SELECT last_insert_rowid()";

using Failure = ProposalFailure;
template <class T>
using Outcome = std::expected<T, Failure>;

Failure refused(std::uint8_t code) { return Failure::refused(code); }

std::string_view journal_kind(PreoperationKind kind) {
  switch (kind) {
    case PreoperationKind::rename: return "renamed";
    case PreoperationKind::move: return "moved";
    case PreoperationKind::deletion: return "deleted";
  }
  return "deleted";
}

RefusalRequestKind probe_kind(PreoperationKind kind) {
  switch (kind) {
    case PreoperationKind::rename: return RefusalRequestKind::rename;
    case PreoperationKind::move: return RefusalRequestKind::move;
    case PreoperationKind::deletion: return RefusalRequestKind::deletion;
  }
  return RefusalRequestKind::deletion;
}

// Steps 1-2 of the callback's own checks, before the database is touched.
Outcome<PlaceholderIdentity> check_request(const RootKey& root_key, std::int64_t authority_generation,
                                           const PreoperationProposalRequest& request) {
  if (authority_generation < 1 || root_key.view().empty() || root_key.view().size() > 1024)
    return std::unexpected(Failure::invalid());
  auto identity = parse_placeholder_identity_blob(request.placeholder_identity);
  if (!identity) return std::unexpected(Failure::invalid());
  // The link generation is bound as a signed integer.
  if (identity->identity_generation > sql::max_integer) return std::unexpected(Failure::invalid());
  if (request.observed_unix_ms < 0 ||
      request.observed_unix_ms > std::numeric_limits<std::int64_t>::max() - answer_window_ms)
    return std::unexpected(Failure::invalid());
  return *identity;
}

Outcome<void> check_root(StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
                         const PlaceholderIdentity& identity, const PreoperationProposalRequest& request) {
  auto active = ask_store_predicate(store, authority_is_active_sql, {root_key.view(), authority_generation});
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return std::unexpected(refused(1));
  auto tag = store.connection().query_single_row(windows_registration_tag_sql, {root_key.view()},
                                                 [](const sql::Row& row) { return row.opt_blob(0); });
  if (!tag && tag.error().kind != sql::DatabaseErrorKind::query_returned_no_rows)
    return std::unexpected(store_db_failure(StoreOperation::load, tag.error()));
  if (!tag || !*tag || (*tag)->size() != identity.root_tag.size() ||
      !std::equal((*tag)->begin(), (*tag)->end(), identity.root_tag.begin()))
    return std::unexpected(refused(2));
  auto seen = proposal_correlation_exists(store, root_key, request.callback_correlation_hash);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (*seen) return std::unexpected(refused(3));
  return {};
}

bool last_component_is_temporary(std::optional<std::string_view> path) {
  if (!path) return false;
  const auto cut = path->find_last_of("/\\");
  return is_temporary_file_name(cut == std::string_view::npos ? *path : path->substr(cut + 1));
}

// Steps 8-10: the one present object behind the placeholder's link.
Outcome<LinkedLocalObjectFacts> load_object(StateStore& store, const RootKey& root_key,
                                            const PlaceholderIdentity& identity,
                                            const PreoperationProposalRequest& request) {
  const auto generation = static_cast<std::int64_t>(identity.identity_generation);
  auto rows = store.connection().query_rows(listing_sql::linked_local_object_facts,
                                            {root_key.view(), identity.link_token.bytes(), generation},
                                            &read_linked_local_object_facts);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->size() != 1) {
    std::optional<std::string_view> target;
    if (request.target_path) target = *request.target_path;
    record_catalog_source_refusal(probe_kind(request.requested_kind), rows->size(), target, request.is_directory);
    return std::unexpected(refused(5));
  }
  LinkedLocalObjectFacts& object = rows->front();
  if (object.local_object_id.size() != 32 || object.platform_key.size() != 32 ||
      object.platform_identity_generation != generation || object.link_identity_generation != generation)
    return std::unexpected(refused(14));
  return std::move(object);
}

bool is_settled(const LinkedLocalObjectFacts& o) {
  return (o.dirty_state == "clean" || o.dirty_state == "dirty") && o.applied_revision == o.tree_revision &&
         o.local_mutation_state == "clean" && o.pending_remote_action == "none" && o.conflict_state == "none";
}

// Step 11: a sealed folder delete above the object owns it now.
Outcome<void> check_not_sealed(StateStore& store, const RootKey& root_key, const LocalObjectId& id,
                               const LinkedLocalObjectFacts& object) {
  auto sealed = is_under_sealed_directory_delete(store, root_key, id, {});
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!*sealed) return {};
  const SealRelation relation = classify_seal_relation(store, root_key, id, object.linked_item_id);
  DeleteRefusalDetail detail;
  detail.rejection_reason = "source_owned";
  detail.delete_owner_kind = relation.label.empty() ? "unknown" : relation.label;
  detail.delete_reservation_state = "not_applicable";
  detail.delete_sequence_relation = "not_applicable";
  detail.delete_gap_bucket = "not_applicable";
  detail.callback_item_kind = object.kind == "folder" ? "directory" : "file";
  detail.owner_relation = unknown_owner_relation;
  detail.seal_status = relation.status;
  detail.seal_detail = relation.detail;
  record_delete_refusal_detail(detail);
  return std::unexpected(refused(6));
}

// Steps 12-17: the object as the callback expects it and as it was stored.
Outcome<void> check_object(StateStore& store, const RootKey& root_key, const LocalObjectId& id,
                           const LinkedLocalObjectFacts& object, const PreoperationProposalRequest& request,
                           SameContentClaimRegistry& held_objects) {
  if (auto r = check_not_sealed(store, root_key, id, object); !r) return r;
  if (request.expected_local_change_sequence &&
      (object.local_change_sequence < 0 || *request.expected_local_change_sequence != object.local_change_sequence))
    return std::unexpected(refused(15));
  if (request.expected_remote_revision &&
      (object.tree_revision < 0 || *request.expected_remote_revision != object.tree_revision))
    return std::unexpected(refused(15));
  const auto file_or_folder = [](const std::string& k) { return k == "file" || k == "folder"; };
  if (object.tree_revision == 0 && (!file_or_folder(object.kind) || !file_or_folder(object.tree_kind)))
    return std::unexpected(refused(15));
  if (request.requested_kind == PreoperationKind::deletion) {
    auto held = same_content_claim_within(store, root_key, id, held_objects);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held) return std::unexpected(refused(7));
  }
  if ((object.kind == "folder") != request.is_directory || object.kind != object.tree_kind)
    return std::unexpected(refused(16));
  if (request.requested_kind == PreoperationKind::deletion && !is_settled(object))
    return std::unexpected(refused(5));
  if (!validate_placement_json(object.current_placement)) return std::unexpected(refused(18));
  const bool consistent_usn = (!object.journal_id && !object.observed_usn) ||
                              (object.journal_id && object.journal_id->size() == 8 && object.observed_usn &&
                               *object.observed_usn >= 0);
  if (!consistent_usn) return std::unexpected(refused(19));
  return {};
}

// What the callback turns into.
struct Decision {
  PreoperationKind kind = PreoperationKind::deletion;
  std::optional<std::string> destination;
};

struct Destination {
  std::string placement;
  EchoPlacementTexts source;
  EchoPlacementTexts target;
  bool same_parent = false;
};

// Steps 19-20.
Outcome<Destination> resolve_destination(StateStore& store, const RootKey& root_key,
                                         const LinkedLocalObjectFacts& object,
                                         const PreoperationProposalRequest& request) {
  if (!request.target_path) return std::unexpected(Failure::invalid());
  auto placement = resolve_scope_root_anchor(store, root_key, object.linked_scope_id, *request.target_path);
  if (!placement) return std::unexpected(std::move(placement.error()));
  if (!*placement) return std::unexpected(Failure::destination_unresolved());
  auto target = read_echo_placement_texts(**placement);
  auto source = read_echo_placement_texts(object.current_placement);
  auto same_parent = placements_share_stable_parent(object.current_placement, **placement);
  if (!target || !source || !same_parent) return std::unexpected(Failure::invalid());
  if (!*same_parent && source->component != target->component) return std::unexpected(refused(20));
  return Destination{std::move(**placement), std::move(*source), std::move(*target), *same_parent};
}

// Step 22: only a settled, clean object may change its name or place.
Outcome<void> check_movable(const LinkedLocalObjectFacts& object, const Destination& d,
                            const PreoperationProposalRequest& request) {
  const bool file_rename = request.requested_kind == PreoperationKind::rename && object.kind == "file";
  if (!is_settled(object)) {
    NamespaceCatalogRefusal note;
    note.request_kind = probe_kind(request.requested_kind);
    note.same_parent = d.same_parent;
    note.file_rename = file_rename;
    note.source_pending_action =
        pending_remote_action_from_word(object.pending_remote_action).value_or(PendingRemoteAction::none);
    note.source_name = d.source.component;
    note.destination_name = d.target.component;
    note.expected_revision = static_cast<std::uint64_t>(object.applied_revision);
    note.current_revision = static_cast<std::uint64_t>(object.tree_revision);
    record_namespace_catalog_refusal(note);
    return std::unexpected(refused(5));
  }
  if (object.dirty_state != "clean") {
    record_dirty_route_refusal(probe_kind(request.requested_kind), d.same_parent,
                               last_component_is_temporary(request.target_path), file_rename);
    return std::unexpected(refused(17));
  }
  return {};
}

std::string_view last_key_component(std::string_view key) {
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// Steps 24-25: every occupant is looked for before any verdict, so the
// refusal names the strongest holder of the name.
Outcome<void> check_destination_free(StateStore& store, const RootKey& root_key, const LocalObjectId& id,
                                     const LinkedLocalObjectFacts& object, const Destination& d,
                                     const ReservationParent& parent) {
  auto object_holds = local_object_collides(
      store, root_key, id,
      PlacementParentName{object.linked_scope_id, d.target.parent_kind, d.target.parent_platform_key,
                          d.target.collision_key});
  if (!object_holds) return std::unexpected(std::move(object_holds.error()));
  auto reserved = reservation_collides(store, root_key, parent.scope_id, parent.parent_item_id,
                                       d.target.collision_key, object.linked_item_id);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  auto children = store.connection().query_rows(listing_sql::child_item_names,
                                                {root_key.view(), parent.scope_id, parent.parent_item_id},
                                                &read_child_item_name_row);
  if (!children) return std::unexpected(store_db_failure(StoreOperation::load, children.error()));
  if (children->size() > max_live_children) return std::unexpected(refused(26));
  // Children are compared by name within the parent: the last component of
  // the destination's key is the folded name.
  const std::string_view wanted = last_key_component(d.target.collision_key);
  bool child_holds = false;
  for (const ChildItemNameRow& child : *children) {
    if (child.item_id == object.linked_item_id) continue;
    auto name = placement_from_single_component(PlacementPlatform::windows, child.name);
    if (!name) return std::unexpected(Failure::invalid());
    child_holds = child_holds || name->collision_key == wanted;
  }
  if (*object_holds) return std::unexpected(refused(23));
  if (*reserved) return std::unexpected(refused(24));
  if (child_holds) return std::unexpected(refused(25));
  return {};
}

// Steps 19-25 for a rename or move.
Outcome<Decision> decide_relocation(StateStore& store, const RootKey& root_key, const LocalObjectId& id,
                                    const LinkedLocalObjectFacts& object, const PreoperationProposalRequest& request) {
  auto d = resolve_destination(store, root_key, object, request);
  if (!d) return std::unexpected(std::move(d.error()));
  // An editor's save renames the file to a temporary name in place first;
  // it is taken whatever the file's state, and the name is its own.
  const bool temporary_rename = request.requested_kind == PreoperationKind::rename && object.kind == "file" &&
                                d->same_parent && is_temporary_file_name(d->target.component);
  if (temporary_rename) return Decision{PreoperationKind::rename, std::move(d->placement)};
  if (auto r = check_movable(object, *d, request); !r) return std::unexpected(std::move(r.error()));

  std::optional<std::string_view> own_item;
  if (d->source.parent_kind == "root_anchor" && d->same_parent) own_item = object.linked_item_id;
  const auto mode =
      object.tree_revision > 0 ? ParentAdmission::unmaterialised_scope_root : ParentAdmission::sync_root_folder_only;
  auto parent = resolve_reservation_parent(store, root_key, d->placement, object.linked_scope_id, own_item, mode);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent || (*parent)->scope_id != object.linked_scope_id ||
      (*parent)->collision_key != d->target.collision_key)
    return std::unexpected(refused(21));
  if (object.kind == "folder" && (*parent)->parent_item_id == object.linked_item_id)
    return std::unexpected(refused(22));
  if (auto r = check_destination_free(store, root_key, id, object, *d, **parent); !r)
    return std::unexpected(std::move(r.error()));
  return Decision{d->same_parent ? PreoperationKind::rename : PreoperationKind::move, std::move(d->placement)};
}

// Step 26 for a rename handed to an office editor: after the editor's run of
// renames, or after the renames refused during earlier hand-offs.
Outcome<std::int64_t> choose_office_sequence(StateStore& store, const RootKey& root_key, const LocalObjectId& id,
                                             const LinkedLocalObjectFacts& object, const OfficeHandoff& office) {
  if (office.continuation) {
    auto next = load_rename_journal_chain(store, root_key, id, object.local_change_sequence, std::nullopt,
                                          office.continuation->origin_proposal_id,
                                          office.continuation->origin_sequence, std::nullopt);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return std::unexpected(refused(5));
    return **next;
  }
  auto rejected = load_rejected_rename_steps(store, root_key, id, object.local_change_sequence, std::nullopt);
  if (!rejected) return std::unexpected(std::move(rejected.error()));
  if (*rejected) return (*rejected)->end_sequence;
  if (object.local_change_sequence == std::numeric_limits<std::int64_t>::max()) return std::unexpected(Failure::invalid());
  return object.local_change_sequence + 1;
}

// Step 18 / 26: where the new entry goes in the object's journal.
Outcome<std::int64_t> choose_sequence(StateStore& store, const RootKey& root_key, const LocalObjectId& id,
                                      const LinkedLocalObjectFacts& object, PreoperationKind kind,
                                      const OfficeHandoff* office) {
  if (office) return choose_office_sequence(store, root_key, id, object, *office);
  if (kind == PreoperationKind::deletion) {
    auto sequence = reserve_observation_sequence(store, root_key, id, object.local_change_sequence);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    return *sequence;
  }
  auto later = later_observation_exists(store, root_key, id, object.local_change_sequence);
  if (!later) return std::unexpected(std::move(later.error()));
  if (*later) return std::unexpected(refused(5));
  if (object.local_change_sequence == std::numeric_limits<std::int64_t>::max()) return std::unexpected(refused(27));
  return object.local_change_sequence + 1;
}

struct Written {
  std::string proposal_id;
  std::int64_t rowid = 0;
};

// Steps 27-34.
Outcome<Written> write_rows(StateStore& store, const RootKey& root_key, const LinkedLocalObjectFacts& object,
                            const PreoperationProposalRequest& request, const Decision& decision,
                            std::int64_t sequence, const OfficeHandoff* office) {
  sql::Connection& conn = store.connection();
  auto order = next_local_observation_order(conn, root_key);
  if (!order) return std::unexpected(store_db_failure(StoreOperation::load, order.error()));
  std::optional<std::string_view> destination;
  if (decision.destination) destination = *decision.destination;
  const auto digest = preoperation_proposal_digest(ProposalDigestParts{
      root_key.view(), request.callback_correlation_hash, object.local_object_id, sequence, decision.kind,
      object.current_placement, destination});
  const std::string hex = hex_lower(digest);
  Written out{"preoperation-proposal-" + hex, 0};
  const std::string event_id = "preoperation-event-" + hex;

  std::optional<PendingUploadAttempt> sealed;
  if (decision.kind == PreoperationKind::deletion && object.dirty_state == "dirty") {
    auto upload = find_pending_conflict_copy_upload(conn, root_key, object.linked_item_id);
    if (upload) sealed = std::move(*upload);
    else if (upload.error().kind != sql::DatabaseErrorKind::query_returned_no_rows)
      return std::unexpected(store_db_failure(StoreOperation::load, upload.error()));
  }
  if (auto r = advance_next_local_observation_order(conn, root_key); !r)
    return std::unexpected(store_db_failure(StoreOperation::write, r.error()));
  auto journal = conn.execute(
      insert_journal_entry_sql,
      {root_key.view(), event_id, std::span<const std::uint8_t>(object.local_object_id), sequence,
       journal_kind(decision.kind), std::span<const std::uint8_t>(object.platform_key),
       object.platform_identity_generation, object.creation_evidence,
       object.journal_id, object.observed_usn, object.current_size, object.current_modified_100ns, object.current_placement, destination,
       request.observed_unix_ms, *order, std::span<const std::uint8_t>(digest)});
  if (!journal) return std::unexpected(store_db_failure(StoreOperation::write, journal.error()));
  std::optional<std::string_view> sealed_id;
  std::optional<std::int64_t> sealed_attempt;
  if (sealed) {
    sealed_id = sealed->operation_id;
    sealed_attempt = sealed->attempt_number;
  }
  // A hand-off waits for its decision; a continued run names no refresh of its own.
  std::optional<std::string_view> office_id;
  std::optional<std::int64_t> office_attempt;
  if (office && !office->continuation) {
    office_id = office->operation_id;
    office_attempt = office->attempt_number;
  }
  auto proposal = conn.execute(
      insert_proposal_sql,
      {root_key.view(), out.proposal_id, std::span<const std::uint8_t>(request.callback_correlation_hash), event_id,
       std::span<const std::uint8_t>(object.local_object_id), sequence, word(decision.kind),
       object.current_placement, destination, sealed_id, sealed_attempt, request.observed_unix_ms,
       request.observed_unix_ms + answer_window_ms, office ? "pending" : "accepted", office_id, office_attempt});
  if (!proposal) return std::unexpected(store_db_failure(StoreOperation::write, proposal.error()));
  auto rowid = conn.query_i64(last_rowid_sql);
  if (!rowid) return std::unexpected(store_db_failure(StoreOperation::load, rowid.error()));
  if (*rowid <= store.proposal_rowid_fence()) return std::unexpected(refused(28));
  out.rowid = *rowid;
  return out;
}

// Step 35.
Outcome<void> follow_up(StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
                        const LocalObjectId& id, const LinkedLocalObjectFacts& object,
                        const PreoperationProposalRequest& request, const Decision& decision,
                        const std::string& proposal_id, const OfficeHandoff* office) {
  if (office) {
    auto linked = link_office_handoff_proposal(store, root_key, proposal_id, *office);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (!*linked) return std::unexpected(Failure::invalid());
  }
  if (decision.kind == PreoperationKind::deletion && object.kind == "folder") {
    if (auto r = seal_directory_delete(store, root_key, FolderDeleteSealRequest{authority_generation, proposal_id, id});
        !r)
      return std::unexpected(std::move(r.error()));
  }
  if (request.replayed_member) {
    auto covered = check_replayed_cancelled_member(store, root_key, proposal_id, *request.replayed_member);
    if (!covered) return std::unexpected(std::move(covered.error()));
    if (!*covered) return std::unexpected(refused(8));
  }
  return {};
}

// Step 7: the running refresh an office editor's rename hands the file to.
Outcome<OfficeHandoff> find_office_handoff_facts(StateStore& store, const RootKey& root_key,
                                                 const PreoperationProposalRequest& request) {
  OfficeRenameNotification notification;
  notification.rename = request.requested_kind == PreoperationKind::rename;
  notification.directory = request.is_directory;
  notification.placeholder_identity = request.placeholder_identity;
  if (request.target_path) notification.target_path = *request.target_path;
  auto found = detect_office_handoff(store, root_key, notification);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(refused(5));
  return std::move(**found);
}

// `office` is filled in office mode and left empty otherwise.
Outcome<RecordedPreoperationProposal> record(StateStore& store, const RootKey& root_key,
                                             std::int64_t authority_generation, const PlaceholderIdentity& identity,
                                             const PreoperationProposalRequest& request,
                                             SameContentClaimRegistry& held_objects,
                                             std::optional<OfficeHandoff>* office) {
  if (auto r = check_root(store, root_key, authority_generation, identity, request); !r)
    return std::unexpected(std::move(r.error()));
  if (office) {
    auto facts = find_office_handoff_facts(store, root_key, request);
    if (!facts) return std::unexpected(std::move(facts.error()));
    office->emplace(std::move(*facts));
  }
  const OfficeHandoff* handoff = office ? &**office : nullptr;
  auto object = load_object(store, root_key, identity, request);
  if (!object) return std::unexpected(std::move(object.error()));
  const auto id = *LocalObjectId::from_bytes(object->local_object_id);
  if (auto r = check_object(store, root_key, id, *object, request, held_objects); !r)
    return std::unexpected(std::move(r.error()));

  Decision decision;
  if (request.requested_kind != PreoperationKind::deletion) {
    auto relocation = decide_relocation(store, root_key, id, *object, request);
    if (!relocation) return std::unexpected(std::move(relocation.error()));
    decision = std::move(*relocation);
  }
  auto sequence = choose_sequence(store, root_key, id, *object, decision.kind, handoff);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  auto written = write_rows(store, root_key, *object, request, decision, *sequence, handoff);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto r = follow_up(store, root_key, authority_generation, id, *object, request, decision, written->proposal_id,
                         handoff);
      !r)
    return std::unexpected(std::move(r.error()));
  return RecordedPreoperationProposal{std::move(written->proposal_id), request.placeholder_identity,
                                      request.callback_correlation_hash, identity.identity_generation, *sequence,
                                      object->kind == "folder", decision.kind};
}

}  // namespace

std::string_view word(PreoperationKind kind) noexcept {
  switch (kind) {
    case PreoperationKind::rename: return "rename";
    case PreoperationKind::move: return "move";
    case PreoperationKind::deletion: return "delete";
  }
  return "delete";
}

std::array<std::uint8_t, 32> preoperation_proposal_digest(const ProposalDigestParts& parts) {
  Sha256Writer w;
  w.tag("preoperation-v1").text(parts.root_key).bytes(parts.correlation_hash).bytes(parts.local_object_id);
  w.i64_be(parts.sequence).text(word(parts.kind)).text(parts.source_placement);
  if (parts.destination_placement) w.text(*parts.destination_placement);
  const auto d = w.finish();
  std::array<std::uint8_t, 32> out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

std::expected<RecordedPreoperationProposal, ProposalFailure> record_preoperation_proposal(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const PreoperationProposalRequest& request, SameContentClaimRegistry& held_objects) {
  clear_delete_refusal_detail();
  auto identity = check_request(root_key, authority_generation, request);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return in_immediate_transaction_reporting_rollback(
      store, [&] { return record(store, root_key, authority_generation, *identity, request, held_objects, nullptr); });
}

std::expected<RecordedOfficeProposal, ProposalFailure> record_office_preoperation_proposal(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const PreoperationProposalRequest& request, SameContentClaimRegistry& held_objects) {
  clear_delete_refusal_detail();
  auto identity = check_request(root_key, authority_generation, request);
  if (!identity) return std::unexpected(std::move(identity.error()));
  std::optional<OfficeHandoff> office;
  return in_immediate_transaction_reporting_rollback(store, [&]() -> Outcome<RecordedOfficeProposal> {
    auto recorded = record(store, root_key, authority_generation, *identity, request, held_objects, &office);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return RecordedOfficeProposal{std::move(*recorded), std::move(*office)};
  });
}

}  // namespace velmora::core

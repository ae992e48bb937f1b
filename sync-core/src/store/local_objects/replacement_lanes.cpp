#include "store/local_objects/replacement_lanes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/db/row_pages.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/roots/validation_rows.h"

namespace velmora::core {

namespace {

using Lane = ReplacementLaneValidationRow;

bool sized(const std::string& t) { return !t.empty() && t.size() <= 1024; }

constexpr sql::ConstText plan_member = "json_extract(plan.payload,'$.payload.LocalMutationPlanV1.";

// The new object's latest event is a scan of this very object: a content
// edit, or a creation settled by the content-update plan of the new object,
// with the object's identity, USN (or a present link that validated it) and
// place.
constexpr auto live_event_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS new JOIN local_observation_journal AS entry "
    "ON entry.root_key=new.root_key AND entry.event_id=new.last_event_id "
    "WHERE new.root_key=?1 AND new.local_object_id=?2 AND entry.local_object_id=new.local_object_id "
    "AND entry.source IN ('watcher_scan','initial_scan') AND entry.observed_platform_key=new.platform_key "
    "AND entry.observed_generation=new.platform_identity_generation "
    "AND entry.observed_creation_evidence=new.creation_evidence AND entry.after_placement=new.current_placement "
    "AND (entry.observed_usn=new.observed_usn OR (entry.status='settled' "
    "AND entry.observed_usn BETWEEN 1 AND new.observed_usn AND EXISTS(SELECT 1 FROM platform_item_links AS link "
    "WHERE link.root_key=new.root_key AND link.item_id=new.linked_item_id AND link.scope_id=new.linked_scope_id "
    "AND link.link_state='present' AND link.platform_local_identity=entry.observed_platform_key "
    "AND link.identity_generation=entry.observed_generation AND link.last_validated_usn=new.observed_usn))) "
    "AND (entry.kind='content_modified' OR (entry.kind='created' AND entry.status='settled' "
    "AND EXISTS(SELECT 1 FROM operation_tasks AS plan WHERE plan.root_key=entry.root_key "
    "AND plan.operation_id=entry.planned_operation_id AND plan.intent='reconcile_local_observation' "
    "AND json_valid(plan.payload) AND json_type(plan.payload,'$.payload.LocalMutationPlanV1')='object' "
    "AND " + plan_member + "draft_intent')='update_content' AND " + plan_member + "object_kind')='file' "
    "AND " + plan_member + "lane.kind')='linked' AND " + plan_member + "lane.stable_item_id')=new.linked_item_id "
    "AND json_type(plan.payload,'$.payload.LocalMutationPlanV1.local_object_id')='array' "
    "AND json_array_length(plan.payload,'$.payload.LocalMutationPlanV1.local_object_id')=32 "
    "AND NOT EXISTS(SELECT 1 FROM json_each(plan.payload,'$.payload.LocalMutationPlanV1.local_object_id') AS b "
    "WHERE b.type<>'integer' OR b.value<0 OR b.value>255 "
    "OR printf('%02X',b.value)<>hex(substr(new.local_object_id,b.key+1,1))) "
    "AND " + plan_member + "first_sequence')<=new.local_change_sequence "
    "AND " + plan_member + "terminal_sequence')=new.local_change_sequence "
    "AND " + plan_member + "identity_generation')=new.platform_identity_generation))))";

// The new file adopted the old one's journal: its first edit after the old
// sequence is a content scan carrying the old journal id, a USN past the old
// object's and the old place.
constexpr std::string_view adoption_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS old JOIN local_objects AS new "
    "ON new.root_key=old.root_key AND new.local_object_id=?3 "
    "JOIN local_observation_journal AS entry ON entry.root_key=new.root_key "
    "AND entry.local_object_id=new.local_object_id AND entry.sequence=old.local_change_sequence+1 "
    "WHERE old.root_key=?1 AND old.local_object_id=?2 AND old.kind='file' AND new.kind='file' "
    "AND old.platform_key<>new.platform_key AND new.journal_id=old.journal_id "
    "AND entry.sequence<=new.local_change_sequence AND entry.source='watcher_scan' "
    "AND entry.kind='content_modified' AND entry.observed_platform_key=new.platform_key "
    "AND entry.observed_generation=new.platform_identity_generation "
    "AND entry.observed_creation_evidence=new.creation_evidence AND entry.observed_journal_id=old.journal_id "
    "AND old.observed_usn>0 AND entry.observed_usn>old.observed_usn AND entry.observed_usn<=new.observed_usn "
    "AND entry.after_placement=old.current_placement)";

// An editor's save seen by a scan: the new file's entries at the old
// sequence and the two after it are its creation, a metadata change at the
// same journal position, and a content edit (its latest) that is planned as
// an update of the linked item or was already echoed back from its upload.
constexpr auto save_triple_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS old JOIN local_objects AS new "
    "ON new.root_key=old.root_key AND new.local_object_id=?3 "
    "JOIN local_observation_journal AS c ON c.root_key=new.root_key AND c.local_object_id=new.local_object_id "
    "AND c.sequence=old.local_change_sequence "
    "JOIN local_observation_journal AS m ON m.root_key=new.root_key AND m.local_object_id=new.local_object_id "
    "AND m.sequence=old.local_change_sequence+1 "
    "JOIN local_observation_journal AS t ON t.root_key=new.root_key AND t.local_object_id=new.local_object_id "
    "AND t.sequence=old.local_change_sequence+2 AND t.event_id=new.last_event_id "
    "JOIN operation_tasks AS plan ON plan.root_key=t.root_key AND plan.operation_id=t.planned_operation_id "
    "WHERE old.root_key=?1 AND old.local_object_id=?2 AND new.local_change_sequence=old.local_change_sequence+2 "
    "AND c.source='watcher_scan' AND m.source='watcher_scan' AND t.source='watcher_scan' "
    "AND c.kind='created' AND c.status='settled' AND m.kind='metadata_modified' AND m.status='settled' "
    "AND t.kind='content_modified' "
    "AND c.observed_platform_key=new.platform_key AND m.observed_platform_key=new.platform_key "
    "AND t.observed_platform_key=new.platform_key AND c.observed_generation=new.platform_identity_generation "
    "AND m.observed_generation=new.platform_identity_generation "
    "AND t.observed_generation=new.platform_identity_generation "
    "AND c.observed_creation_evidence=new.creation_evidence AND m.observed_creation_evidence=new.creation_evidence "
    "AND t.observed_creation_evidence=new.creation_evidence "
    "AND m.observed_journal_id IS c.observed_journal_id AND m.observed_usn IS c.observed_usn "
    "AND m.observed_size=c.observed_size AND m.observed_modified_100ns=c.observed_modified_100ns "
    "AND m.after_placement IS c.after_placement AND t.observed_journal_id IS c.observed_journal_id "
    "AND t.observed_size=c.observed_size AND t.observed_modified_100ns=c.observed_modified_100ns "
    "AND t.after_placement=new.current_placement "
    "AND ((t.status='planned' AND t.observed_usn=new.observed_usn) OR (t.status='settled' "
    "AND t.observed_usn BETWEEN 1 AND new.observed_usn AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id "
    "WHERE echo.root_key=t.root_key AND echo.local_object_id=t.local_object_id AND echo.sequence=t.sequence "
    "AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=new.linked_item_id "
    "AND echo.response_state='responded' AND echo.echo_state='echoed' AND upload.intent='upload_content' "
    "AND json_valid(upload.source_event_ids) AND EXISTS(SELECT 1 FROM json_each(upload.source_event_ids) AS listed "
    "WHERE listed.value=t.event_id)) AND EXISTS(SELECT 1 FROM platform_item_links AS link "
    "WHERE link.root_key=new.root_key AND link.item_id=new.linked_item_id AND link.scope_id=new.linked_scope_id "
    "AND link.link_state='present' AND link.platform_local_identity=t.observed_platform_key "
    "AND link.identity_generation=t.observed_generation AND link.last_validated_usn=new.observed_usn))) "
    "AND plan.intent='reconcile_local_observation' AND json_valid(plan.payload) "
    "AND " + plan_member + "draft_intent')='update_content' AND " + plan_member + "lane.kind')='linked' "
    "AND " + plan_member + "lane.stable_item_id')=new.linked_item_id "
    "AND " + plan_member + "first_sequence')=t.sequence AND " + plan_member + "terminal_sequence')=t.sequence "
    "AND " + plan_member + "identity_generation')=new.platform_identity_generation)";

// A completed bind of this old and new file: the new file's settled content
// scan at the bind's sequence, its stable snapshot of the bound content, and
// the bound update echoed and reconciled at the bind's revision.
constexpr std::string_view completed_lane_bind_sql =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind"
    " JOIN local_objects AS old ON old.root_key=bind.root_key AND old.local_object_id=bind.old_local_object_id"
    " JOIN local_objects AS new ON new.root_key=bind.root_key AND new.local_object_id=bind.new_local_object_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=bind.root_key"
    " AND entry.local_object_id=bind.new_local_object_id AND entry.sequence=bind.local_sequence"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=bind.root_key"
    " AND snapshot.local_object_id=bind.new_local_object_id AND snapshot.sequence=bind.local_sequence"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=bind.root_key"
    " AND echo.operation_id=bind.file_update_operation_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id"
    " WHERE bind.root_key=?1 AND bind.old_local_object_id=?2 AND bind.new_local_object_id=?3"
    " AND bind.state='completed' AND bind.completed_usn>0"
    " AND bind.item_id=new.linked_item_id AND bind.scope_id=new.linked_scope_id"
    " AND bind.local_sequence>old.local_change_sequence AND bind.local_sequence<=new.local_change_sequence"
    " AND bind.new_platform_key=new.platform_key AND bind.new_identity_generation=new.platform_identity_generation"
    " AND bind.creation_evidence=new.creation_evidence AND new.journal_id IS bind.journal_id"
    " AND bind.expected_usn<=bind.completed_usn AND bind.expected_usn<=COALESCE(new.observed_usn,0)"
    " AND entry.source='watcher_scan' AND entry.kind='content_modified' AND entry.status='settled'"
    " AND entry.observed_platform_key=bind.new_platform_key AND entry.observed_generation=bind.new_identity_generation"
    " AND entry.observed_creation_evidence=bind.creation_evidence AND entry.observed_journal_id IS bind.journal_id"
    " AND entry.observed_usn=bind.expected_usn AND entry.observed_size=bind.logical_size"
    " AND entry.after_placement=new.current_placement"
    " AND snapshot.snapshot_state='stable' AND snapshot.platform_key=bind.new_platform_key"
    " AND snapshot.platform_identity_generation=bind.new_identity_generation"
    " AND snapshot.creation_evidence=bind.creation_evidence AND snapshot.journal_id IS bind.journal_id"
    " AND snapshot.observed_usn=bind.expected_usn AND snapshot.size=bind.logical_size"
    " AND snapshot.checksum=bind.fingerprint"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=bind.item_id"
    " AND echo.authority_generation=bind.authority_generation AND echo.response_state='responded'"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision=bind.echo_revision"
    " AND receipt.state='reconciled' AND receipt.content_version>0"
    " AND receipt.authoritative_echo_revision=bind.echo_revision"
    " AND upload.intent='upload_content' AND json_valid(upload.source_event_ids)"
    " AND EXISTS(SELECT 1 FROM json_each(upload.source_event_ids) AS listed WHERE listed.value=entry.event_id))";

constexpr std::string_view replacement_goes_on_sql =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_lanes WHERE root_key=?1 AND old_local_object_id=?2)";

class LaneCheck {
 public:
  explicit LaneCheck(sql::Connection& conn) : conn_(conn) {}

  // True when the lane holds; a failing proof statement is passed on.
  std::expected<bool, StoreError> valid(const Lane& lane) {
    const bool ids_readable =
        sized(lane.root_key) && lane.old_local_object_id.size() == 32 && lane.new_local_object_id.size() == 32;
    Proofs p;
    if (ids_readable) {
      auto computed = prove(lane);
      if (!computed) return std::unexpected(std::move(computed.error()));
      p = *computed;
    }
    // 1
    if (!sized(lane.root_key)) return false;
    // 2
    if (!(p.live_event || p.completed_bind || p.bind_from_old_place || p.unfinished_bind ||
          p.bind_toward_old_place || p.echo_destination || p.superseded_uploads || p.bind_targets)) {
      return false;
    }
    // 3
    if (!ids_readable || lane.old_local_object_id == lane.new_local_object_id || lane.old_lifecycle != "replaced") {
      return false;
    }
    // 4
    if (lane.new_lifecycle != "present" && lane.new_lifecycle != "replaced" && !p.bind_targets && !p.retired)
      return false;
    // 5
    if (lane.old_kind != lane.new_kind) return false;
    // 6
    if (lane.old_current_placement != lane.new_current_placement && !p.bind_from_old_place &&
        !p.bind_toward_old_place)
      return false;
    // 7
    if (lane.old_linked_item_id != lane.new_linked_item_id || lane.old_linked_scope_id != lane.new_linked_scope_id)
      return false;
    // 8
    if (lane.new_platform_key.size() != 32 || lane.new_platform_identity_generation < 1 ||
        lane.new_creation_evidence < 0 || !lane.new_observed_usn || *lane.new_observed_usn < 1 ||
        !sized(lane.new_last_event_id) || lane.old_local_change_sequence < 1) {
      return false;
    }
    // 9
    const std::int64_t old_sequence = lane.old_local_change_sequence;
    const std::int64_t new_sequence = lane.new_local_change_sequence;
    if (!(p.adoption || p.unfinished_bind || p.echo_destination || p.superseded_uploads || p.bind_targets) &&
        !(p.triple || p.completed_bind || p.bind_from_old_place || p.bind_toward_old_place ||
          new_sequence == old_sequence + 1)) {
      return false;
    }
    // 10
    if (lane.new_lifecycle == "replaced" && !p.bind_targets && !p.retired) {
      auto goes_on = ask(replacement_goes_on_sql, {lane.root_key, sql::blob(lane.new_local_object_id)});
      if (!goes_on) return std::unexpected(std::move(goes_on.error()));
      // A relocated successor of the kept bind would excuse the missing lane;
      // nothing here proves one yet.
      if (!*goes_on) return false;
    }
    return true;
  }

 private:
  struct Proofs {
    bool live_event = false;
    bool adoption = false;
    bool triple = false;
    bool completed_bind = false;
    bool bind_from_old_place = false;
    bool unfinished_bind = false;
    bool bind_toward_old_place = false;
    bool echo_destination = false;
    bool superseded_uploads = false;
    bool bind_targets = false;
    bool retired = false;
  };

  std::expected<Proofs, StoreError> prove(const Lane& lane) {
    Proofs p;
    const sql::Param old_id = sql::blob(lane.old_local_object_id);
    const sql::Param new_id = sql::blob(lane.new_local_object_id);
    if (!lane.terminal_scan_id) {
      auto live = ask(live_event_sql.view(), {lane.root_key, new_id});
      if (!live) return std::unexpected(std::move(live.error()));
      p.live_event = *live;
    } else {
      p.live_event = sized(*lane.terminal_scan_id);
    }
    const std::int64_t old_sequence = lane.old_local_change_sequence;
    const std::int64_t new_sequence = lane.new_local_change_sequence;
    if (p.live_event && !lane.terminal_scan_id && new_sequence > old_sequence + 1) {
      auto adopted = ask(adoption_sql, {lane.root_key, old_id, new_id});
      if (!adopted) return std::unexpected(std::move(adopted.error()));
      p.adoption = *adopted;
    }
    if (new_sequence == old_sequence + 2) {
      auto saved = ask(save_triple_sql.view(), {lane.root_key, old_id, new_id});
      if (!saved) return std::unexpected(std::move(saved.error()));
      p.triple = *saved;
    }
    auto bound = ask(completed_lane_bind_sql, {lane.root_key, old_id, new_id});
    if (!bound) return std::unexpected(std::move(bound.error()));
    p.completed_bind = *bound;
    // A scan-found save matched to its bound update, and the binds from or
    // toward the old place, echo-destination, superseded-upload, bind-target
    // and retirement proofs rest on reads that do not exist yet; until they
    // do they prove nothing, so a lane standing only on them is refused.
    return p;
  }

  std::expected<bool, StoreError> ask(std::string_view query, sql::Params params) {
    auto found = conn_.query_i64(query, params, sql::Caching::uncached);
    if (!found) return std::unexpected(store_error_at(StoreOperation::migration, found.error()));
    return *found != 0;
  }

  sql::Connection& conn_;
};

}  // namespace

std::expected<void, StoreError> validate_replacement_lanes(sql::Connection& conn) {
  LaneCheck check(conn);
  return every_validation_row(conn, validation_sql::replacement_lanes_page, &read_replacement_lane_validation_row,
                              [&check](const Lane& lane) { return check.valid(lane); });
}

}  // namespace velmora::core

#include "store/operation_tasks/conflict_family_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "store/operation_store/journal_insert.h"
#include "store/conflicts/conflict_family_operations.h"
#include "store/observations/kind_digest_id.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

core::sql::Bytes identity_of(const std::string& key) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(key.data());
  const auto identity = core::derive_logical_object_identity({std::span<const std::uint8_t>(b, key.size())});
  return core::sql::Bytes(identity.bytes().begin(), identity.bytes().end());
}

const std::string object_key = core::derive_kind_digest_id("local-object", {"root-a", "item-1", "conflict-1"});

// Generation 1 of the remote conflict conflict-1 on item-1 (base revision 4,
// pending revision 5, frozen local sequence 3), planned by the conflict
// planner and written by the journal: every attempt still at 0, pending.
class ConflictFamilyValidationTest : public FreshStoreTest {
 public:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');");
    core::RemoteConflictDraftParts parts;
    parts.root_key = "root-a";
    parts.original_item_id = "item-1";
    parts.conflict_id = "conflict-1";
    parts.local_object_key = object_key;
    parts.base_revision = 4;
    parts.base_content_version = 2;
    parts.base_fingerprint = "fp-base";
    parts.pending_revision = 5;
    parts.remote_source_position = 11;
    parts.frozen_local_sequence = 3;
    parts.lifecycle_generation = 1;
    parts.reservation_token = core::derive_kind_digest_id("reservation", {"root-a", "conflict-1"});
    auto draft = core::new_remote_conflict_draft(parts);
    ASSERT_TRUE(draft);
    auto defs = core::build_conflict_family_operations(*draft, true);
    ASSERT_TRUE(defs);
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto inserted = core::insert_operation_task(store(), as_root("root-a"), "plan-1", *defs);
    ASSERT_TRUE(inserted) << inserted.error().describe();
    ASSERT_TRUE(tx->commit());

    conflict_ = core::ConflictRecord{};
    conflict_.conflict_id = "conflict-1";
    conflict_.item_id = "item-1";
    conflict_.scope_id = "scope-1";
    conflict_.conflict_state = "preservation_pending";
    conflict_.source_events_json = "[\"remote-change:11\"]";
    conflict_.base_revision = 4;
    conflict_.base_content_version = 2;
    conflict_.base_fingerprint = "fp-base";
    conflict_.pending_revision = 5;
    generation_ = core::ConflictGenerationFacts{};
    generation_.generation = 1;
    generation_.frozen_local_sequence = 3;
    generation_.generation_state = "detected";
    generation_.planned_local_object_identity = identity_of(object_key);
    generation_.active_operation_revision = 1;
    generation_.preservation_operation_id = (*defs)[0].operation_id();
    generation_.apply_operation_id = (*defs)[1].operation_id();
    generation_.upload_operation_id = (*defs)[2].operation_id();
  }

  // Attempt 1 of one of the three operations.
  void attempt(const std::optional<std::string>& operation, const std::string& state,
               const std::string& category = "NULL", int number = 1) {
    exec("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,"
         "started_unix_ms,finished_unix_ms,failure_category) VALUES ('root-a','" + *operation + "'," +
         std::to_string(number) + ",'" + state + "',1,10,20," + category + ");");
  }

  std::expected<void, core::StoreError> validate(bool is_last = true) {
    return core::validate_conflict_generation_operations(store(), as_root("root-a"), conflict_, generation_, nullptr,
                                                         is_last);
  }

  core::ConflictRecord conflict_;
  core::ConflictGenerationFacts generation_;
};

void expect_refused(const std::expected<void, core::StoreError>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, core::StoreErrorCategory::database);
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::invalid_stored_data);
  EXPECT_FALSE(r.error().validation().has_value());
}

TEST_F(ConflictFamilyValidationTest, the_planned_family_is_accepted_and_each_departure_refused) {
  auto planned = validate();
  ASSERT_TRUE(planned) << planned.error().describe();

  using Change = std::function<void(ConflictFamilyValidationTest&)>;
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"an operation id missing", [](auto& t) { t.generation_.upload_operation_id.reset(); }},
      {"the later generations' derivation for generation 1",
       [](auto& t) {
         t.generation_.planned_local_object_identity = identity_of(
             core::derive_kind_digest_id("local-object-generation", {"root-a", "conflict-1", "1", "3"}));
       }},
      {"a planned identity of 36 bytes", [](auto& t) { t.generation_.planned_local_object_identity.pop_back(); }},
      {"a planned identity of 38 bytes", [](auto& t) { t.generation_.planned_local_object_identity.push_back(0); }},
      {"the conflict without its base fingerprint", [](auto& t) { t.conflict_.base_fingerprint.reset(); }},
      {"other source events", [](auto& t) { t.conflict_.source_events_json = "[\"remote-change:12\"]"; }},
      {"another operation revision", [](auto& t) { t.generation_.active_operation_revision = 2; }},
      {"another frozen sequence", [](auto& t) { t.generation_.frozen_local_sequence = 4; }},
      {"the preserve waits on an unrelated operation",
       [](auto& t) {
         t.exec("PRAGMA foreign_keys=OFF;INSERT INTO operation_dependencies VALUES ('root-a','" +
                *t.generation_.preservation_operation_id + "','unrelated');PRAGMA foreign_keys=ON;");
       }},
      {"a state the table does not know", [](auto& t) { t.generation_.generation_state = "unknown"; }},
      {"the preservation already running while detected",
       [](auto& t) { t.attempt(t.generation_.preservation_operation_id, "running"); }},
      {"a selected recovery placement", [](auto& t) {
         t.conflict_.conflict_state = "recovery_required";
         t.conflict_.selected_recovery_placement_json = "{}";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change(*this);
    expect_refused(validate());
  }
}

// The copy's name reserved under the recovery parent folder-r, as the
// conflict records it and its preservation carries it.
TEST_F(ConflictFamilyValidationTest, a_selected_recovery_placement_must_be_the_reserved_name_the_preservation_carries) {
  const std::string reservation =
      "{\"collision_key\":\"copy.txt\",\"parent_identity\":\"folder-r\",\"selected_name\":\"Copy.txt\","
      "\"timestamp\":\"2024-02-29 10:00:00\"}";
  const std::string reserve =
      "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','folder-r','copy.txt','recovery','conflict-1',"
      "NULL,'Copy.txt');";
  const auto carry = [&](const std::string& parent) {
    exec("DROP TRIGGER operation_tasks_immutable;"
         "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.Conflict.recovery_parent_identity','" +
         parent + "','$.payload.Conflict.recovery_collision_key','copy.txt',"
         "'$.payload.Conflict.recovery_selected_name','Copy.txt') WHERE operation_id='" +
         *generation_.preservation_operation_id + "';");
  };
  struct Case {
    const char* name;
    std::string json;
    bool reserved;
    std::string carried_parent;  // empty: the preservation carries no recovery names
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"reserved and carried", reservation, true, "folder-r", true},
      {"not reserved", reservation, false, "folder-r", false},
      {"the preservation names no recovery", reservation, true, "", false},
      {"the preservation names another parent", reservation, true, "folder-s", false},
      {"an impossible timestamp", std::string(reservation).replace(reservation.find("2024-02-29"), 10, "2023-02-29"),
       true, "folder-r", false},
      {"not in canonical form", std::string(reservation).replace(1, 0, " "), true, "folder-r", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    conflict_.conflict_state = "recovery_required";
    conflict_.selected_recovery_placement_json = c.json;
    if (c.reserved) exec(reserve);
    if (!c.carried_parent.empty()) carry(c.carried_parent);
    auto r = validate();
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error().describe();
    } else {
      expect_refused(r);
    }
  }
}

// A generation after another must wait for the earlier preservation.
TEST_F(ConflictFamilyValidationTest, a_previous_generation_without_the_dependency_on_it_is_refused) {
  core::ConflictGenerationFacts previous = generation_;
  previous.preservation_operation_id = "preserve-of-an-earlier-generation";
  expect_refused(core::validate_conflict_generation_operations(store(), as_root("root-a"), conflict_, generation_,
                                                               &previous, true));
  previous.preservation_operation_id.reset();
  expect_refused(core::validate_conflict_generation_operations(store(), as_root("root-a"), conflict_, generation_,
                                                               &previous, true));
}

// Events of a newer remote revision may stand in the conflict row while its
// family still carries the events it was planned from.
TEST_F(ConflictFamilyValidationTest, source_events_may_differ_once_the_conflict_waits_on_a_newer_revision) {
  conflict_.source_events_json = "[\"remote-change:12\"]";
  conflict_.pending_revision = 6;
  auto r = validate();
  EXPECT_TRUE(r) << r.error().describe();
}

TEST_F(ConflictFamilyValidationTest, an_apply_without_an_expected_revision_above_zero_is_refused) {
  exec("DROP TRIGGER operation_tasks_immutable;UPDATE operation_tasks SET expected_revision=0 WHERE operation_id='" +
       *generation_.apply_operation_id + "';");
  expect_refused(validate());
}

TEST_F(ConflictFamilyValidationTest, progress_follows_the_generation_state) {
  struct Case {
    const char* name;
    std::string state;
    std::vector<std::pair<int, std::string>> attempts;  // 0 preserve, 1 apply, 2 upload
    bool is_last;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"copy durable, apply runnable", "local_copy_durable", {{0, "succeeded"}, {1, "runnable"}}, true, true},
      {"copy durable, preservation still running", "local_copy_durable", {{0, "running"}}, true, false},
      {"applying, apply waiting to retry", "applying_remote_original", {{0, "succeeded"}, {1, "waiting_retry"}}, true,
       true},
      {"upload running in the last generation", "copy_upload_pending",
       {{0, "succeeded"}, {1, "succeeded"}, {2, "running"}}, true, true},
      {"upload running in a superseded generation", "copy_upload_pending",
       {{0, "succeeded"}, {1, "succeeded"}, {2, "running"}}, false, false},
      {"resolved with the upload cancelled", "resolved", {{0, "succeeded"}, {1, "succeeded"}, {2, "cancelled"}}, true,
       true},
      {"resolved with the upload pending", "resolved", {{0, "succeeded"}, {1, "succeeded"}}, true, false},
      {"blocked preserving the original", "blocked_preserving_original", {{0, "waiting_retry"}}, true, true},
  };
  const auto id_of = [this](int which) {
    return which == 0 ? generation_.preservation_operation_id
                      : which == 1 ? generation_.apply_operation_id : generation_.upload_operation_id;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    generation_.generation_state = c.state;
    for (const auto& [which, state] : c.attempts) attempt(id_of(which), state);
    auto r = validate(c.is_last);
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error().describe();
    } else {
      expect_refused(r);
    }
  }
}

// A superseded generation's apply may not leave any attempt that could
// still run, even behind a cancelled latest one.
TEST_F(ConflictFamilyValidationTest, a_superseded_apply_with_an_older_retry_still_open_is_refused) {
  generation_.generation_state = "resolved";
  attempt(generation_.preservation_operation_id, "succeeded");
  attempt(generation_.upload_operation_id, "cancelled");
  attempt(generation_.apply_operation_id, "cancelled");
  ASSERT_TRUE(validate(false));
  attempt(generation_.apply_operation_id, "waiting_retry", "NULL", 2);
  attempt(generation_.apply_operation_id, "cancelled", "NULL", 3);
  expect_refused(validate(false));
}

TEST_F(ConflictFamilyValidationTest, a_family_stopped_by_its_removed_scope_is_accepted_until_recovery_remains) {
  conflict_.conflict_state = "recovery_required";
  conflict_.blocking_reason = "scope_removed";
  for (const auto& id : {generation_.preservation_operation_id, generation_.apply_operation_id,
                         generation_.upload_operation_id})
    attempt(id, "cancelled", "'capability_disabled'");
  auto stopped = validate();
  ASSERT_TRUE(stopped) << stopped.error().describe();
  // One recovery record left behind is not a clean stop.
  exec("PRAGMA foreign_keys=OFF;INSERT INTO recovery_records(recovery_id,root_key,conflict_id,family_generation,"
       "operation_id,operation_revision,record_kind,destination_identity,new_local_object_identity,"
       "notification_state,link_validity,resolution_state) VALUES ('recovery-1','root-a','conflict-1',1,'op',1,"
       "'ordinary',zeroblob(32),zeroblob(32),'visible','valid','durable');PRAGMA foreign_keys=ON;");
  expect_refused(validate());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

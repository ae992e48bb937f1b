#include "store/operation_tasks/task_attempt_lookups.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/linked_item_rows.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Lookup = std::function<std::expected<bool, core::StoreError>(core::StateStore&)>;
using KeyedLookup = std::function<std::expected<std::optional<bool>, core::StoreError>(core::StateStore&)>;
using S = core::StateStore;
using core::OperationIntent;

struct Task {
  std::string id;
  std::string intent;
  std::string family;
  std::string payload;
  std::string priority = "p4_background";
  std::string affected = "[]";
  std::string expected_revision = "NULL";
};

std::string task_row(const Task& t) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + t.id + "','p',1,'" + t.intent + "','" + t.family + "','" +
         t.priority + "','[]','" + t.affected + "'," + t.expected_revision + ",'[]','" + t.payload + "','" + t.id +
         "',1);";
}

struct Attempt {
  std::string id;
  int number = 0;
  std::string state = "pending";
  std::string lease = "NULL";
  std::string started = "NULL";
  std::string finished = "NULL";
  int retries = 0;
  std::string category = "NULL";
  int checkpoint = 0;
};

std::string attempt(const Attempt& a) {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + a.id + "'," + std::to_string(a.number) + ",'" +
         a.state + "'," + a.lease + ",NULL," + a.started + "," + a.finished + "," + std::to_string(a.retries) + "," +
         a.category + "," + std::to_string(a.checkpoint) + ");";
}

const std::string transfer_checkpoint(const std::string& id) {
  return "INSERT INTO transfer_checkpoints VALUES ('root-a','" + id + "','range',0,0,10,10,8,'fp',1);";
}

// The file a.txt (item-1, object 0x0a) changed at sequence 4, and one task
// of each kind the lookups tell apart.
std::string base_rows() {
  std::string rows =
      root_authority_rows() + scope_folder_rows() + linked_folder_rows() +
      file_item_rows() +
      "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
      ",2,100,NULL,NULL,'file','present','dirty','item-1','scope-1','" + object_placement(true) +
      "',5,0,4,NULL,NULL,NULL,NULL,'ev-4',0,1);"
      "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
      "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-4'," +
      x(object_id_hex) + ",4,'watcher_scan','content_modified'," + x(file_key_hex) +
      ",2,100,5,0,NULL,'pending',0,1,zeroblob(32));";
  const std::string plan = "{\"payload\":{\"LocalMutationPlanV1\":{";
  const std::vector<Task> tasks = {
      {"resolve-1", "resolve_local_conflict", "platform", "{}"},
      {"up-linked", "upload_content", "transfer",
       "{\"payload\":{\"UploadContent\":{\"expected_item_id\":\"item-1\"}}}"},
      {"up-unlinked", "upload_content", "transfer",
       "{\"payload\":{\"UploadContent\":{\"unlinked_file_create\":true}}}"},
      {"up-follow", "upload_content", "transfer",
       "{\"payload\":{\"UploadContent\":{\"namespace_content_followup\":{\"echoed_revision\":9}}}}"},
      {"up-newer", "upload_content", "transfer",
       "{\"payload\":{\"UploadContent\":{\"newer_save_predecessor\":\"up-linked\"}}}"},
      {"up-big", "upload_content", "transfer",
       "{\"payload\":{\"UploadContent\":{\"upload_mode_policy\":\"above_500_mib\"}}}"},
      {"plan-f", "reconcile_local_observation", "metadata", plan + "\"content_followup\":true}}}"},
      {"mut-1", "rename_remote_item", "mutation",
       "{\"payload\":{\"MutationEchoHandoffV1\":{\"source_operation_id\":\"plan-f\"}}}"},
      {"del-plan", "reconcile_local_observation", "metadata",
       plan + "\"draft_intent\":\"delete\",\"object_kind\":\"folder\",\"lane\":{\"kind\":\"linked\","
              "\"stable_item_id\":\"folder-1\"},\"source_authority_generation\":1}}}"},
      {"upd-plan", "reconcile_local_observation", "metadata",
       plan + "\"draft_intent\":\"update_content\",\"object_kind\":\"file\",\"source_authority_generation\":1}}}"},
      {"hyd-1", "hydrate_range", "transfer",
       "{\"payload\":{\"TransferProgress\":{\"Hydration\":{\"requested_ranges\":[{\"start\":0,"
       "\"end_exclusive\":10}]}}},\"execution_binding\":\"process_local_callback\"}",
       "p1_interactive", "[\"item-1\"]", "8"},
      {"ref-1", "refresh_resident_content", "transfer",
       "{\"payload\":{\"Metadata\":{\"RemoteApply\":{\"effect\":\"RefreshResident\"}}}}", "p2_safety",
       "[\"item-1\"]", "8"},
  };
  for (const Task& t : tasks) rows += task_row(t);
  return rows;
}

// The pending file update echo of up-linked in the active generation.
const std::string update_echo =
    "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
    "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
    "expected_fingerprint,expected_size,response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,"
    "'up-linked'," + x(hex(32, 0xe1)) + "," + x(object_id_hex) + ",4,'file_update','file','item-1',8,'fp9',5,"
    "'pending','pending','pending',0);";

// A stable snapshot of the object at sequence 4 of `size` bytes, checksum AB..
std::string snapshot(std::int64_t size) {
  const std::string parts =
      size < 33554432 ? "NULL,NULL" : "8388608," + std::to_string((size + 8388607) / 8388608);
  return "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",4," + x(file_key_hex) +
         ",2," + std::to_string(size) + ",'md5'," + x(hex(16, 0xab)) + ",100,0,NULL,NULL,'stable'," + parts +
         ",0);";
}

class TaskAttemptLookups : public FreshStoreTest {
 protected:
  const core::RootKey root_ = as_root("root-a");
  static core::OperationId op(std::string_view id) { return as_operation(id); }

  // Each case on a fresh store holding the base rows and its own.
  template <class Case>
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SetUp();
      exec(base_rows() + c.rows);
      auto answer = c.lookup(store());
      ASSERT_TRUE(answer) << answer.error().describe();
      EXPECT_EQ(*answer, c.expected);
    }
  }
};

TEST_F(TaskAttemptLookups, keyed_questions_answer_none_without_their_row) {
  struct Case {
    const char* name;
    std::string rows;
    KeyedLookup lookup;
    std::optional<bool> expected;
  };
  const auto& r = root_;
  const std::string blocked =
      attempt({"up-linked", 1, "blocked", "3", "10", "NULL", 0, "'reconcile_mutation'", 0});
  const std::vector<Case> cases = {
      {"conflict resolution", "", [&](S& s) { return core::task_is_resolve_local_conflict(s, r, op("resolve-1")); },
       true},
      {"not a conflict resolution", "",
       [&](S& s) { return core::task_is_resolve_local_conflict(s, r, op("up-linked")); }, false},
      {"no task to ask", "", [&](S& s) { return core::task_is_resolve_local_conflict(s, r, op("none")); },
       std::nullopt},
      {"upload", "", [&](S& s) { return core::task_is_upload_content(s, r, op("up-linked")); }, true},
      {"not an upload", "", [&](S& s) { return core::task_is_upload_content(s, r, op("plan-f")); }, false},
      {"observation", "",
       [&](S& s) { return core::task_is_observation_or_conflict_resolution(s, r, op("plan-f")); }, true},
      {"conflict resolution among them", "",
       [&](S& s) { return core::task_is_observation_or_conflict_resolution(s, r, op("resolve-1")); }, true},
      {"upload among them", "",
       [&](S& s) { return core::task_is_observation_or_conflict_resolution(s, r, op("up-linked")); }, false},
      {"namespace mutation", "", [&](S& s) { return core::task_is_namespace_mutation(s, r, op("mut-1")); }, true},
      {"plan no namespace mutation", "", [&](S& s) { return core::task_is_namespace_mutation(s, r, op("plan-f")); },
       false},
      {"plan with content follow-up", "", [&](S& s) { return core::plan_has_content_followup(s, r, op("plan-f")); },
       true},
      {"plan without the member", "", [&](S& s) { return core::plan_has_content_followup(s, r, op("del-plan")); },
       false},
      {"blocked for reconcile under the lease", blocked,
       [&](S& s) { return core::attempt_blocked_for_reconcile_mutation_under_lease(s, r, op("up-linked"), 1, 3); },
       true},
      {"blocked for reconcile under another lease", blocked,
       [&](S& s) { return core::attempt_blocked_for_reconcile_mutation_under_lease(s, r, op("up-linked"), 1, 4); },
       false},
      {"no such attempt", blocked,
       [&](S& s) { return core::attempt_blocked_for_reconcile_mutation_under_lease(s, r, op("up-linked"), 2, 3); },
       std::nullopt},
  };
  run(cases);
}

TEST_F(TaskAttemptLookups, each_lookup_answers_its_exact_question) {
  struct Case {
    const char* name;
    std::string rows;
    Lookup lookup;
    bool expected;
  };
  const auto& r = root_;
  const std::string untouched = attempt({"up-linked"});
  const std::string superseded =
      attempt({"up-linked", 0, "cancelled", "NULL", "NULL", "NULL", 0, "'local_mutation_superseded'"});
  const auto retried = [](int retries) {
    return attempt({"up-linked", 1, "waiting_retry", "2", "10", "NULL", retries});
  };
  const std::string after_transfer =
      update_echo + attempt({"up-linked", 1, "blocked", "3", "10", "NULL", 0, "'reconcile_mutation'", 1});
  const std::string before_transfer =
      update_echo + attempt({"up-linked", 1, "blocked", "3", "10", "NULL", 0, "'reconcile_mutation'", 0});
  const core::LocalObjectId file_object = [] {
    core::LocalObjectId::Bytes b{};
    b.fill(0x0a);
    return core::LocalObjectId(b);
  }();
  const auto fits = [&](const char* id, std::int64_t size, std::string_view checksum) {
    return [&r, id, size, checksum, file_object](S& s) {
      return core::upload_fits_stable_snapshot(s, r, op(id), file_object, 4, size, checksum);
    };
  };
  const std::string upper = "ABABABABABABABABABABABABABABABAB";
  const std::string running_hydration = attempt({"hyd-1", 1, "running", "5", "10"});
  const core::CallbackHydrationFacts hydration{5, 8, 1, "item-1", 1, false};
  core::CallbackHydrationFacts other_lease = hydration;
  other_lease.lease_generation = 6;
  core::CallbackHydrationFacts with_progress = hydration;
  with_progress.check_progress = true;
  const std::string traffic_blocked =
      attempt({"ref-1", 0, "blocked", "NULL", "NULL", "NULL", 0, "'download_traffic_blocked'"});
  const std::vector<Case> cases = {
      {"unlinked create", "", [&](S& s) { return core::upload_is_unlinked_file_create(s, r, op("up-unlinked")); },
       true},
      {"linked upload", "", [&](S& s) { return core::upload_is_unlinked_file_create(s, r, op("up-linked")); }, false},
      {"follow-up upload", "",
       [&](S& s) { return core::upload_has_namespace_content_followup(s, r, op("up-follow")); }, true},
      {"upload without follow-up", "",
       [&](S& s) { return core::upload_has_namespace_content_followup(s, r, op("up-linked")); }, false},
      {"newer save", "", [&](S& s) { return core::upload_has_newer_save_predecessor(s, r, op("up-newer")); }, true},
      {"no newer save", "", [&](S& s) { return core::upload_has_newer_save_predecessor(s, r, op("up-linked")); },
       false},
      {"hand-off task", "",
       [&](S& s) {
         return core::echo_handoff_task_exists(s, r, op("mut-1"), OperationIntent::rename_remote_item, op("plan-f"));
       },
       true},
      {"hand-off task of another intent", "",
       [&](S& s) {
         return core::echo_handoff_task_exists(s, r, op("mut-1"), OperationIntent::move_remote_item, op("plan-f"));
       },
       false},
      {"hand-off of another source", "",
       [&](S& s) {
         return core::echo_handoff_task_exists(s, r, op("mut-1"), OperationIntent::rename_remote_item, op("del-plan"));
       },
       false},
      {"untouched first attempt", untouched,
       [&](S& s) { return core::only_untouched_first_attempt(s, r, op("up-linked")); }, true},
      {"untouched first attempt and a second", untouched + attempt({"up-linked", 1}),
       [&](S& s) { return core::only_untouched_first_attempt(s, r, op("up-linked")); }, false},
      {"untouched first attempt and a transfer checkpoint", untouched + transfer_checkpoint("up-linked"),
       [&](S& s) { return core::only_untouched_first_attempt(s, r, op("up-linked")); }, false},
      {"superseded before start", superseded,
       [&](S& s) { return core::superseded_before_start(s, r, op("up-linked")); }, true},
      {"superseded with an echo expectation", superseded + update_echo,
       [&](S& s) { return core::superseded_before_start(s, r, op("up-linked")); }, false},
      {"superseded after it ran",
       attempt({"up-linked", 0, "cancelled", "NULL", "10", "NULL", 0, "'local_mutation_superseded'"}),
       [&](S& s) { return core::superseded_before_start(s, r, op("up-linked")); }, false},
      {"untouched folder delete", attempt({"del-plan", 0, "runnable"}),
       [&](S& s) { return core::untouched_folder_delete_plan_exists(s, r, op("del-plan"), "folder-1", 1); }, true},
      {"folder delete of another item", attempt({"del-plan", 0, "runnable"}),
       [&](S& s) { return core::untouched_folder_delete_plan_exists(s, r, op("del-plan"), "folder-2", 1); }, false},
      {"untouched content update", attempt({"upd-plan"}),
       [&](S& s) { return core::untouched_content_update_plan_exists(s, r, op("upd-plan"), false); }, true},
      {"content update succeeded at zero, not accepted",
       attempt({"upd-plan", 0, "succeeded", "NULL", "NULL", "0"}),
       [&](S& s) { return core::untouched_content_update_plan_exists(s, r, op("upd-plan"), false); }, false},
      {"content update succeeded at zero, accepted", attempt({"upd-plan", 0, "succeeded", "NULL", "NULL", "0"}),
       [&](S& s) { return core::untouched_content_update_plan_exists(s, r, op("upd-plan"), true); }, true},
      {"latest attempt succeeded", attempt({"up-linked", 0, "succeeded"}),
       [&](S& s) { return core::latest_attempt_succeeded(s, r, op("up-linked")); }, true},
      {"an earlier attempt succeeded",
       attempt({"up-linked", 0, "succeeded"}) + attempt({"up-linked", 1, "waiting_retry"}),
       [&](S& s) { return core::latest_attempt_succeeded(s, r, op("up-linked")); }, false},
      {"succeeded under lease", attempt({"up-linked", 0, "succeeded"}) + attempt({"up-linked", 1, "succeeded", "2"}),
       [&](S& s) { return core::latest_attempt_succeeded_under_lease(s, r, op("up-linked")); }, true},
      {"succeeded without lease", attempt({"up-linked", 0, "succeeded"}),
       [&](S& s) { return core::latest_attempt_succeeded_under_lease(s, r, op("up-linked")); }, false},
      {"needs namespace changes",
       attempt({"up-linked", 1, "blocked", "2", "10", "NULL", 0, "'namespace_changes_required'"}),
       [&](S& s) { return core::latest_attempt_needs_namespace_changes(s, r, op("up-linked")); }, true},
      {"needed namespace changes earlier",
       attempt({"up-linked", 1, "blocked", "2", "10", "NULL", 0, "'namespace_changes_required'"}) +
           attempt({"up-linked", 2, "running", "3"}),
       [&](S& s) { return core::latest_attempt_needs_namespace_changes(s, r, op("up-linked")); }, false},
      {"blocked for reconcile", before_transfer,
       [&](S& s) { return core::latest_attempt_blocked_for_reconcile_mutation(s, r, op("up-linked")); }, true},
      {"failed before storage",
       attempt({"up-linked", 1, "waiting_retry", "2", "10", "NULL", 1, "'source_invalidated_before_storage'"}),
       [&](S& s) { return core::attempt_failed_before_storage(s, r, op("up-linked"), 1); }, true},
      {"failed in transport",
       attempt({"up-linked", 1, "waiting_retry", "2", "10", "NULL", 1, "'transient_transport'"}),
       [&](S& s) { return core::attempt_failed_before_storage(s, r, op("up-linked"), 1); }, false},
      {"retried once", retried(1), [&](S& s) { return core::upload_retry_without_progress(s, r, op("up-linked"), 1); },
       true},
      {"retried three times", retried(3),
       [&](S& s) { return core::upload_retry_without_progress(s, r, op("up-linked"), 1); }, true},
      {"never retried", retried(0),
       [&](S& s) { return core::upload_retry_without_progress(s, r, op("up-linked"), 1); }, false},
      {"retried four times", retried(4),
       [&](S& s) { return core::upload_retry_without_progress(s, r, op("up-linked"), 1); }, false},
      {"unlinked create retried", attempt({"up-unlinked", 1, "waiting_retry", "2", "10", "NULL", 1}),
       [&](S& s) { return core::upload_retry_without_progress(s, r, op("up-unlinked"), 1); }, false},
      {"blocked after transfer", after_transfer,
       [&](S& s) { return core::reconcile_blocked_upload_after_transfer(s, r, op("up-linked"), 1, 3); }, true},
      {"blocked after transfer under another lease", after_transfer,
       [&](S& s) { return core::reconcile_blocked_upload_after_transfer(s, r, op("up-linked"), 1, 4); }, false},
      {"blocked after transfer while another runs", after_transfer + attempt({"up-linked", 2, "running", "4"}),
       [&](S& s) { return core::reconcile_blocked_upload_after_transfer(s, r, op("up-linked"), 1, 3); }, false},
      {"blocked before transfer", before_transfer,
       [&](S& s) { return core::reconcile_blocked_upload_before_transfer(s, r, op("up-linked"), 1); }, true},
      {"blocked before transfer with a checkpoint", before_transfer + transfer_checkpoint("up-linked"),
       [&](S& s) { return core::reconcile_blocked_upload_before_transfer(s, r, op("up-linked"), 1); }, false},
      {"snapshot just under 32 MiB", snapshot(33554431), fits("up-linked", 33554431, upper), true},
      {"snapshot of 32 MiB", snapshot(33554432), fits("up-linked", 33554432, upper), false},
      {"snapshot of another checksum", snapshot(1000), fits("up-linked", 1000, "ab"), false},
      {"500 MiB under the large policy", snapshot(524288000), fits("up-big", 524288000, upper), true},
      {"past 500 MiB under the large policy", snapshot(524288001), fits("up-big", 524288001, upper), false},
      {"follow-up upload never fits", snapshot(1000), fits("up-follow", 1000, upper), false},
      {"running callback hydration", running_hydration,
       [&](S& s) { return core::running_callback_hydration_matches(s, r, op("hyd-1"), hydration); }, true},
      {"callback hydration under another lease", running_hydration,
       [&](S& s) { return core::running_callback_hydration_matches(s, r, op("hyd-1"), other_lease); }, false},
      {"callback hydration without progress yet", running_hydration,
       [&](S& s) { return core::running_callback_hydration_matches(s, r, op("hyd-1"), with_progress); }, true},
      {"callback hydration with its range transferred", running_hydration + transfer_checkpoint("hyd-1"),
       [&](S& s) { return core::running_callback_hydration_matches(s, r, op("hyd-1"), with_progress); }, true},
      {"callback hydration with a short range",
       running_hydration + replaced(transfer_checkpoint("hyd-1"), ",0,0,10,10,", ",0,0,9,9,"),
       [&](S& s) { return core::running_callback_hydration_matches(s, r, op("hyd-1"), with_progress); }, false},
      {"callback hydration with a range of another revision",
       running_hydration + replaced(transfer_checkpoint("hyd-1"), ",10,8,'fp',", ",10,7,'fp',"),
       [&](S& s) { return core::running_callback_hydration_matches(s, r, op("hyd-1"), with_progress); }, false},
      {"callback hydration with a range it never asked for",
       running_hydration + transfer_checkpoint("hyd-1") +
           replaced(transfer_checkpoint("hyd-1"), "'range',0,0,10,", "'range',1,10,20,"),
       [&](S& s) { return core::running_callback_hydration_matches(s, r, op("hyd-1"), with_progress); }, false},
      {"callback hydration with an uncommitted range",
       running_hydration + replaced(transfer_checkpoint("hyd-1"), ",'fp',1);", ",'fp',0);"),
       [&](S& s) { return core::running_callback_hydration_matches(s, r, op("hyd-1"), with_progress); }, false},
      {"callback hydration retried, progress asked", attempt({"hyd-1", 1, "running", "5", "10", "NULL", 1}),
       [&](S& s) { return core::running_callback_hydration_matches(s, r, op("hyd-1"), with_progress); }, false},
      {"callback hydration retried, progress not asked", attempt({"hyd-1", 1, "running", "5", "10", "NULL", 1}),
       [&](S& s) { return core::running_callback_hydration_matches(s, r, op("hyd-1"), hydration); }, true},
      {"refresh held up by traffic", traffic_blocked,
       [&](S& s) { return core::traffic_blocked_refresh_untouched(s, r, op("ref-1")); }, true},
      {"refresh tried since", traffic_blocked + attempt({"ref-1", 1, "running", "2"}),
       [&](S& s) { return core::traffic_blocked_refresh_untouched(s, r, op("ref-1")); }, false},
      {"resident task of a settled item", traffic_blocked,
       [&](S& s) { return core::resident_item_task_active(s, r, "item-1"); }, false},
      {"resident task anywhere on a settled root", traffic_blocked,
       [&](S& s) { return core::traffic_blocked_resident_task_exists(s, r); }, false},
      {"hydration outside any folder delete", running_hydration,
       [&](S& s) { return core::hydration_covered_by_sealed_folder_delete(s, r, op("hyd-1")); }, false},
      {"not a conflict copy upload", untouched,
       [&](S& s) { return core::task_is_pristine_local_copy_upload(s, r, op("up-linked")); }, false},
  };
  run(cases);
}

TEST_F(TaskAttemptLookups, missing_rows_and_null_answers_are_failures_where_no_answer_exists) {
  exec(base_rows() + attempt({"up-linked", 1, "blocked", "3", "10", "NULL", 0, "NULL"}));
  const auto& r = root_;
  const std::vector<std::pair<const char*, Lookup>> cases = {
      {"newer save of a missing task",
       [&](S& s) { return core::upload_has_newer_save_predecessor(s, r, op("none")); }},
      {"failure category of a missing attempt",
       [&](S& s) { return core::attempt_failed_before_storage(s, r, op("up-linked"), 7); }},
      {"failure category never recorded",
       [&](S& s) { return core::attempt_failed_before_storage(s, r, op("up-linked"), 1); }},
      {"copy upload of a missing task",
       [&](S& s) { return core::task_is_pristine_local_copy_upload(s, r, op("none")); }},
  };
  for (const auto& [name, lookup] : cases) {
    SCOPED_TRACE(name);
    auto answer = lookup(store());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().database.operation, core::StoreOperation::load);
  }
  // Blocked under the lease with no category: the question has no answer.
  auto unknown = core::attempt_blocked_for_reconcile_mutation_under_lease(store(), r, op("up-linked"), 1, 3);
  EXPECT_FALSE(unknown);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

#include "store/remote_tree/remote_item_apply_blocking.h"

#include <gtest/gtest.h>

#include <string>

#include "store/db/sql.h"
#include "support/checked_keys.h"
#include "support/removed_item_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
namespace fixture = test::removed_item;

// Local objects 1 and 2 of the item, both already replaced, so that echoes
// and bind obligations have their sources.
std::string objects() { return fixture::local_object_sql(1, "replaced") + fixture::local_object_sql(2, "replaced"); }

std::string bound_task(std::string_view op, std::string_view form, std::string_view state) {
  const std::string payload = form == "bound"
      ? "{\"payload\":{\"PlaceholderMaterialization\":{\"task\":{\"CreatePlaceholder\":{\"materialization_mode\":"
        "\"BindExistingResident\"}}}}}"
      : std::string(form);
  return "INSERT INTO operation_tasks(root_key, operation_id, plan_id, generation, intent, executor_family, priority, "
         "source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key, "
         "created_order) VALUES ('root-a', '" +
         std::string(op) + "', 'plan-1', 0, 'create_placeholder', 'platform', 'p4_background', '[]', '[\"item-1\"]', "
         "7, '[]', '" + payload + "', 'key-" + std::string(op) + "', 2);" +
         "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state) VALUES ('root-a', '" +
         std::string(op) + "', 0, '" + std::string(state) + "');";
}

class RemoteItemApplyBlocking : public fixture::StoreTest {
 protected:
  std::expected<bool, StoreError> blocked() {
    return remote_item_apply_is_blocked(store(), as_root(fixture::root), fixture::item);
  }
};

TEST_F(RemoteItemApplyBlocking, outstanding_local_work_holds_the_item_and_settled_work_does_not) {
  struct Case {
    const char* name;
    std::string setup;
    bool blocked;
  };
  const std::string ber = "BindExistingResident";
  const Case cases[] = {
      {"nothing of the item outstanding", "", false},
      {"echo pending", objects() + fixture::echo_sql("op-1", 1, "rename", "pending"), true},
      {"echo echoed without acknowledgement", objects() + fixture::echo_sql("op-1", 1, "rename", "echoed"), false},
      {"echo echoed, acknowledgement pending",
       objects() + fixture::echo_sql("op-1", 1, "rename", "echoed") + fixture::ack_sql("op-1", "pending"), true},
      {"echo echoed, acknowledgement blocked",
       objects() + fixture::echo_sql("op-1", 1, "rename", "echoed") + fixture::ack_sql("op-1", "blocked"), true},
      {"echo echoed and acknowledged",
       objects() + fixture::echo_sql("op-1", 1, "rename", "echoed") + fixture::ack_sql("op-1", "acknowledged"), false},
      {"bind obligation pending",
       objects() + fixture::echo_sql("op-1", 1, "file_update", "echoed") + fixture::bind_obligation_sql("op-1", "pending"),
       true},
      {"bind obligation blocked",
       objects() + fixture::echo_sql("op-1", 1, "file_update", "echoed") + fixture::bind_obligation_sql("op-1", "blocked"),
       true},
      {"bind obligation completed",
       objects() + fixture::echo_sql("op-1", 1, "file_update", "echoed") +
           fixture::bind_obligation_sql("op-1", "completed"),
       false},
      {"bind obligation superseded",
       objects() + fixture::echo_sql("op-1", 1, "file_update", "echoed") +
           fixture::bind_obligation_sql("op-1", "superseded"),
       false},
      {"resident bind running", fixture::platform_task_sql("bind-1", "create_placeholder", ber, {"running"}), true},
      {"resident bind retried after success",
       fixture::platform_task_sql("bind-1", "create_placeholder", ber, {"succeeded", "pending"}), true},
      {"resident bind succeeded after a failure",
       fixture::platform_task_sql("bind-1", "create_placeholder", ber, {"terminal_failed", "succeeded"}), false},
      {"resident bind in its bound form", bound_task("bind-1", "bound", "runnable"), true},
      {"plain placeholder creation running",
       fixture::platform_task_sql("create-1", "create_placeholder", "CreateIfMissing", {"running"}), false},
      {"resident bind of several items",
       fixture::platform_task_sql("bind-1", "create_placeholder", ber, {"running"}, "[\"item-1\",\"item-2\"]"), false},
      {"placeholder task whose payload is not JSON", bound_task("bind-1", "not json", "running"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    exec(c.setup);
    auto r = blocked();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.blocked);
  }
}

// Local object 1 (the child) was deleted inside the deleted folder object 5
// (the parent). The child's own delete op-1 still waits for its echo, but its
// only attempt was cancelled untouched because the folder delete covers it.
// `member_local` is the child facts text the folder's member row embeds;
// `attempts` replaces op-1's attempt rows; `extra` runs last.
std::string cancelled_child(std::string_view parent_phase, std::string_view member_local = "{\"object\":\"child\"}",
                            std::string_view attempts =
                                "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, "
                                "failure_category) VALUES ('root-a', 'op-1', 0, 'cancelled', "
                                "'directory_delete_cancelled');",
                            std::string_view extra = "") {
  const std::string child = test::blob(32, 0xa1);
  const std::string parent = test::blob(32, 0xa5);
  std::string out = fixture::local_object_sql(1, "missing") + fixture::local_object_sql(5, "missing", false) +
                    fixture::echo_sql("op-1", 1, "delete", "pending") + test::mutation_task_row("root-a", "parent-op") +
                    ";" + std::string(attempts) +
                    "INSERT INTO observed_local_deletes(root_key, local_object_id, event_id, sequence, "
                    "authority_generation, pass_id, facts_json, absence_digest, phase, parent_object_id, "
                    "source_operation_id, membership_digest) VALUES "
                    "('root-a', " + parent + ", 'e5', 1, 1, 'pass-1', '{\"object\":\"parent\"}', " +
                    test::blob(32, 0xc1) + ", 'candidate', NULL, NULL, NULL), "
                    "('root-a', " + child + ", 'e1', 1, 1, 'pass-1', '{\"object\":\"child\"}', " +
                    test::blob(32, 0xc2) + ", 'covered', " + parent + ", 'op-1', " + test::blob(32, 0xc3) + ");" +
                    "INSERT INTO observed_local_delete_members(root_key, parent_object_id, item_id, facts_json) "
                    "VALUES ('root-a', " + parent + ", 'item-1', json_object('item', 'item-1', 'local', '" +
                    std::string(member_local) + "'));" +
                    "UPDATE observed_local_deletes SET phase='planned', parent_object_id=" + parent +
                    ", source_operation_id='parent-op', membership_digest=" + test::blob(32, 0xc4) +
                    " WHERE local_object_id=" + parent + ";";
  if (parent_phase == "echoed") out += "UPDATE observed_local_deletes SET phase='echoed' WHERE local_object_id=" + parent + ";";
  return out + std::string(extra);
}

TEST_F(RemoteItemApplyBlocking, a_child_delete_cancelled_under_an_echoed_folder_delete_does_not_hold_the_item) {
  const std::string handoff =
      test::mutation_task_row("root-a", "mut-1") +
      ";INSERT INTO mutation_echo_handoffs(root_key, authority_generation, source_operation_id, "
      "mutation_operation_id, created_unix_ms) VALUES ('root-a', 1, 'op-1', 'mut-1', 0);";
  const std::string cancelled_mutation =
      "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, failure_category) "
      "VALUES ('root-a', 'mut-1', 0, 'cancelled', 'directory_delete_cancelled');";
  struct Case {
    const char* name;
    std::string setup;
    bool blocked;
  };
  const Case cases[] = {
      {"cancelled under an echoed folder delete", cancelled_child("echoed"), false},
      {"folder delete not echoed yet", cancelled_child("planned"), true},
      {"member embeds other child facts", cancelled_child("echoed", "{\"object\":\"other\"}"), true},
      {"cancelled attempt had started",
       cancelled_child("echoed", "{\"object\":\"child\"}",
                       "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, "
                       "failure_category, started_unix_ms) VALUES ('root-a', 'op-1', 0, 'cancelled', "
                       "'directory_delete_cancelled', 5);"),
       true},
      {"cancelled for another reason",
       cancelled_child("echoed", "{\"object\":\"child\"}",
                       "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, "
                       "failure_category) VALUES ('root-a', 'op-1', 0, 'cancelled', 'local_mutation_superseded');"),
       true},
      {"a second attempt",
       cancelled_child("echoed", "{\"object\":\"child\"}",
                       "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, "
                       "failure_category) VALUES ('root-a', 'op-1', 0, 'cancelled', 'directory_delete_cancelled'), "
                       "('root-a', 'op-1', 1, 'pending', NULL);"),
       true},
      {"the service answered the mutation",
       cancelled_child("echoed", "{\"object\":\"child\"}",
                       "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, "
                       "failure_category) VALUES ('root-a', 'op-1', 0, 'cancelled', 'directory_delete_cancelled');",
                       "INSERT INTO mutation_receipts(root_key, operation_id, client_mutation_id, "
                       "request_fingerprint, state) VALUES ('root-a', 'op-1', 'cm-1', 'rf', 'accepted');"),
       true},
      {"handed off to a mutation cancelled untouched", cancelled_child("echoed", "{\"object\":\"child\"}", "",
                                                                       handoff + cancelled_mutation),
       false},
      {"handed off to a mutation still running",
       cancelled_child("echoed", "{\"object\":\"child\"}", "",
                       handoff + "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state) "
                                 "VALUES ('root-a', 'mut-1', 0, 'running');"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    exec(c.setup);
    auto r = blocked();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.blocked);
  }
}

// Another item's work never holds this one.
TEST_F(RemoteItemApplyBlocking, work_of_another_item_does_not_hold_the_item) {
  exec(objects() + fixture::echo_sql("op-1", 1, "rename", "pending"));
  auto other = remote_item_apply_is_blocked(store(), as_root(fixture::root), "folder-1");
  ASSERT_TRUE(other) << other.error().describe();
  EXPECT_FALSE(*other);
  auto other_root = remote_item_apply_is_blocked(store(), as_root("root-b"), fixture::item);
  ASSERT_TRUE(other_root) << other_root.error().describe();
  EXPECT_FALSE(*other_root);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

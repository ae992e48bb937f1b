#include "store/operation_tasks/local_object_lookups.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/linked_item_rows.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Lookup = std::function<std::expected<bool, core::StoreError>(core::StateStore&)>;

core::LocalObjectId object_of(std::uint8_t byte) { return filled<core::LocalObjectId>(byte); }

// A local object row: id, key, generation, creation evidence, kind,
// lifecycle, dirty state, linked item (or NULL), placement, change sequence
// and last event.
std::string object_row(const std::string& id_hex, const std::string& key, int generation, int creation,
                       const std::string& kind, const std::string& lifecycle, const std::string& dirty,
                       const std::string& item, const std::string& placement, int sequence,
                       const std::string& last_event) {
  const std::string linked = item == "NULL" ? "NULL,NULL" : "'" + item + "','scope-1'";
  return "INSERT INTO local_objects VALUES ('root-a'," + x(id_hex) + "," + x(key) + "," +
         std::to_string(generation) + "," + std::to_string(creation) + ",NULL,NULL,'" + kind + "','" + lifecycle +
         "','" + dirty + "'," + linked + ",'" + placement + "',5,0," + std::to_string(sequence) +
         ",NULL,NULL,NULL,NULL,'" + last_event + "',0," + std::to_string(sequence + 10) + ");";
}

std::string journal_row(const std::string& event, const std::string& object_hex, const std::string& key, int sequence,
                        const std::string& kind, const std::string& planned, const std::string& status) {
  static int order = 100;
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','" +
         event + "'," + x(object_hex) + "," + std::to_string(sequence) + ",'watcher_scan','" + kind + "'," + x(key) +
         ",1,700,0,0," + planned + ",'" + status + "',0," + std::to_string(++order) + ",zeroblob(32));";
}

std::string task_row(const std::string& id, const std::string& intent, const std::string& family,
                     const std::string& events, const std::string& payload) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','p',1,'" + intent + "','" + family +
         "','p4_background','" + events + "','[]',NULL,'[]','" + payload + "','idem-" + id + "',1);";
}

std::string attempt_row(const std::string& id, int number, const std::string& state) {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + id + "'," + std::to_string(number) + ",'" + state +
         "',NULL,NULL,NULL,NULL,0,NULL,0);";
}

std::string plan_payload(const std::string& intent, int terminal) {
  return "{\"payload\":{\"LocalMutationPlanV1\":{\"draft_intent\":\"" + intent +
         "\",\"object_kind\":\"folder\",\"lane\":{\"kind\":\"linked\",\"stable_item_id\":\"folder-1\"},"
         "\"terminal_sequence\":" + std::to_string(terminal) + ",\"source_authority_generation\":1}}}";
}

const std::string new_folder_hex = hex(32, 0x0c);
const std::string new_folder_key = key_hex(core::PlatformKeyKind::folder, 0x51);
const std::string child_hex = hex(32, 0x0d);
const std::string child_key = key_hex(core::PlatformKeyKind::file, 0x4d);
const std::string under_docs = placement_json("docs/n.txt", "n.txt", "platform_directory", folder_key_hex, 555);
const std::string at_root = placement_json("n", "n", "root_anchor", root_dir_hex);

// Root "root-a", the settled linked folder docs (object 0x0f, key ..50,
// creation 555) and the linked file a.txt (object 0x0a, key ..4b, creation
// 100) inside it at sequence 4.
std::string base_rows() {
  return root_authority_rows() + scope_folder_rows() + linked_folder_rows() +
         file_item_rows() +
         object_row(object_id_hex, file_key_hex, 2, 100, "file", "present", "clean", "item-1", object_placement(true),
                    4, "ev-4");
}

// The new folder "n" (object 0x0c, key ..51, creation 700), created at
// sequence 1 and changed at 2, neither planned.
std::string new_folder_rows() {
  return object_row(new_folder_hex, new_folder_key, 1, 700, "folder", "present", "dirty", "NULL", at_root, 2,
                    "ev-c2") +
         journal_row("ev-c1", new_folder_hex, new_folder_key, 1, "created", "NULL", "pending") +
         journal_row("ev-c2", new_folder_hex, new_folder_key, 2, "metadata_modified", "NULL", "pending");
}

// The new file n.txt (object 0x0d) in docs, whose create plan create-1 was
// handed to mut-1; the echo of the create is pending.
std::string child_create_rows(const std::string& mutation_attempts, const std::string& response) {
  return object_row(child_hex, child_key, 1, 700, "file", "present", "awaiting_remote_echo", "NULL", under_docs, 1,
                    "ev-n1") +
         task_row("create-1", "reconcile_local_observation", "metadata", "[\"ev-n1\"]",
                  "{\"payload\":{\"LocalMutationPlanV1\":{}}}") +
         journal_row("ev-n1", child_hex, child_key, 1, "created", "'create-1'", "planned") +
         task_row("mut-1", "upload_content", "transfer", "[]", "{}") + mutation_attempts +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_fingerprint,expected_size,"
         "response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'create-1'," + x(hex(32, 0xe1)) +
         "," + x(child_hex) + ",1,'file_create','file','fp',5,'" + response + "','pending','pending',0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'create-1','mut-1',0);";
}

// n.txt's untouched delete plan del-n, planned from its entry at sequence 1.
std::string child_plan_rows(const std::string& object_hex, const std::string& placement) {
  return object_row(object_hex, child_key, 1, 700, "file", "missing", "delete_pending", "NULL", placement, 1,
                    "ev-n1") +
         task_row("del-n", "reconcile_local_observation", "metadata", "[\"ev-n1\"]", plan_payload("delete", 1)) +
         journal_row("ev-n1", object_hex, child_key, 1, "deleted", "'del-n'", "planned") +
         attempt_row("del-n", 0, "pending");
}

// docs deleted at sequence 3 and its untouched linked delete del-1.
std::string folder_delete_rows() {
  std::string rows = replaced(base_rows(), "'folder','present','clean','folder-1'",
                              "'folder','missing','delete_pending','folder-1'");
  rows = replaced(rows, "',0,0,1,NULL,NULL,NULL,NULL,'ev-f'", "',0,0,3,NULL,NULL,NULL,NULL,'ev-p3'");
  return rows +
         task_row("del-1", "reconcile_local_observation", "metadata", "[\"ev-p3\"]", plan_payload("delete", 3)) +
         journal_row("ev-p3", folder_object_hex, folder_key_hex, 3, "deleted", "'del-1'", "planned") +
         attempt_row("del-1", 0, "runnable");
}

class LocalObjectLookups : public FreshStoreTest {
 protected:
  const core::RootKey root_ = as_root("root-a");
};

TEST_F(LocalObjectLookups, a_change_after_a_sequence_is_asked_of_the_object_row) {
  exec(base_rows());
  struct Case {
    std::uint8_t object;
    std::int64_t sequence;
    std::optional<bool> expected;
  };
  for (const Case& c : {Case{0x0a, 4, false}, Case{0x0a, 3, true}, Case{0x0a, 0, true}, Case{0x0a, 5, false},
                        Case{0x0b, 1, std::nullopt}}) {
    SCOPED_TRACE(c.sequence);
    auto r = core::object_changed_after_sequence(store(), root_, object_of(c.object), c.sequence);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST_F(LocalObjectLookups, each_lookup_answers_its_exact_question) {
  const auto file_key = key_of(core::PlatformKeyKind::file, 0x4b);
  const auto folder_key = key_of(core::PlatformKeyKind::folder, 0x50);
  const auto new_key = key_of(core::PlatformKeyKind::folder, 0x51);
  using S = core::StateStore;
  struct Case {
    const char* name;
    std::string rows;
    Lookup lookup;
    bool expected;
  };
  const std::string settled = base_rows();
  const std::vector<Case> cases = {
      {"linked present file", settled,
       [&](S& s) { return core::linked_present_file_exists(s, root_, file_key, 100); }, true},
      {"linked file of other creation evidence", settled,
       [&](S& s) { return core::linked_present_file_exists(s, root_, file_key, 101); }, false},
      {"a folder is no linked file", settled,
       [&](S& s) { return core::linked_present_file_exists(s, root_, folder_key, 555); }, false},
      {"object under its stable parent", settled,
       [&](S& s) { return core::object_under_stable_parent(s, root_, object_of(0x0a), file_key, 2, 4, folder_key); },
       true},
      {"object under another parent", settled,
       [&](S& s) { return core::object_under_stable_parent(s, root_, object_of(0x0a), file_key, 2, 4, new_key); },
       false},
      {"object changed since", settled,
       [&](S& s) { return core::object_under_stable_parent(s, root_, object_of(0x0a), file_key, 2, 3, folder_key); },
       false},
      {"new folder pending", settled + new_folder_rows(),
       [&](S& s) { return core::unlinked_new_folder_pending(s, root_, new_key, 700); }, true},
      {"new folder whose key a link uses",
       settled + new_folder_rows() + "UPDATE platform_item_links SET platform_local_identity=" + x(new_folder_key) +
           " WHERE item_id='folder-1';",
       [&](S& s) { return core::unlinked_new_folder_pending(s, root_, new_key, 700); }, false},
      {"new folder never created here",
       settled + replaced(new_folder_rows(), "1,'watcher_scan','created'", "1,'watcher_scan','renamed'"),
       [&](S& s) { return core::unlinked_new_folder_pending(s, root_, new_key, 700); }, false},
      {"settled linked folder", settled,
       [&](S& s) { return core::linked_folder_settled(s, root_, folder_key, 555); }, true},
      {"linked folder with a remote change pending",
       settled + "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=3 "
                 "WHERE item_id='folder-1';",
       [&](S& s) { return core::linked_folder_settled(s, root_, folder_key, 555); }, false},
      {"linked folder whose link was never validated",
       settled + "UPDATE platform_item_links SET last_validated_usn=0 WHERE item_id='folder-1';",
       [&](S& s) { return core::linked_folder_settled(s, root_, folder_key, 555); }, false},
      {"linked folder dirty by one unplanned metadata change",
       settled + journal_row("ev-f", folder_object_hex, folder_key_hex, 1, "metadata_modified", "NULL", "pending") +
           "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + x(folder_object_hex) + ";",
       [&](S& s) { return core::linked_folder_settled(s, root_, folder_key, 555); }, true},
      {"linked folder dirty by a rename",
       settled + journal_row("ev-f", folder_object_hex, folder_key_hex, 1, "renamed", "NULL", "pending") +
           "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + x(folder_object_hex) + ";",
       [&](S& s) { return core::linked_folder_settled(s, root_, folder_key, 555); }, false},
      {"folder create not yet planned", settled + new_folder_rows(),
       [&](S& s) { return core::unplanned_folder_create_pending(s, root_, object_of(0x0c), "ev-c2"); }, true},
      {"folder create already sent remotely",
       settled + new_folder_rows() + task_row("rf-1", "create_remote_folder", "mutation", "[\"ev-c1\"]", "{}"),
       [&](S& s) { return core::unplanned_folder_create_pending(s, root_, object_of(0x0c), "ev-c2"); }, false},
      {"child create retried by its mutation",
       settled + child_create_rows(attempt_row("mut-1", 0, "succeeded") + attempt_row("mut-1", 1, "running"),
                                   "pending"),
       [&](S& s) { return core::child_create_in_flight(s, root_, object_of(0x0f)); }, true},
      {"child create answered, echo awaited",
       settled + child_create_rows(attempt_row("mut-1", 0, "succeeded"), "responded"),
       [&](S& s) { return core::child_create_in_flight(s, root_, object_of(0x0f)); }, true},
      {"child create not yet sent", settled + child_create_rows(attempt_row("mut-1", 0, "pending"), "pending"),
       [&](S& s) { return core::child_create_in_flight(s, root_, object_of(0x0f)); }, false},
      {"child create under another folder",
       settled + child_create_rows(attempt_row("mut-1", 1, "running"), "pending"),
       [&](S& s) { return core::child_create_in_flight(s, root_, object_of(0x0a)); }, false},
      {"child plan untouched", settled + child_plan_rows(child_hex, under_docs),
       [&](S& s) { return core::child_plan_untouched(s, root_, object_of(0x0f)); }, true},
      {"child plan started",
       settled + child_plan_rows(child_hex, under_docs) + attempt_row("del-n", 1, "running"),
       [&](S& s) { return core::child_plan_untouched(s, root_, object_of(0x0f)); }, false},
      {"an object under its own key is not its own child",
       settled + child_plan_rows(child_hex, placement_json("n", "n", "platform_directory", child_key, 700)),
       [&](S& s) { return core::child_plan_untouched(s, root_, object_of(0x0d)); }, false},
      {"parent folder delete untouched", folder_delete_rows(),
       [&](S& s) { return core::parent_folder_delete_untouched(s, root_, "folder-1", folder_key, 1); }, true},
      {"parent folder delete of another generation", folder_delete_rows(),
       [&](S& s) { return core::parent_folder_delete_untouched(s, root_, "folder-1", folder_key, 2); }, false},
      {"parent folder delete handed off",
       folder_delete_rows() + task_row("mut-d", "delete_remote_item", "mutation", "[]", "{}") +
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
           "response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'del-1'," + x(hex(32, 0xe3)) +
           "," + x(folder_object_hex) + ",3,'delete','folder','folder-1',2,'pending','pending','pending',0);"
           "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'del-1','mut-d',0);",
       [&](S& s) { return core::parent_folder_delete_untouched(s, root_, "folder-1", folder_key, 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.rows);
    auto r = c.lookup(store());
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.expected);
  }
}

// a.txt (object 0x0a) on the root's volume, linked to item-1 whose content
// change to revision 9 (hash "ABC") waits over applied revision 8.
class OfficeSaveTarget : public LocalObjectLookups {
 protected:
  const std::string volume_key = key_hex(core::PlatformKeyKind::file, 0x5a);

  std::string rows(const std::string& key) const {
    return root_authority_rows() + scope_folder_rows() +
           "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.txt',9,7,0,1,5,"
           "'ABC');"
           "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
           "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
           "pin_intent,pending_revision,pending_content_version,pending_content_fingerprint,base_revision,"
           "base_content_version,base_content_fingerprint,platform_identity_generation) VALUES ('root-a','item-1',"
           "'scope-1',8,'active','present','online_only','clean','content','none','unspecified',9,5,'ABC',8,4,'fp8',"
           "2);"
           "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",3," + x(key) +
           ",500,'present');" +
           object_row(object_id_hex, key, 2, 100, "file", "present", "clean", "item-1", object_placement(false), 4,
                      "ev-4");
  }

  core::OfficeSaveTarget target(const core::sql::Bytes& key) const {
    core::OfficeSaveTarget t;
    t.local_change_sequence = 4;
    t.link_token = token_;
    t.platform_local_identity = key;
    t.identity_generation = 3;
    t.last_validated_usn = 500;
    t.link_state = "present";
    t.item_id = "item-1";
    t.scope_id = "scope-1";
    t.revision = 9;
    t.size = 5;
    t.modified_unix_ms = 7;
    t.content_hash = "abc";
    t.pending_content_version = 5;
    t.applied_revision = 8;
    t.base_content_version = 4;
    t.base_content_fingerprint = "fp8";
    t.root_tag.fill(0x77);
    return t;
  }

  core::sql::Bytes token_ = core::sql::Bytes(32, 0x11);
};

TEST_F(OfficeSaveTarget, holds_only_while_every_recorded_fact_does) {
  const auto on_volume = key_of(core::PlatformKeyKind::file, 0x5a);
  const core::sql::Bytes key(on_volume.bytes().begin(), on_volume.bytes().end());
  exec(rows(volume_key));
  auto holds = core::office_save_target_unchanged(store(), root_, object_of(0x0a), target(key));
  ASSERT_TRUE(holds) << holds.error().describe();
  EXPECT_TRUE(*holds);

  auto other_tag = target(key);
  other_tag.root_tag.fill(0x78);
  auto other_sequence = target(key);
  other_sequence.local_change_sequence = 5;
  auto other_base = target(key);
  other_base.base_content_fingerprint = "fp7";
  for (const auto& [name, t] : {std::pair{"another root tag", other_tag}, std::pair{"a later change", other_sequence},
                                std::pair{"another base", other_base}}) {
    SCOPED_TRACE(name);
    auto r = core::office_save_target_unchanged(store(), root_, object_of(0x0a), t);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }

  // Replaced by a newer object of the same file.
  exec(object_row(hex(32, 0x0b), key_hex(core::PlatformKeyKind::file, 0x5b), 1, 100, "file", "present", "clean",
                  "NULL", object_placement(false), 1, "ev-9") +
       "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES ('root-a'," +
       x(object_id_hex) + "," + x(hex(32, 0x0b)) + ");");
  auto replaced_object = core::office_save_target_unchanged(store(), root_, object_of(0x0a), target(key));
  ASSERT_TRUE(replaced_object) << replaced_object.error().describe();
  EXPECT_FALSE(*replaced_object);

  // An object on another volume than the root directory.
  SetUp();
  exec(rows(file_key_hex));
  const auto off_volume = key_of(core::PlatformKeyKind::file, 0x4b);
  const core::sql::Bytes other_key(off_volume.bytes().begin(), off_volume.bytes().end());
  auto elsewhere = core::office_save_target_unchanged(store(), root_, object_of(0x0a), target(other_key));
  ASSERT_TRUE(elsewhere) << elsewhere.error().describe();
  EXPECT_FALSE(*elsewhere);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

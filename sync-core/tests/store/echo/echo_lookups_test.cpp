#include "store/echo/echo_lookups.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using S = core::StateStore;
using Lookup = std::function<std::expected<bool, core::StoreError>(S&)>;

// op-1's expectation of object 0x0a at sequence 1, expecting revision 4 and
// 10 bytes of content "ABC1".
struct Echo {
  std::string kind = "file_update";
  std::string states = "'pending','pending','pending',NULL";  // response, scan, echo, revision
  int generation = 1;
};

std::string echo_row(const Echo& e) {
  return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "expected_size,expected_fingerprint,response_state,scan_state,echo_state,authoritative_echo_revision,"
         "created_unix_ms) VALUES ('root-a'," + std::to_string(e.generation) + ",'op-1'," + x(hex(32, 0xe6)) + "," +
         x(object_id_hex) + ",1,'" + e.kind + "','file','item-1',4,10,'ABC1'," + e.states + ",0);";
}

std::string event(const std::string& id, int sequence) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
         "observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','" +
         id + "'," + x(object_id_hex) + "," + std::to_string(sequence) + ",'watcher_scan','content_modified'," +
         x(file_key_hex) + ",1,100,10,0,'pending',0," + std::to_string(sequence) + ",zeroblob(32));";
}

class EchoLookups : public FreshStoreTest {
 protected:
  void seed() { exec(root_authority_rows()); }
};

TEST_F(EchoLookups, each_lookup_answers_its_exact_question) {
  const auto root = as_root("root-a");
  const auto object = filled<core::LocalObjectId>(0x0a);
  const auto with = [](const Echo& e, const std::string& more = "") { return loose(echo_row(e) + more); };
  Echo update;
  Echo update_responded;
  update_responded.states = "'responded','pending','pending',NULL";
  Echo other_generation;
  other_generation.generation = 2;
  Echo rename;
  rename.kind = "rename";
  Echo create;
  create.kind = "file_create";
  const std::string events = event("ev-1", 1) + event("ev-2", 2);
  const std::string ack = "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state,ack_usn) VALUES "
                          "('root-a','op-1',";

  // The update echoed at 5 over the expected 4; attempt 1 went through the
  // whole 10-byte transfer and waits for reconciliation.
  Echo echoed;
  echoed.states = "'responded','observed','echoed',5";
  const auto transferred = [&](int logical_bytes) {
    return with(echoed,
                "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
                "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,"
                "snapshot_state,captured_unix_ms) VALUES ('root-a'," + x(object_id_hex) + ",1," + x(file_key_hex) +
                ",1,10,'md5'," + blob(16, 0x3d) + ",100,0,'stable',0);"
                "INSERT INTO operation_attempts VALUES ('root-a','op-1',1,'blocked',1,NULL,10,20,0,"
                "'reconcile_mutation',1);"
                "INSERT INTO transfer_checkpoints(root_key,operation_id,checkpoint_kind,segment_ordinal,logical_bytes,"
                "committed) VALUES ('root-a','op-1','part',0," + std::to_string(logical_bytes) + ",1);");
  };
  // The upload's attempt 1 runs on the untouched echo of its dirty object.
  const std::string running =
      "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
      ",1,100,X'0102030405060708',400,'file','present','dirty',NULL,NULL,'" + object_placement(false) +
      "',10,0,1,NULL,NULL,NULL,NULL,'ev-1',0,3);"
      "INSERT INTO operation_attempts VALUES ('root-a','op-1',1,'running',1,NULL,10,NULL,0,NULL,0);";
  const std::string receipt = "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,"
                              "request_fingerprint,state) VALUES ('root-a','op-1','cm','rf','sent');";

  const std::array<std::uint8_t, 32> client_bytes = filled<core::LocalObjectId>(0xe6).bytes();
  const core::FileUpdateEchoFacts confirmed_facts{object, 1, "item-1", 4, 10, "abc1", client_bytes};
  core::FileUpdateEchoFacts other_size_facts = confirmed_facts;
  other_size_facts.expected_size = 11;
  // The snapshot of object 0x0a at sequence 1: 10 bytes, checksum 3d..,
  // with `journal_and_usn` as its journal id and USN.
  const auto snapshot = [&](const std::string& state, const std::string& journal_and_usn) {
    return "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
           "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,"
           "journal_id,observed_usn,snapshot_state,captured_unix_ms) VALUES ('root-a'," + x(object_id_hex) + ",1," +
           x(file_key_hex) + ",1,10,'md5'," + blob(16, 0x3d) + ",100,0," + journal_and_usn + ",'" + state + "',0);";
  };
  const std::array<std::uint8_t, 16> checksum = [] {
    std::array<std::uint8_t, 16> b{};
    b.fill(0x3d);
    return b;
  }();
  const core::SnapshotFacts snapped{object, 1, key_of(core::PlatformKeyKind::file, 0x4b), 1, 10, checksum, 100, 0,
                                    400};
  core::SnapshotFacts snapped_without_usn = snapped;
  snapped_without_usn.observed_usn = std::nullopt;
  const std::string object_row =
      "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
      ",1,100,X'0102030405060708',400,'file','present','dirty',NULL,NULL,'" + object_placement(false) +
      "',10,0,1,NULL,NULL,NULL,NULL,'ev-1',0,3);";
  const std::string journaled = "X'0102030405060708',400";

  const auto file_key = key_of(core::PlatformKeyKind::file, 0x4b);
  const std::string here = object_placement(false);
  const auto echo_of = [&](const std::string& op, int sequence, const std::string& kind, const std::string& item,
                           const std::string& parent, const std::string& revision, const std::string& states) {
    return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
           "expected_parent_item_id,expected_revision,expected_size,expected_fingerprint,expected_placement,"
           "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'" +
           op + "'," + x(hex(32, 0xe6)) + "," + x(object_id_hex) + "," + std::to_string(sequence) + ",'" + kind +
           "','file'," + item + "," + parent + "," + revision + ",10,'ABC1','" + here + "'," + states + ",0);";
  };
  // (root, object 0x0a, key 0x4b, generation, state, linked item, USN,
  // change sequence, base revision, base size, base fingerprint, base version)
  const auto object_as = [&](int generation, const std::string& dirty, const std::string& linked, int usn,
                             int sequence, const std::string& base) {
    return "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) + "," +
           std::to_string(generation) + ",100,X'0102030405060708'," + std::to_string(usn) + ",'file','present','" +
           dirty + "'," + linked + ",'" + here + "',10,0," + std::to_string(sequence) + "," + base + ",'ev-1',0,3);";
  };
  const auto journal_at = [&](const std::string& id, int sequence, const std::string& kind, const std::string& planned,
                              const std::string& status) {
    return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,planned_operation_id,status,observed_unix_ms,durable_order,"
           "replay_facts_digest) VALUES ('root-a','" + id + "'," + x(object_id_hex) + "," + std::to_string(sequence) +
           ",'watcher_scan','" + kind + "'," + x(file_key_hex) + ",1,100,X'0102030405060708',400,10,0," + planned +
           ",'" + status + "',0," + std::to_string(sequence) + ",zeroblob(32));";
  };
  const auto task_of = [](const std::string& op, const std::string& intent, const std::string& family,
                          const std::string& priority, const std::string& sources, const std::string& payload) {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + op + "','p',1,'" + intent + "','" + family + "','" +
           priority + "','" + sources + "','[\"item-1\"]',NULL,'[]','" + payload + "','idem-" + op + "',0);";
  };

  // op-1 created item-1 under folder-1 at revision 3; the object awaits that
  // echo through a planned link, and attempt 1 retried the transfer.
  const auto created = [&](const std::string& link_state) {
    return loose(
        echo_of("op-1", 1, "file_create", "NULL", "'folder-1'", "NULL", "'responded','observed','echoed',3") +
        object_as(1, "awaiting_remote_echo", "'item-1','scope-1'", 400, 1, "NULL,NULL,NULL,NULL") +
        "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.txt',3,0,0,1,10,"
        "'abc1');"
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",1,NULL,NULL,'" +
        link_state + "');" +
        journal_at("ev-1", 1, "created", "'op-1'", "planned") + snapshot("stable", "NULL,400") +
        task_of("op-1", "upload_content", "transfer", "p3_user_mutation", "[\"ev-1\"]", "{}") +
        "INSERT INTO operation_attempts VALUES ('root-a','op-1',1,'succeeded',1,NULL,10,20,0,NULL,0);");
  };
  const core::FileCreateEchoFacts create_facts{object, 1, "folder-1", checksum, 10, client_bytes, file_key, 1, 100,
                                               0, 400, "abc1"};
  core::FileCreateEchoFacts create_other_checksum = create_facts;
  const std::array<std::uint8_t, 16> other_checksum{};
  create_other_checksum.snapshot_checksum = other_checksum;

  // ren-1 renamed item-1 (now revision 5 under folder-1) and was
  // acknowledged at USN 450; the object is dirty again on the same base.
  const auto renamed = [&](const std::string& more) {
    return loose(
        echo_of("ren-1", 1, "rename", "'item-1'", "NULL", "4", "'responded','observed','echoed',5") +
        "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state,ack_usn) VALUES "
        "('root-a','ren-1','acknowledged',450);" +
        object_as(2, "dirty", "'item-1','scope-1'", 460, 1, "5,10,'bf',3") +
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",2," +
        x(file_key_hex) + ",450,'present');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,platform_identity_generation,base_revision,base_content_version,base_content_fingerprint) "
        "VALUES ('root-a','item-1','scope-1',5,'active','present','online_only','dirty','none','none',"
        "'unspecified',NULL,2,5,3,'BF');"
        "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.txt',5,0,0,1,10,'bf');" +
        more);
  };
  const std::string later_rename_unacknowledged =
      test::replaced(echo_of("ren-2", 2, "rename", "'item-1'", "NULL", "5", "'pending','pending','pending',NULL"),
                     x(hex(32, 0xe6)), x(hex(32, 0xe7))) +
      "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state) VALUES ('root-a','ren-2','pending');";
  const auto settled_for = [&](const std::string& parent) {
    return [&, parent](S& s) {
      return core::namespace_echo_settled_for_item(s, root, "ren-1", "item-1", 5, 3, parent);
    };
  };

  // up-1 uploads the change at sequence 1 that plan-1 planned; the object
  // moved on to sequence 3 through `middle` at sequence 2.
  const auto overtaken = [&](const std::string& middle, const std::string& more) {
    return loose(
        echo_of("up-1", 1, "file_update", "'item-1'", "NULL", "4", "'pending','pending','pending',NULL") +
        "INSERT INTO operation_attempts VALUES ('root-a','up-1',1,'running',2,NULL,10,NULL,0,NULL,0);" +
        object_as(1, "dirty", "'item-1','scope-1'", 400, 3, "NULL,NULL,NULL,NULL") +
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",1," +
        x(file_key_hex) + ",400,'present');" +
        journal_at("ev-1", 1, "content_modified", "'plan-1'", "planned") +
        journal_at("ev-2", 2, middle, "NULL", "pending") +
        journal_at("ev-3", 3, "content_modified", "'plan-2'", "planned") +
        task_of("plan-1", "reconcile_local_observation", "metadata", "p4_background", "[\"ev-1\"]", "{}") +
        task_of("up-1", "upload_content", "transfer", "p3_user_mutation", "[\"ev-1\"]", "{}") +
        "INSERT INTO operation_dependencies VALUES ('root-a','up-1','plan-1');" + more);
  };
  const core::OvertakenUpload overtaken_upload{"up-1", object, 1, 1, 2, 3, file_key, 1};
  const auto overtaken_by = [&](S& s) {
    return core::running_upload_overtaken_by_content_changes(s, root, overtaken_upload);
  };

  // old-1's rename at sequence 2 never came back; new-1 replaces it at 5.
  const std::string older =
      loose(echo_of("old-1", 2, "rename", "'item-1'", "NULL", "4", "'pending','pending','pending',NULL"));
  const std::string superseded_older =
      older + loose(
      task_of("new-1", "reconcile_local_observation", "metadata", "p4_background", "[]",
              "{\"payload\":{\"LocalMutationPlanV1\":{\"supersession\":{\"source_operation_id\":\"old-1\","
              "\"mutation_operation_id\":\"mut-1\"}}}}") +
      "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'old-1','mut-1',0);"
      "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,failure_category) VALUES "
      "('root-a','mut-1',0,'cancelled','local_mutation_superseded');");
  // "namespace-undo:old-1" put the object back for old-1's echo: its
  // relocation of item-1 at revision 4 committed in a leased retry.
  std::string snapshot_numbers = "[";
  for (int i = 0; i < 32; ++i) snapshot_numbers += (i ? ",1" : "1");
  snapshot_numbers += "]";
  const std::string undone_older =
      older + loose(
      task_of("old-1", "reconcile_local_observation", "metadata", "p4_background", "[]",
              "{\"payload\":{\"LocalMutationPlanV1\":{\"local_object_id\":\"obj-a\"}}}") +
      "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'old-1','mut-1',0);" +
      task_of("namespace-undo:old-1", "reconcile_local_observation", "metadata", "p4_background", "[]",
              "{\"payload\":{\"NamespaceRestorationV1\":{\"selected_undo_snapshot\":" + snapshot_numbers +
              ",\"source_namespace_operation_id\":\"mut-1\",\"local_object_id\":\"obj-a\",\"local_sequence\":2,"
              "\"stable_item_id\":\"item-1\",\"expected_revision\":4,\"root_authority_generation\":1}}}") +
      "INSERT INTO remote_apply_checkpoints VALUES ('root-a','namespace-undo:old-1','idem-undo-1',1,'item-1',4," +
      x(token_hex) + ",1,'relocate_same_link','online_only','writer_committed',NULL,NULL);"
      "INSERT INTO operation_attempts VALUES ('root-a','namespace-undo:old-1',1,'succeeded',1,NULL,10,20,0,NULL,0);");
  const std::string undo_still_running =
      test::replaced(undone_older, "1,'succeeded',1,NULL,10,20", "1,'running',1,NULL,10,NULL");
  const auto older_than = [&](const std::string& ignored) {
    return [&, ignored](S& s) { return core::older_unsettled_echo_exists(s, root, object, "new-1", 5, ignored); };
  };

  // ren-1's echo came back answered; its acknowledgement is still pending
  // on the clean object and its link.
  const auto acknowledgeable = [&](const std::string& more) {
    return loose(
        echo_of("ren-1", 1, "rename", "'item-1'", "NULL", "4", "'responded','observed','echoed',5") +
        "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state) VALUES ('root-a','ren-1',"
        "'pending');" +
        object_as(2, "clean", "'item-1','scope-1'", 460, 1, "5,10,'bf',3") +
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",2," +
        x(file_key_hex) + ",450,'present');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',5,'active','present',"
        "'online_only','clean','none','none','unspecified',NULL,2);" + more);
  };
  const core::AcknowledgementFacts ack_facts{"item-1", object, 1, file_key, here, 460,
                                             filled<core::LinkToken>(0x11), 2, 450};
  const auto ready = [&](S& s) { return core::acknowledgement_ready_to_settle(s, root, "ren-1", ack_facts); };

  struct Case {
    const char* name;
    std::string change;
    Lookup lookup;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"echo of the active generation", with(update),
       [&](S& s) { return core::echo_in_active_generation_exists(s, root, "op-1"); }, true},
      {"echo of another generation", with(other_generation),
       [&](S& s) { return core::echo_in_active_generation_exists(s, root, "op-1"); }, false},
      {"rename echo expected", with(rename), [&](S& s) { return core::namespace_echo_expected(s, root, "op-1"); },
       true},
      {"update echo is no namespace echo", with(update),
       [&](S& s) { return core::namespace_echo_expected(s, root, "op-1"); }, false},
      {"create echo expected", with(create), [&](S& s) { return core::file_create_echo_expected(s, root, "op-1"); },
       true},
      {"rename echo is no create echo", with(rename),
       [&](S& s) { return core::file_create_echo_expected(s, root, "op-1"); }, false},
      {"echo is a file create", with(create), [&](S& s) { return core::echo_is_file_create(s, root, "op-1"); }, true},
      {"echo is a rename", with(rename), [&](S& s) { return core::echo_is_file_create(s, root, "op-1"); }, false},
      {"echo at the sequence expecting an older revision", with(update),
       [&](S& s) { return core::echo_sequence_matches_with_older_revision(s, root, "op-1", 1, 5); }, true},
      {"echo expecting the same revision", with(update),
       [&](S& s) { return core::echo_sequence_matches_with_older_revision(s, root, "op-1", 1, 4); }, false},
      {"echo at another sequence", with(update),
       [&](S& s) { return core::echo_sequence_matches_with_older_revision(s, root, "op-1", 2, 5); }, false},
      {"update echo before the sequence", with(update),
       [&](S& s) { return core::earlier_file_update_echo_exists(s, root, object, 2); }, true},
      {"update echo at the sequence", with(update),
       [&](S& s) { return core::earlier_file_update_echo_exists(s, root, object, 1); }, false},
      {"update echo awaiting its response", with(update),
       [&](S& s) { return core::pending_file_update_echo_exists(s, root, "op-1"); }, true},
      {"update echo answered", with(update_responded),
       [&](S& s) { return core::pending_file_update_echo_exists(s, root, "op-1"); }, false},
      {"pending create before the listed events", with(create, events),
       [&](S& s) { return core::earlier_pending_create_echo_exists(s, root, object, R"(["ev-2"])"); }, true},
      {"pending create at the earliest listed event", with(create, events),
       [&](S& s) { return core::earlier_pending_create_echo_exists(s, root, object, R"(["ev-2","ev-1"])"); },
       false},
      {"acknowledged update", with(echoed, ack + "'acknowledged',3);"),
       [&](S& s) { return core::file_update_echo_acknowledged(s, root, "op-1"); }, true},
      {"acknowledgement still pending", with(echoed, ack + "'pending',NULL);"),
       [&](S& s) { return core::file_update_echo_acknowledged(s, root, "op-1"); }, false},
      {"echoed update after its whole transfer", transferred(10),
       [&](S& s) { return core::echoed_update_awaits_reconcile(s, root, "op-1"); }, true},
      {"echoed update short of its transfer", transferred(9),
       [&](S& s) { return core::echoed_update_awaits_reconcile(s, root, "op-1"); }, false},
      {"running upload on an untouched echo", with(update, running),
       [&](S& s) { return core::running_upload_echo_untouched(s, root, "op-1", 1); }, true},
      {"running upload with a receipt", with(update, running + receipt),
       [&](S& s) { return core::running_upload_echo_untouched(s, root, "op-1", 1); }, false},
      {"another attempt of the upload", with(update, running),
       [&](S& s) { return core::running_upload_echo_untouched(s, root, "op-1", 2); }, false},
      {"update echo confirmed", with(echoed),
       [&](S& s) { return core::file_update_echo_confirmed(s, root, "op-1", confirmed_facts); }, true},
      {"update echo of another size", with(echoed),
       [&](S& s) { return core::file_update_echo_confirmed(s, root, "op-1", other_size_facts); }, false},
      {"update echo not yet back", with(update),
       [&](S& s) { return core::file_update_echo_confirmed(s, root, "op-1", confirmed_facts); }, false},
      {"superseded snapshot of the echo", with(update, snapshot("superseded", journaled)),
       [&](S& s) { return core::superseded_snapshot_of_echo_exists(s, root, snapped, "op-1", 1); }, true},
      {"stable snapshot is not superseded", with(update, snapshot("stable", journaled)),
       [&](S& s) { return core::superseded_snapshot_of_echo_exists(s, root, snapped, "op-1", 1); }, false},
      {"superseded snapshot of an echo in another generation", with(update, snapshot("superseded", journaled)),
       [&](S& s) { return core::superseded_snapshot_of_echo_exists(s, root, snapped, "op-1", 2); }, false},
      {"stable snapshot matches", loose(object_row + snapshot("stable", journaled)),
       [&](S& s) { return core::stable_snapshot_matches(s, root, snapped); }, true},
      {"stable snapshot with a USN read without one", loose(object_row + snapshot("stable", journaled)),
       [&](S& s) { return core::stable_snapshot_matches(s, root, snapped_without_usn); }, false},
      {"stable snapshot without a USN", loose(object_row + snapshot("stable", "X'0102030405060708',NULL")),
       [&](S& s) { return core::stable_snapshot_matches(s, root, snapped_without_usn); }, true},
      {"snapshot matches its echo", with(update, event("ev-1", 1) + snapshot("stable", "NULL,400")),
       [&](S& s) { return core::md5_snapshot_matches_echo(s, root, snapped, "op-1", "abc1"); }, true},
      {"snapshot of an echo expecting other content", with(update, event("ev-1", 1) + snapshot("stable", "NULL,400")),
       [&](S& s) { return core::md5_snapshot_matches_echo(s, root, snapped, "op-1", "abc2"); }, false},
      {"snapshot of another journal than its observation",
       with(update, event("ev-1", 1) + snapshot("stable", journaled)),
       [&](S& s) { return core::md5_snapshot_matches_echo(s, root, snapped, "op-1", "abc1"); }, false},
      {"created file awaiting its link", created("planned"),
       [&](S& s) { return core::echoed_file_create_awaiting_link(s, root, "op-1", create_facts); }, true},
      {"created file of another checksum", created("planned"),
       [&](S& s) { return core::echoed_file_create_awaiting_link(s, root, "op-1", create_other_checksum); }, false},
      {"created file already linked", created("present"),
       [&](S& s) { return core::echoed_file_create_awaiting_link(s, root, "op-1", create_facts); }, false},
      {"rename settled for the item", renamed(""), settled_for("folder-1"), true},
      {"rename settled under another parent", renamed(""), settled_for("scope-root"), false},
      {"rename followed by an unacknowledged one", renamed(later_rename_unacknowledged), settled_for("folder-1"),
       false},
      {"upload overtaken by content changes", overtaken("content_modified", ""), overtaken_by, true},
      {"upload overtaken through another kind of change", overtaken("metadata_modified", ""), overtaken_by, false},
      {"overtaken upload with a receipt",
       overtaken("content_modified", test::replaced(receipt, "'op-1'", "'up-1'")), overtaken_by, false},
      {"older unsettled echo", older, older_than("[]"), true},
      {"older echo listed to be ignored", older, older_than(R"(["old-1"])"), false},
      {"older echo superseded before its mutation ran", superseded_older, older_than("[]"), false},
      {"older echo that was undone", undone_older, older_than("[]"), false},
      {"older echo whose undo still runs", undo_still_running, older_than("[]"), true},
      {"acknowledgement ready to settle", acknowledgeable(""), ready, true},
      {"acknowledgement with a newer open change", acknowledgeable(journal_at("ev-2", 2, "renamed", "NULL", "pending")),
       ready, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed();
    exec(c.change);
    const std::string before = tables();
    auto answer = c.lookup(store());
    ASSERT_TRUE(answer.has_value()) << answer.error().describe();
    EXPECT_EQ(*answer, c.expected);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(EchoLookups, an_operation_without_an_expectation_has_no_answer) {
  seed();
  const auto root = as_root("root-a");
  for (const auto& answer : {core::echo_is_file_create(store(), root, "op-9"),
                             core::echo_sequence_matches_with_older_revision(store(), root, "op-9", 1, 5)}) {
    ASSERT_FALSE(answer.has_value());
    ASSERT_TRUE(answer.error().is_database());
    EXPECT_EQ(answer.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(answer.error().database.kind, core::StoreErrorKind::sqlite);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

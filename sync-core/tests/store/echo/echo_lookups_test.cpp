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
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using S = core::StateStore;
using Lookup = std::function<std::expected<bool, core::StoreError>(S&)>;

// Rows whose other columns no lookup reads go in without their checks.
std::string loose(const std::string& sql) {
  return "PRAGMA foreign_keys=OFF;PRAGMA ignore_check_constraints=ON;" + sql +
         "PRAGMA ignore_check_constraints=OFF;PRAGMA foreign_keys=ON;";
}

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

#include "store/echo/relocate_echo_settlement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store/db/state_store.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::RemoteApplyEffect;
using core::StoreErrorCategory;

constexpr std::uint64_t beyond_i64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;

class RelocateEchoSettlementTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  // A relocation lease with a source file and an expected USN.
  static core::RemoteApplyLeaseFacts relocation() {
    core::RemoteApplyLeaseFacts f;
    f.checkpoint.operation_id = "op-relocate";
    f.checkpoint.item_id = "item-1";
    f.checkpoint.effect = RemoteApplyEffect::relocate_same_link;
    f.source_local_identity = std::vector<std::uint8_t>(32, 0x12);
    f.expected_usn = 7;
    f.prior_identity_generation = 2;
    f.target_identity_generation = 3;
    return f;
  }

  std::optional<core::StateStore> store_;
};

TEST_F(RelocateEchoSettlementTest, only_a_relocation_with_a_source_and_a_usn_is_asked_about) {
  struct Case {
    const char* name;
    core::RemoteApplyLeaseFacts facts;
  };
  std::vector<Case> cases;
  cases.push_back({"a relocation", relocation()});
  auto other = relocation();
  other.checkpoint.effect = RemoteApplyEffect::remove_same_link;
  other.expected_usn = beyond_i64;  // not looked at
  cases.push_back({"another effect", other});
  auto no_source = relocation();
  no_source.source_local_identity.reset();
  no_source.prior_identity_generation = beyond_i64;
  cases.push_back({"no source file", no_source});
  auto no_usn = relocation();
  no_usn.expected_usn.reset();
  no_usn.target_identity_generation = beyond_i64;
  cases.push_back({"no expected USN", no_usn});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::check_relocate_echo_settled(*store_, as_root("root-a"), c.facts);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

TEST_F(RelocateEchoSettlementTest, facts_beyond_the_stores_integers_are_a_precondition_failure) {
  auto usn = relocation();
  usn.expected_usn = beyond_i64;
  auto prior = relocation();
  prior.prior_identity_generation = beyond_i64;
  auto target = relocation();
  target.target_identity_generation = beyond_i64;
  for (const auto& facts : {usn, prior, target}) {
    auto r = core::check_relocate_echo_settled(*store_, as_root("root-a"), facts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
  }
}

// item-1 renamed by the user: the rename's echo came back at revision 8 and
// was answered, the file 0x0a sits clean where the echo expected it at USN
// 500, the link was raised to generation 3 and validated at that USN, and
// the runtime state applied revision 8.
class SettledRenameTest : public LocalObjectStoreTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    seed();
    run("UPDATE item_runtime_states SET applied_revision=8,pending_remote_action='none',pending_revision=NULL "
        "WHERE item_id='item-1';"
        "INSERT INTO operation_tasks VALUES ('root-a','rename-op','plan-x',1,'upsert_metadata','metadata',"
        "'p4_background','[]','[]',NULL,'[]','{}','idem-rename-op',90);" +
        entry(1, "watcher_scan", "renamed", "settled"));
  }

  // The rename's echo expectation, as its fields are given (echo facts
  // cannot change once written).
  struct Echo {
    std::string kind = "'rename'";
    std::string item = "'item-1'";
    std::string response = "'responded'";
    std::string state = "'echoed'";
    std::string revision = "8";
    std::string fingerprint_and_size = "NULL,NULL";

    std::string sql() const {
      return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
             "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
             "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
             "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,"
             "created_unix_ms) VALUES ('root-a',1,'rename-op'," + x(hex(32, 0x31)) + "," + x(object_id_hex) +
             ",1," + kind + ",'file'," + item + ",'scope-root',7," + fingerprint_and_size + ",'" +
             object_placement(false) + "'," + response + ",'observed'," + state + "," + revision + ",NULL,0);";
    }
  };
  static std::string echo(void (*change)(Echo&)) {
    Echo e;
    change(e);
    return e.sql();
  }

  // A journal entry of the file at `sequence` with the file's own facts.
  static std::string entry(int sequence, const std::string& source, const std::string& kind,
                           const std::string& status, const std::string& usn = "500") {
    const std::string n = std::to_string(sequence);
    return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,after_placement,status,observed_unix_ms,durable_order,"
           "replay_facts_digest) VALUES ('root-a','ev-r" + n + "'," + x(object_id_hex) + "," + n + ",'" + source +
           "','" + kind + "'," + x(file_key_hex) + ",2,100,X'0102030405060709'," + usn + ",5,0,'" +
           object_placement(false) + "','" + status + "',0," + n + ",zeroblob(32));";
  }

  // The relocation lease of item-1 acting on file 0x0a.
  static core::RemoteApplyLeaseFacts lease() {
    core::RemoteApplyLeaseFacts f;
    f.checkpoint.operation_id = "op-relocate";
    f.checkpoint.item_id = "item-1";
    f.checkpoint.effect = RemoteApplyEffect::relocate_same_link;
    const core::PlatformKey key = key_of(core::PlatformKeyKind::file, 0x4b);
    f.source_local_identity = std::vector<std::uint8_t>(key.view().begin(), key.view().end());
    f.expected_usn = 500;
    f.prior_identity_generation = 2;
    f.target_identity_generation = 3;
    return f;
  }
};

TEST_F(SettledRenameTest, the_users_echoed_rename_settles_the_relocation_only_while_every_fact_still_holds) {
  const std::string file = " WHERE local_object_id=" + x(object_id_hex) + ";";
  auto with = [](auto change) {
    auto f = lease();
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    std::string change;
    core::RemoteApplyLeaseFacts facts;
    bool settled;
  };
  const std::string renamed = Echo().sql();
  const std::vector<Case> cases = {
      {"as the rename left it", renamed, lease(), true},
      {"a move", echo([](Echo& e) { e.kind = "'move'"; }), lease(), true},
      {"an initial scan noting the file as it is",
       renamed + entry(2, "initial_scan", "metadata_modified", "pending"), lease(), true},
      {"the echo not back", echo([](Echo& e) {
         e.state = "'pending'";
         e.revision = "NULL";
       }), lease(), false},
      {"the echo at revision 0", echo([](Echo& e) { e.revision = "0"; }), lease(), false},
      {"a content update's echo", echo([](Echo& e) {
         e.kind = "'file_update'";
         e.fingerprint_and_size = "'fp',5";
       }), lease(), false},
      {"another item's echo", echo([](Echo& e) { e.item = "'folder-1'"; }), lease(), false},
      {"no active authority", renamed + "UPDATE root_authority_state SET active_authority_generation=NULL;", lease(),
       false},
      {"unanswered and unproven", echo([](Echo& e) { e.response = "'pending'"; }), lease(), false},
      {"the file dirty", renamed + "UPDATE local_objects SET dirty_state='dirty'" + file, lease(), false},
      {"the file elsewhere", renamed + "UPDATE local_objects SET current_placement='" +
       placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex) + "'" + file, lease(), false},
      {"another file", renamed,
       with([](auto& f) { f.source_local_identity = std::vector<std::uint8_t>(32, 0x12); }), false},
      {"the file at another USN", renamed, with([](auto& f) { f.expected_usn = 501; }), false},
      {"the file under another generation", renamed, with([](auto& f) { f.prior_identity_generation = 1; }),
       false},
      {"the link at another generation", renamed, with([](auto& f) { f.target_identity_generation = 4; }), false},
      {"the link validated at another USN",
       renamed + "UPDATE platform_item_links SET last_validated_usn=400 WHERE item_id='item-1';", lease(), false},
      {"the link planned", renamed + "UPDATE platform_item_links SET link_state='planned' WHERE item_id='item-1';",
       lease(), false},
      {"the item changed locally",
       renamed + "UPDATE item_runtime_states SET local_mutation_state='dirty',base_revision=8,"
                 "base_content_version=1,base_content_fingerprint='fp',local_change_sequence=1 "
                 "WHERE item_id='item-1';",
       lease(), false},
      {"the item applied at another revision",
       renamed + "UPDATE item_runtime_states SET applied_revision=7 WHERE item_id='item-1';", lease(), false},
      {"a later edit still open", renamed + entry(2, "watcher_scan", "content_modified", "pending"), lease(), false},
      {"an initial scan seeing another USN",
       renamed + entry(2, "initial_scan", "metadata_modified", "pending", "510"), lease(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT changed;" + c.change);
    const std::string before = snapshot();
    auto r = core::check_relocate_echo_settled(store(), as_root("root-a"), c.facts);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.settled);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO changed; RELEASE changed;");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

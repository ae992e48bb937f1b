#include "store/echo/namespace_source_certification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/echo/same_content_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const std::string created_object_hex = hex(32, 0x0c);
const std::string created_key_hex = key_hex(core::PlatformKeyKind::file, 0x4d);

core::LocalObjectId created_object() {
  core::LocalObjectId::Bytes b{};
  b.fill(0x0c);
  return core::LocalObjectId(b);
}

// File object 0x0c linked to "item-1" (applied revision 8) whose history is
// `echoes` settled file creations, echo i at sequence i planned from
// "plan-i" (whose one source event is "src-i"), each with its stable
// snapshot and reconciled receipt at revision 8 and content version 3. The
// object's base is the last creation's.
std::string created_history(int echoes, const std::string& source_events = "",
                            const std::string& echo_placement = "'" + same_placement + "'") {
  std::string out =
      root_authority_rows() + scope_folder_rows() +
      "INSERT INTO sync_tree_items VALUES ('root-a','item-1','scope-root','scope-1','file','a.txt',8,0,0,1,5,'" +
      same_hash +
      "');"
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "platform_identity_generation) VALUES ('root-a','item-1','scope-1',8,'active','present','online_only',"
      "'clean','none','none','unspecified',1);"
      "INSERT INTO local_objects VALUES ('root-a'," + x(created_object_hex) + "," + x(created_key_hex) + ",1,100," +
      same_journal_id + ",1000,'file','present','clean','item-1','scope-1','" + same_placement + "',5,0," +
      std::to_string(echoes + 1) + ",8,5,'" + same_hash + "',3,'last',0,1);";
  for (int i = 1; i <= echoes; ++i) {
    const std::string n = std::to_string(i);
    const std::string events = source_events.empty() ? "[\"src-" + n + "\"]" : source_events;
    out += "INSERT INTO operation_tasks VALUES ('root-a','plan-" + n + "','plan',1,'reconcile_local_observation',"
           "'metadata','p3_user_mutation','" + events + "','[]',NULL,'[]','{}','idem-plan-" + n + "'," + n + ");"
           "INSERT INTO operation_tasks VALUES ('root-a','create-" + n + "','plan',1,'upload_content','transfer',"
           "'p3_user_mutation','[]','[]',NULL,'[]','{}','idem-create-" + n + "'," + n + ");"
           "INSERT INTO local_observation_journal VALUES ('root-a','ev-" + n + "'," + x(created_object_hex) + "," + n +
           ",'watcher_scan','created'," + x(created_key_hex) + ",1,100," + same_journal_id + "," + n +
           ",5,0,NULL,'" + same_placement + "',NULL,NULL,'plan-" + n + "','settled',0," + n + "," +
           x(hex(32, static_cast<std::uint8_t>(i))) + ");"
           "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(created_object_hex) + "," + n + "," +
           x(created_key_hex) + ",1,5,'md5'," + same_hash_blob + ",100,0," + same_journal_id + "," + n +
           ",'stable',NULL,NULL,0);"
           "INSERT INTO mutation_echo_expectations VALUES ('root-a',1,'create-" + n + "'," +
           x(hex(32, static_cast<std::uint8_t>(0x80 + i))) + "," + x(created_object_hex) + "," + n +
           ",'file_create','file',NULL,'scope-root',NULL,'" + same_hash + "',5," + echo_placement +
           ",'responded','observed','echoed',8,NULL,0);"
           "INSERT INTO mutation_receipts VALUES ('root-a','create-" + n + "','cm-" + n + "','fp','reconciled',"
           "'item-1',8,3,'created',8);";
  }
  return out;
}

class NamespaceSourceCertificationTest : public LocalObjectStoreTest {
 protected:
  std::expected<std::optional<core::NamespaceSourceCertificate>, core::StoreError> certify(
      bool widened = false, const core::LocalObjectId& object = created_object()) {
    return core::certify_namespace_source(store(), as_root("root-a"), object, widened);
  }
};

TEST_F(NamespaceSourceCertificationTest, certify_namespace_source_certifies_an_object_without_echoes_empty) {
  run(created_history(0));
  for (const auto& object : {created_object(), core::LocalObjectId()}) {
    auto r = certify(false, object);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, core::NamespaceSourceCertificate{});
  }
}

TEST_F(NamespaceSourceCertificationTest, certify_namespace_source_certifies_at_most_32_echoes) {
  run("SAVEPOINT fresh");
  run(created_history(32));
  const std::string before = snapshot();
  core::NamespaceSourceCertificate expected;
  for (int i = 1; i <= 32; ++i) {
    expected.operation_ids.push_back("create-" + std::to_string(i));
    expected.operation_ids.push_back("plan-" + std::to_string(i));
    expected.event_ids.push_back("src-" + std::to_string(i));
    expected.sequences.push_back(i);
  }
  for (bool widened : {false, true}) {
    SCOPED_TRACE(widened ? "widened" : "first call");
    auto r = certify(widened);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, expected);
  }
  EXPECT_EQ(snapshot(), before);
  run("ROLLBACK TO fresh; RELEASE fresh");

  run(created_history(33));
  auto r = certify();
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_FALSE(r->has_value());
}

TEST_F(NamespaceSourceCertificationTest, certify_namespace_source_needs_every_echo_backed_at_its_place_and_base) {
  const std::string elsewhere = placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex);
  struct Case {
    const char* name;
    std::string setup;
    bool certified;
  };
  const std::vector<Case> cases = {
      {"as recorded", "", true},
      {"the object's base moved on from the last echo",
       "UPDATE local_objects SET base_remote_revision=9 WHERE local_object_id=" + x(created_object_hex), false},
      {"the object's USN no later than the last snapshot's",
       "UPDATE local_objects SET observed_usn=2 WHERE local_object_id=" + x(created_object_hex), false},
      {"the object moved without a namespace echo",
       "UPDATE local_objects SET current_placement='" + elsewhere + "' WHERE local_object_id=" + x(created_object_hex),
       false},
      {"the creation not yet applied to the item",
       "UPDATE item_runtime_states SET applied_revision=7 WHERE item_id='item-1'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    run(created_history(2));
    if (!c.setup.empty()) run(loose(c.setup + ";"));
    auto r = certify();
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(r->has_value(), c.certified);
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(NamespaceSourceCertificationTest, certify_namespace_source_passes_store_failures_on) {
  struct Case {
    const char* name;
    std::string history;
    core::StoreErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"source events not a JSON array", created_history(1, "{}"), core::StoreErrorKind::invalid_stored_data},
      {"source events not texts", created_history(1, "[1]"), core::StoreErrorKind::invalid_stored_data},
      {"an echo without a placement",
       created_history(1, "", "NULL"),
       core::StoreErrorKind::sqlite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    run(loose(c.history));
    auto r = certify();
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is_database()) << r.error().describe();
    EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(r.error().database.kind, c.kind);
    EXPECT_FALSE(r.error().database.sqlite_code.has_value());
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

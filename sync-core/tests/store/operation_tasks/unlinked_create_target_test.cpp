#include "store/operation_tasks/unlinked_create_target.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/payload.h"
#include "model/operation/samples.h"
#include "store/operation_store/journal_insert.h"
#include "store/observations/namespace_echo_chain.h"
#include "store/roots/target_placement.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// Scope "scope-1" at "/Shared" whose root "sroot" (not yet applied) holds the
// settled folder "docs" ("Docs") and in it the settled folder "sub" ("Sub"),
// each holding its name through one item reservation; "sub" is linked to a
// local folder.
std::string tree_rows() {
  const auto folder = [](const std::string& id, const std::string& parent, const std::string& name, int revision) {
    return "INSERT INTO sync_tree_items VALUES ('root-a','" + id + "','" + parent + "','scope-1','folder','" + name +
           "'," + std::to_string(revision) + ",0,0,1,NULL,NULL);"
           "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
           "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
           "pin_intent) VALUES ('root-a','" + id + "','scope-1'," + std::to_string(revision) +
           ",'active','present','online_only','clean','none','none','unspecified');";
  };
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/Shared','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','sroot',NULL,'scope-1','folder','Shared',0,0,0,1,NULL,NULL);"
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','sroot');" +
         folder("docs", "sroot", "Docs", 2) + folder("sub", "docs", "Sub", 3) +
         "INSERT INTO namespace_reservations VALUES "
         "('root-a','scope-1','sroot','shared/docs','item','docs',NULL,'Docs'),"
         "('root-a','scope-1','docs','shared/docs/sub','item','sub',NULL,'Sub');"
         "INSERT INTO local_objects VALUES ('root-a'," + x(folder_object_hex) + "," + x(folder_key_hex) +
         ",1,555,X'0102030405060708',300,'folder','present','clean','sub','scope-1','" +
         placement_json("sub", "Sub", "root_anchor", root_dir_hex) + "',0,0,1,NULL,NULL,NULL,NULL,'ev-f',0,2);";
}

class TargetPlacementTest : public LocalObjectStoreTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    run(tree_rows());
  }
  std::expected<std::vector<std::string>, core::PlacementResolutionError> resolve(
      std::optional<std::string_view> parent, std::optional<std::string_view> leaf,
      std::string_view scope = "scope-1") {
    return core::resolve_remote_item_target_placement(store(), as_root("root-a"), scope, parent, std::nullopt, leaf,
                                                      std::nullopt);
  }
};

TEST_F(TargetPlacementTest, a_new_child_is_placed_under_its_reserved_ancestry) {
  using V = std::vector<std::string>;
  EXPECT_EQ(resolve("sub", "new.txt"), (V{"Shared", "Docs", "Sub", "new.txt"}));
  EXPECT_EQ(resolve("sroot", "new.txt"), (V{"Shared", "new.txt"}));
  EXPECT_EQ(resolve(std::nullopt, "new.txt"), (V{"Shared", "new.txt"}));
  // An existing item, no leaf.
  EXPECT_EQ(core::resolve_remote_item_target_placement(store(), as_root("root-a"), "scope-1", std::nullopt,
                                                       std::string_view("sub"), std::nullopt, std::nullopt),
            (V{"Shared", "Docs", "Sub"}));
}

TEST_F(TargetPlacementTest, every_broken_link_of_the_ancestry_refuses) {
  using E = core::PlacementResolutionError;
  struct Case {
    const char* name;
    std::string change;
    std::optional<std::string_view> leaf;
    E expected;
  };
  const std::vector<Case> cases = {
      {"ancestor reservation missing", "DELETE FROM namespace_reservations WHERE reservation_owner_id='docs';",
       "a.txt", E::invalid},
      {"ancestor reserved under another name", "UPDATE namespace_reservations SET selected_name='docs' "
       "WHERE reservation_owner_id='docs';", "a.txt", E::invalid},
      {"ancestor reserved twice", "INSERT INTO namespace_reservations VALUES "
       "('root-a','scope-1','sroot','shared/docs2','item','docs',NULL,'Docs');", "a.txt", E::invalid},
      {"ancestor placeholder missing",
       "UPDATE item_runtime_states SET placeholder_presence='missing' WHERE item_id='docs';", "a.txt", E::invalid},
      {"start not applied", "UPDATE item_runtime_states SET applied_revision=2 WHERE item_id='sub';", "a.txt",
       E::invalid},
      {"start tombstoned", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='sub';", "a.txt", E::invalid},
      {"chain loops", "UPDATE sync_tree_items SET parent_item_id='sub' WHERE item_id='docs';", "a.txt",
       E::ancestry_limit},
      {"leaf not a valid name", "", "a:b", E::invalid},
      {"leaf ending in a dot", "", "a.", E::invalid},
      {"virtual path with a trailing slash", "UPDATE sync_scopes SET virtual_path='/Shared/';", "a.txt",
       E::invalid},
      {"nothing to place", "UPDATE sync_scopes SET virtual_path='/';", std::nullopt, E::invalid},
      {"statement fails", "ALTER TABLE namespace_reservations RENAME TO gone;", "a.txt", E::database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT changed;" + c.change);
    const std::optional<std::string_view> start =
        std::string_view(c.name) == "nothing to place" ? std::nullopt : std::optional<std::string_view>("sub");
    auto r = resolve(start, c.leaf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    run("ROLLBACK TO changed; RELEASE changed;");
  }
  auto r = resolve("sub", "a.txt", "scope-2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), E::invalid);
}

// The upload "up-new" that creates "new.txt" in "sub", with its create echo.
struct Create {
  core::UploadContentPayloadV1 upload = [] {
    auto p = op::plain_upload();
    p.expected_item_id.clear();
    p.expected_parent_item_id = "sub";
    p.expected_revision = 0;
    p.unlinked_file_create = true;
    return p;
  }();
  std::string intent = "'upload_content'";
  std::string component = "new.txt";
  bool echo = true;

  std::string sql() const {
    const std::string object = x(object_id_hex);
    const std::string placement = quoted(placement_json("new.txt", component, "platform_directory", folder_key_hex));
    std::string s = "INSERT INTO operation_tasks VALUES ('root-a','up-new','plan-c',1," + intent +
                    ",'transfer','p3_user_mutation','[\"ev-c\"]','[\"sub\"]',NULL,'[]'," +
                    Chain::document(core::OperationPayload(upload)) + ",'idem-up-new',1);";
    s += "INSERT INTO local_objects VALUES ('root-a'," + object + "," + x(file_key_hex) +
         ",1,100,NULL,NULL,'file','present','dirty',NULL,NULL," + placement +
         ",10,0,1,NULL,NULL,NULL,NULL,'ev-c',0,1);";
    s += "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "after_placement,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-c'," +
         object + ",1,'watcher_scan','created'," + x(file_key_hex) + ",1,100,10,0," + placement +
         ",'pending',0,1,zeroblob(32));";
    if (echo) {
      s += "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_parent_item_id,"
           "expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
           "created_unix_ms) VALUES ('root-a',1,'up-new'," + x(hex(32, 0x31)) + "," + object +
           ",1,'file_create','file','sub','fp',10," + placement + ",'pending','pending','pending',0);";
    }
    return s;
  }
};

class UnlinkedCreateTargetTest : public TargetPlacementTest {
 protected:
  std::expected<std::optional<core::UnlinkedCreateTarget>, core::StoreError> target(const Create& create) {
    run(create.sql());
    const std::string before = snapshot();
    auto r = core::resolve_unlinked_create_target(store(), as_root("root-a"), as_operation("up-new"));
    EXPECT_EQ(snapshot(), before);
    return r;
  }
};

TEST_F(UnlinkedCreateTargetTest, the_create_lands_under_its_parent_with_the_recorded_components) {
  Create create;
  create.upload.unlinked_create_request_components = std::vector<std::string>{"Shared", "Docs", "Sub", "new.txt"};
  auto r = target(create);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  ASSERT_TRUE(r->has_value());
  const auto& t = **r;
  EXPECT_EQ(t.parent_item_id, "sub");
  EXPECT_EQ(t.request_components, (std::vector<std::string>{"Shared", "Docs", "Sub", "new.txt"}));
  EXPECT_EQ(t.checksum_text, "c8c9cacbcccdcecfd0d1d2d3d4d5d6d7");
  EXPECT_EQ(t.client_mutation_id, op::seq(120));
  EXPECT_EQ(t.content_size, 10u);
}

TEST_F(UnlinkedCreateTargetTest, a_parent_that_is_a_scope_root_and_a_multipart_checksum) {
  Create create;
  create.upload = op::multipart_upload();
  create.upload.expected_item_id.clear();
  create.upload.expected_revision = 0;
  create.upload.unlinked_file_create = true;
  create.upload.expected_parent_item_id = "sroot";
  auto& contract = std::get<core::OrderedMultipartMd5V1>(*create.upload.checksum_contract);
  contract.part_count = 3;
  auto r = target(create);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  ASSERT_TRUE(r->has_value());
  // Resolved now, since none were recorded.
  EXPECT_EQ((*r)->request_components, (std::vector<std::string>{"Shared", "new.txt"}));
  EXPECT_EQ((*r)->checksum_text, "000102030405060708090a0b0c0d0e0f-3");
}

TEST_F(UnlinkedCreateTargetTest, other_operations_are_not_creates) {
  Create other_intent;
  other_intent.intent = "'upsert_metadata'";
  Create linked;
  linked.upload = op::plain_upload();
  for (const Create* c : {&other_intent, &linked}) {
    run("SAVEPOINT fresh");
    auto r = target(*c);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(r->has_value());
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

struct Refusal {
  const char* name;
  std::function<void(Create&)> change;
  std::string after;
  core::StoreErrorKind expected;
};

const Refusal refusals[] = {
    {"no_create_echo", [](Create& c) { c.echo = false; }, "", core::StoreErrorKind::sqlite},
    {"components_recorded_before_the_parent_was_renamed",
     [](Create& c) {
       c.upload.unlinked_create_request_components = std::vector<std::string>{"Shared", "Old", "Sub", "new.txt"};
     },
     "", core::StoreErrorKind::invalid_stored_data},
    {"parent_with_no_scope", [](Create& c) { c.upload.expected_parent_item_id = "docs"; }, "",
     core::StoreErrorKind::invalid_stored_data},
    {"component_not_a_valid_name", [](Create& c) { c.component = "new?.txt"; }, "",
     core::StoreErrorKind::invalid_stored_data},
    {"ancestor_no_longer_settled", {},
     "UPDATE item_runtime_states SET placeholder_presence='missing' WHERE item_id='docs';",
     core::StoreErrorKind::invalid_stored_data},
    {"undecodable_payload", {}, "", core::StoreErrorKind::invalid_stored_data},
};

// One store per case: the create opens its own transaction.
class UnlinkedCreateRefusalTest : public UnlinkedCreateTargetTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UnlinkedCreateRefusalTest, refuses_with_its_failure_and_writes_nothing) {
  const Refusal& c = GetParam();
  Create create;
  if (c.change) c.change(create);
  if (!c.after.empty()) run(c.after);
  if (std::string_view(c.name) == "undecodable_payload") {
    // A task whose stored document does not decode.
    run(create.sql());
    run("INSERT INTO operation_tasks VALUES ('root-a','up-bad','plan-c',1,'upload_content','transfer',"
        "'p3_user_mutation','[]','[]',NULL,'[]','{\"payload\":{\"UploadContent\":1}}','idem-up-bad',2);");
    auto r = core::resolve_unlinked_create_target(store(), as_root("root-a"), as_operation("up-bad"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().database.kind, c.expected);
    return;
  }
  auto r = target(create);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_database());
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(r.error().database.kind, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnlinkedCreateRefusalTest, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

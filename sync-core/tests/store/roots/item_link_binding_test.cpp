#include <gtest/gtest.h>

#include "store/roots/item_link_binding.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

#include <string>

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using ItemLinkBinding = FreshStoreTest;

TEST_F(ItemLinkBinding, a_negative_revision_is_refused_before_any_read) {
  const RootKey root = RootKey::from("r").value();
  auto negative = item_link_binding_check(store(), root, "i", "s", -1, false);
  ASSERT_FALSE(negative);
  EXPECT_FALSE(negative.error().database);

  for (bool present : {false, true}) {
    auto none = item_link_binding_check(store(), root, "i", "s", 0, present);
    ASSERT_TRUE(none) << none.error().database->describe();
    EXPECT_FALSE(*none);
  }

  auto shape = conn().describe_statement(item_link_binding_sql);
  ASSERT_TRUE(shape) << shape.error().describe();
  EXPECT_EQ(shape->parameter_count, 5);
  EXPECT_EQ(shape->column_count, 1);
  EXPECT_EQ(shape->trailing_text, "");
}

// Item "i" with a planned link, created locally by "create-1" (echoed at
// revision 7) and bound by "bind-1", whose attempt is runnable.
std::string bound_item() {
  const std::string object = "x'" + std::string(64, '1') + "'";
  const std::string payload =
      "{\"payload\":{\"PlaceholderMaterialization\":{\"task\":{\"CreatePlaceholder\":{\"materialization_mode\":"
      "\"BindExistingResident\",\"parent_operation_id\":\"create-1\"}},\"binding\":{\"identity_generation\":2}}}}";
  return loose(
      "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,link_state) VALUES"
      "('r','i','s',zeroblob(32),2,'planned');"
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "platform_identity_generation) VALUES('r','i','s',7,'active','missing','online_only','clean','none','none',"
      "'none',2);"
      "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,creation_evidence,"
      "observed_usn,journal_id,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,"
      "current_size,current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES"
      "('r'," + object + "," + object + ",2,0,9,zeroblob(8),'file','present','awaiting_remote_echo','i','s',"
      "'{\"p\":1}',5,0,3,'ev',0,1);"
      "INSERT INTO root_authority_state VALUES('r',1,0);"
      "INSERT INTO operation_tasks VALUES('r','bind-1','plan',1,'create_placeholder','platform','p2_safety','[]',"
      "'[\"i\"]',7,'[]','" + payload + "','idem-bind',20),('r','create-1','plan',1,'upload_content','transfer',"
      "'p3_user_mutation','[]','[]',NULL,'[]','{}','idem-create',10);"
      "INSERT INTO operation_dependencies(root_key,operation_id,depends_on_operation_id) VALUES"
      "('r','bind-1','create-1');"
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_parent_item_id,expected_size,"
      "expected_placement,response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES"
      "('r',1,'create-1',zeroblob(32)," + object + ",3,'file_create','file','parent',5,'{\"p\":1}','responded',"
      "'pending','echoed',7,0);"
      "INSERT INTO operation_attempts VALUES('r','create-1',1,'succeeded',1,NULL,1,2,0,NULL,0),"
      "('r','bind-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0);"
      "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
      "tombstone,owner_id) VALUES('r','i','parent','s','file','a.txt',7,0,0,'o');");
}

TEST_F(ItemLinkBinding, answers_for_the_exact_bind_of_an_echoed_create) {
  struct Case {
    const char* name;
    std::string change;
    bool planned_only;  // flag off
    bool with_present;  // flag on
  };
  const Case cases[] = {
      {"planned link, runnable bind", "", true, true},
      {"another revision asked", "UPDATE item_runtime_states SET applied_revision=8;", false, false},
      {"bind retried later", "UPDATE operation_attempts SET state='waiting_retry',failure_category='interrupted',"
                             "not_before_unix_ms=9000000000000 WHERE operation_id='bind-1';",
       false, true},
      {"bind retry due", "UPDATE operation_attempts SET state='waiting_retry',failure_category='interrupted',"
                         "not_before_unix_ms=0 WHERE operation_id='bind-1';",
       true, true},
      {"a second dependency", "INSERT INTO operation_dependencies VALUES('r','bind-1','other');", false, false},
      {"the create's attempt did not succeed",
       "UPDATE operation_attempts SET state='blocked',failure_category='offline' WHERE operation_id='create-1';", false,
       false},
      {"the link already present",
       "UPDATE platform_item_links SET link_state='present',last_validated_usn=9,platform_local_identity=x'" +
           std::string(64, '1') + "';UPDATE item_runtime_states SET placeholder_presence='present';"
           "UPDATE local_objects SET dirty_state='clean';"
           "UPDATE operation_attempts SET state='succeeded' WHERE operation_id='bind-1';",
       false, true},
  };
  const RootKey root = RootKey::from("r").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(bound_item());
    if (!c.change.empty()) exec(loose(c.change));
    auto off = item_link_binding_check(store(), root, "i", "s", 7, false);
    auto on = item_link_binding_check(store(), root, "i", "s", 7, true);
    ASSERT_TRUE(off && on);
    EXPECT_EQ(*off, c.planned_only);
    EXPECT_EQ(*on, c.with_present);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

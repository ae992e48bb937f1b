#pragma once

// item-1 (a.txt, revision 5, 10 bytes) as a clean, present, online-only
// placeholder whose local object is validated on its present link.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/placeholder_plan_rows.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::test {

inline core::PlatformKey online_only_object_key() { return placeholder_rows::file_platform_key(0x07); }

// The placement text as stored (the helper gives it as a quoted literal).
inline std::string stored_placement(std::string_view component, std::string_view collision_key) {
  std::string literal = replaced(placement(component), "\"collision_key\":\"" + std::string(component) + "\"",
                                 "\"collision_key\":\"" + std::string(collision_key) + "\"");
  return literal.substr(1, literal.size() - 2);
}

// item-1 (a.txt, revision 5, 10 bytes) as a clean, present, online-only
// placeholder on a present link of epoch 1, its local object (creation 11,
// journal 0x0102030405060708) validated at USN 40.
class OnlineOnlyPlaceholderTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(placeholder_rows::seed_sql);
    auto plan = placeholder_rows::plan_item_1(store());
    ASSERT_TRUE(plan) << plan.error().describe();
    exec("INSERT INTO scope_root_identities(root_key,scope_id,item_id) VALUES ('root-a','scope-1','folder-1');"
         "UPDATE platform_item_links SET link_state='present',platform_local_identity=x'" + online_only_object_key().hex() +
         "',last_validated_usn=40 WHERE item_id='item-1';"
         "UPDATE item_runtime_states SET placeholder_presence='present' WHERE item_id='item-1';"
         "DELETE FROM operation_attempts; DELETE FROM operation_tasks;"
         "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
         "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
         "last_event_unix_ms,last_order) VALUES ('root-a',zeroblob(32),x'" + online_only_object_key().hex() +
         "',1,11,x'0102030405060708',40,'file','present','clean','item-1','scope-1'," + placement("a.txt") +
         ",10,0,1,'ev',0,1);");
  }
};

}  // namespace velmora::test

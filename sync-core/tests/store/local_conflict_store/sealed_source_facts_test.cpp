#include "store/local_conflict_store/sealed_source_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// Conflict c-1 waiting for its preservation at tail generation 2, whose
// source was sealed under authority generation 1; pres-2 has no checkpoint.
std::string sealed_scene() {
  return "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
         "source_events_json,active_tail_generation,selected_conflict_placement_json) VALUES ('c-1','root-a',"
         "'item-1','scope-1','unique_content','preservation_pending','[]',2,'{\"component\":\"a (1).txt\"}');"
         "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
         "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id) VALUES "
         "('root-a','c-1','item-1',2,3,'preservation_pending'," + blob(37, 0) + ",1,'pres-2');"
         "INSERT INTO local_conflict_sources(root_key,conflict_id,generation,authority_generation,local_object_id,"
         "platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,journal_id,usn,placement,"
         "canonical_snapshot,source_relationship,phase) VALUES ('root-a','c-1',2,1," + blob(32, 0x0a) + "," +
         blob(32, 0x4b) + ",1,3,100,0,10,X'0102030405060708',400,'{}','{}','original','source_sealed');";
}

class SealedSourceFacts : public FreshStoreTest {
 protected:
  core::sql::Result<core::SealedConflictSourceFacts> load(std::int64_t authority = 1, std::int64_t generation = 2) {
    return core::load_sealed_conflict_source_facts(conn(), as_root("root-a"), authority, "c-1", generation);
  }
};

TEST_F(SealedSourceFacts, a_sealed_source_reads_until_its_preservation_starts) {
  struct Case {
    const char* name;
    std::string change;
    bool found;
  };
  const Case cases[] = {
      {"sealed and waiting", "", true},
      {"the preservation wrote its checkpoint",
       "INSERT INTO preservation_checkpoints(root_key,operation_id,attempt_number,attempt_identity,family_id,"
       "family_generation,operation_revision,lease_generation,work_revision,frozen_local_sequence,"
       "frozen_source_identity,frozen_fingerprint,destination_fingerprint,phase,checkpoint_order) VALUES "
       "('root-a','pres-2',1," + blob(37, 1) + ",'c-1',2,1,1,1,3," + blob(32, 3) + ",'fp','dfp','blocked',0);",
       false},
      {"a source not sealed", "UPDATE local_conflict_sources SET phase='awaiting_source';", false},
      {"a conflict past its preservation", "UPDATE conflict_records SET conflict_state='preserving_local';", false},
      {"an older tail", "UPDATE conflict_records SET active_tail_generation=3;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(sealed_scene() + c.change));
    auto row = load();
    if (!c.found) {
      ASSERT_FALSE(row);
      EXPECT_TRUE(row.error().is_no_rows()) << row.error().describe();
      continue;
    }
    ASSERT_TRUE(row) << row.error().describe();
    EXPECT_EQ(*row, (core::SealedConflictSourceFacts{"c-1", 2, "pres-2", "scope-1", "{\"component\":\"a (1).txt\"}"}));
    EXPECT_TRUE(load(2).error().is_no_rows()) << "another authority generation";
    EXPECT_TRUE(load(1, 1).error().is_no_rows()) << "another conflict generation";
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

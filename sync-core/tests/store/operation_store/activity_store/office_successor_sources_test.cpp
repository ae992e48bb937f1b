#include "store/operation_store/activity_store/office_successor_sources.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::string_view snapshot = R"({"item_id":"item-1","revision":4,"scope_id":"scope-1"})";

std::array<std::uint8_t, 32> bytes(std::uint8_t b) {
  std::array<std::uint8_t, 32> out{};
  out.fill(b);
  return out;
}

// The plain-successor source of `conflict` at `generation` for object 0x0a
// at sequence generation + 2 unless given (journal 0102..08, USN 400, base 4/2/"bf"), saved under link
// token 0x77..77 for the snapshot above.
std::string source(const std::string& conflict, int generation, const std::string& phase = "awaiting_source",
                   int sequence = 0) {
  return "INSERT INTO local_conflict_sources(root_key,conflict_id,generation,authority_generation,local_object_id,"
         "platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,journal_id,usn,placement,"
         "canonical_snapshot,source_link_token,source_relationship,frozen_base_revision,frozen_base_version,"
         "frozen_base_fingerprint,phase) VALUES ('root-a','" + conflict + "'," + std::to_string(generation) +
         ",1," + x(object_id_hex) + "," + x(file_key_hex) + ",1," + std::to_string(sequence ? sequence : generation + 2) +
         ",100,0,10,X'0102030405060708',400,'" + object_placement(false) + "','" + std::string(snapshot) + "'," +
         blob(32, 0x77) + ",'office_plain_successor',4,2,'bf','" + phase + "');";
}

std::string family(const std::string& conflict, int tail, const std::string& state = "detected") {
  return "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
         "source_events_json,active_tail_generation) VALUES ('" + conflict + "','root-a','item-1','scope-1',"
         "'unique_content','" + state + "','[]'," + std::to_string(tail) + ");";
}

// item-1 live in scope-1 at `revision`; the dirty file 0x0a at sequence 3
// with the source's facts.
std::string scene(int revision) {
  return "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.txt'," +
         std::to_string(revision) + ",0,0,1,10,'h');"
         "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
         "current_placement,current_size,current_modified_100ns,local_change_sequence,base_remote_revision,"
         "base_content_version,base_content_size,base_fingerprint,last_event_id,last_event_unix_ms,last_order) "
         "VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) + ",1,100,X'0102030405060708',401,'file',"
         "'present','dirty','item-1','scope-1','" + object_placement(false) + "',10,0,3,4,2,10,'bf','ev-1',0,1);";
}

class OfficeSuccessorSources : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows());
  }

  std::vector<std::string> by_link(std::int64_t revision = 4) {
    auto rows = core::collect_successor_sources_by_link(conn(), "root-a", bytes(0x77), "item-1", revision);
    EXPECT_TRUE(rows) << rows.error().describe();
    return names(rows);
  }
  std::vector<std::string> by_object(std::int64_t sequence = 3, std::int64_t generation = 1) {
    auto rows = core::collect_successor_sources_by_object(conn(), "root-a", bytes(0x0a), sequence, generation);
    EXPECT_TRUE(rows) << rows.error().describe();
    return names(rows);
  }
  static std::vector<std::string> names(const core::sql::Result<std::vector<core::LocalConflictSourceReference>>& rows) {
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.conflict_id + "/" + std::to_string(r.generation));
    }
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_F(OfficeSuccessorSources, by_link_finds_each_conflicts_first_source_while_the_item_moved_on) {
  exec(loose(scene(5) + family("c-1", 2) + source("c-1", 1) + source("c-1", 2)));
  EXPECT_EQ(by_link(), Names{"c-1/1"});
  EXPECT_EQ(by_link(3), Names{});
  // A second conflict with the same snapshot: both are returned, so the caller sees two.
  exec(loose(family("c-2", 1) + source("c-2", 1, "awaiting_source", 9)));
  EXPECT_EQ(by_link(), (Names{"c-1/1", "c-2/1"}));
  // The item no longer newer than the snapshot, or gone: nothing.
  exec("UPDATE sync_tree_items SET revision=4 WHERE item_id='item-1'");
  EXPECT_EQ(by_link(), Names{});
  exec("UPDATE sync_tree_items SET revision=6,tombstone=1 WHERE item_id='item-1'");
  EXPECT_EQ(by_link(), Names{});
}

TEST_F(OfficeSuccessorSources, by_object_finds_the_active_source_of_the_unchanged_dirty_file) {
  struct Case {
    const char* name;
    std::string change;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"active tail awaiting its source", "", Names{"c-1/2"}},
      {"source already releasing", "UPDATE local_conflict_sources SET phase='original_releasing';", Names{}},
      {"family resolved", "UPDATE conflict_records SET conflict_state='resolved';", Names{}},
      {"file changed again", "UPDATE local_objects SET local_change_sequence=4;", Names{}},
      {"USN below the source's", "UPDATE local_objects SET observed_usn=399;", Names{}},
      {"another base", "UPDATE local_objects SET base_fingerprint='other';", Names{}},
      {"a replacement lane leaves the file",
       "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES ('root-a'," +
           x(object_id_hex) + "," + blob(32, 0x0b) + ");",
       Names{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(scene(5) + family("c-1", 2) + source("c-1", 1, "copy_durable") + source("c-1", 2)));
    exec(loose(c.change));
    EXPECT_EQ(by_object(), c.expected);
  }
  // Another authority generation than the root's active one finds nothing.
  EXPECT_EQ(by_object(3, 2), Names{});
}

TEST_F(OfficeSuccessorSources, a_negative_generation_fails_the_whole_collection) {
  exec(loose(scene(5) + family("c-1", 2) + family("c-2", 1) + source("c-1", 1) + source("c-2", 1, "awaiting_source", 9) +
             "UPDATE local_conflict_sources SET generation=-1 WHERE conflict_id='c-2';"));
  auto rows = core::collect_successor_sources_by_link(conn(), "root-a", bytes(0x77), "item-1", 4);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().column, 1);
}

TEST_F(OfficeSuccessorSources, completion_counts_read_the_notice_table_of_the_root) {
  auto missing = core::read_completion_kind_counts(conn(), "root-a");
  EXPECT_FALSE(missing);  // nobody made the table yet
  exec("CREATE TEMP TABLE completion_notification_files(root_key TEXT NOT NULL,item_id TEXT NOT NULL,"
       "item_kind TEXT NOT NULL CHECK (item_kind IN ('file','folder')),PRIMARY KEY (root_key,item_id))");
  auto empty = core::read_completion_kind_counts(conn(), "root-a");
  ASSERT_TRUE(empty) << empty.error().describe();
  EXPECT_EQ(empty->file_count, 0);
  EXPECT_EQ(empty->folder_count, 0);
  exec("INSERT INTO temp.completion_notification_files VALUES ('root-a','a','file'),('root-a','b','file'),"
       "('root-a','c','folder'),('root-b','d','folder')");
  auto counted = core::read_completion_kind_counts(conn(), "root-a");
  ASSERT_TRUE(counted) << counted.error().describe();
  EXPECT_EQ(counted->file_count, 2);
  EXPECT_EQ(counted->folder_count, 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

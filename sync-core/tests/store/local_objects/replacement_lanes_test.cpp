#include "store/local_objects/replacement_lanes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "store/operation_tasks/replacement_lineage.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const std::string here = object_placement(false);
const std::string renamed = placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex);
const std::string journal_one = "X'0000000000000001'";

std::string object_row(std::uint8_t id, std::uint8_t key, int usn, const std::string& lifecycle,
                       const std::string& state, const std::string& link, const std::string& placement, int sequence,
                       const std::string& base, const std::string& last_event, int order,
                       const std::string& kind = "file") {
  const auto key_kind = kind == "file" ? core::PlatformKeyKind::file : core::PlatformKeyKind::folder;
  return "INSERT INTO local_objects VALUES ('root-a'," + blob(32, id) + "," + x(key_hex(key_kind, key)) + ",1,0," +
         journal_one + "," + std::to_string(usn) + ",'" + kind + "','" + lifecycle + "','" + state + "'," + link +
         ",'" + placement + "',5,0," + std::to_string(sequence) + "," + base + ",'" + last_event + "',0," +
         std::to_string(order) + ");";
}

std::string entry_row(const std::string& event, std::uint8_t id, std::uint8_t key, int sequence,
                      const std::string& source, const std::string& kind, const std::string& usn,
                      const std::string& before, const std::string& after, const std::string& status, int order,
                      const std::string& planned = "NULL") {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,planned_operation_id,status,"
         "observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','" + event + "'," + blob(32, id) + "," +
         std::to_string(sequence) + ",'" + source + "','" + kind + "'," +
         x(key_hex(core::PlatformKeyKind::file, key)) + ",1,0," + (usn == "NULL" ? "NULL" : journal_one) + "," +
         usn + ",5,0," + before + "," + after + "," + planned + ",'" + status + "',0," + std::to_string(order) + ",zeroblob(32));";
}

// The clean linked file 0xa1 at USN 30 was renamed away and the file 0xb1 a
// scan found at USN 40 (created, then written) took its name; the rename's
// proposal was accepted and the replacement applied and committed.
class LaneReopenTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(owner_scope_item_rows("item-1") +
         object_row(0xa1, 0xa2, 30, "present", "clean", "'item-1','scope-1'", here, 1, "8,5,'fp-8',2", "ev-ren", 1) +
         object_row(0xb1, 0xb2, 40, "present", "dirty", "NULL,NULL", here, 2, "NULL,NULL,NULL,NULL", "ev-new-2", 2) +
         entry_row("ev-ren", 0xa1, 0xa2, 1, "cfapi", "renamed", "NULL", "'" + here + "'", "'" + renamed + "'",
                   "pending", 1) +
         entry_row("ev-new-1", 0xb1, 0xb2, 1, "watcher_scan", "created", "35", "NULL", "'" + here + "'", "pending",
                   2) +
         entry_row("ev-new-2", 0xb1, 0xb2, 2, "watcher_scan", "content_modified", "40", "NULL", "'" + here + "'",
                   "coalesced", 3) +
         "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
         "local_object_id,sequence,proposal_kind,source_placement,destination_placement,decision_state,"
         "completion_state,created_unix_ms,deadline_unix_ms) VALUES ('root-a','prop-1',zeroblob(32),'ev-ren'," +
         blob(32, 0xa1) + ",1,'rename','" + here + "','" + renamed + "','accepted','pending',0,1000);");
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto applied = core::apply_replacement_proposal(
        store(), as_root("root-a"), core::LocalObjectId(filled<32>(0xb1)),
        core::ReplacementProposalFacts{.old_local_object_id = core::LocalObjectId(filled<32>(0xa1)),
                                       .linked_item_id = "item-1",
                                       .linked_scope_id = "scope-1",
                                       .base_fingerprint = "fp-8",
                                       .event_id = "ev-ren",
                                       .proposal_id = "prop-1",
                                       .base_remote_revision = 8,
                                       .base_content_size = 5,
                                       .base_content_version = 2});
    ASSERT_TRUE(applied) << applied.error().describe();
    ASSERT_TRUE(tx->commit());
    store_.reset();
  }
};

TEST_F(LaneReopenTest, a_store_holding_an_applied_replacement_reopens) {
  auto c = core::sql::Connection::open(path(), core::sql::OpenMode::read_only);
  ASSERT_TRUE(c);
  auto r = core::validate_replacement_lanes(*c);
  ASSERT_TRUE(r) << r.error().describe();
  auto reopened = core::create_state_store_file(path());
  ASSERT_TRUE(reopened) << reopened.error().describe();
}

// The rows such a replacement leaves: 0xa1 (USN 30, sequence 1) replaced by
// 0xb1 (USN 40), linked to item-1, whose scan entries are settled. Each field
// bends one fact of the lane.
struct LaneRows {
  std::string old_lifecycle = "replaced";
  std::string old_kind = "file";
  std::string old_placement = here;
  std::string old_link = "'item-1','scope-1'";
  std::string new_lifecycle = "present";
  std::string new_link = "'item-1','scope-1'";
  int new_usn = 40;
  int new_sequence = 2;
  std::string last_event = "ev-new-2";
  // The entry at sequence 2.
  std::string second_kind = "content_modified";
  int second_usn = 40;
  std::uint8_t second_key = 0xb2;
  std::string second_after = here;
  std::string lane_root = "root-a";
  std::string terminal_scan_id = "NULL";
  std::string extra;

  std::string sql() const {
    return owner_scope_item_rows("item-1") +
           object_row(0xa1, 0xa2, 30, old_lifecycle, "clean", old_link, old_placement, 1, "8,5,'fp-8',2", "ev-ren",
                      1, old_kind) +
           object_row(0xb1, 0xb2, new_usn, new_lifecycle, "dirty", new_link, here, new_sequence, "8,5,'fp-8',2",
                      last_event, 2) +
           entry_row("ev-ren", 0xa1, 0xa2, 1, "cfapi", "renamed", "NULL", "'" + here + "'", "'" + renamed + "'",
                     "settled", 1) +
           entry_row("ev-new-1", 0xb1, 0xb2, 1, "watcher_scan", "created", "35", "NULL", "'" + here + "'",
                     "settled", 2) +
           entry_row("ev-new-2", 0xb1, second_key, 2, "watcher_scan", second_kind,
                     std::to_string(second_usn), "NULL", "'" + second_after + "'", "settled", 3) +
           extra + "INSERT INTO local_replacement_lanes VALUES ('" + lane_root + "'," + blob(32, 0xa1) + "," +
           blob(32, 0xb1) + "," + terminal_scan_id + ");";
  }
};

// A later edit of 0xb1 at sequence 3 and USN 40, its latest.
const std::string third_edit =
    entry_row("ev-new-3", 0xb1, 0xb2, 3, "watcher_scan", "content_modified", "40", "NULL", "'" + here + "'",
              "settled", 4);

class LaneRowsTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    store_.reset();
  }
  void write(const std::string& sql) {
    auto c = core::sql::Connection::open(path(), core::sql::OpenMode::read_write);
    ASSERT_TRUE(c);
    auto r = c->execute_batch("PRAGMA ignore_check_constraints=ON; PRAGMA foreign_keys=OFF;" + sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n in " << sql;
  }
  std::expected<void, core::StoreError> validate() {
    auto c = core::sql::Connection::open(path(), core::sql::OpenMode::read_only);
    EXPECT_TRUE(c);
    return core::validate_replacement_lanes(*c);
  }
};

TEST_F(LaneRowsTest, a_sound_lane_is_accepted_and_the_store_opens) {
  struct Case {
    const char* name;
    LaneRows rows;
  };
  LaneRows adopted;  // 0xb1's first edit carried the old journal at USN 38
  adopted.new_sequence = 3;
  adopted.last_event = "ev-new-3";
  adopted.second_usn = 38;
  adopted.extra = third_edit;
  LaneRows both_unlinked;
  both_unlinked.old_link = both_unlinked.new_link = "NULL,NULL";
  LaneRows replaced_again;  // 0xb1 was itself replaced by 0xc1
  replaced_again.new_lifecycle = "replaced";
  replaced_again.extra =
      object_row(0xc1, 0xc2, 50, "present", "dirty", "'item-1','scope-1'", here, 3, "8,5,'fp-8',2", "ev-c-3", 3) +
      entry_row("ev-c-3", 0xc1, 0xc2, 3, "watcher_scan", "content_modified", "50", "NULL", "'" + here + "'",
                "settled", 5) +
      "INSERT INTO local_replacement_lanes VALUES ('root-a'," + blob(32, 0xb1) + "," + blob(32, 0xc1) + ",NULL);";
  const std::vector<Case> cases = {{"next edit after the old one", {}},
                                   {"adopted journal, edited again", adopted},
                                   {"both unlinked", both_unlinked},
                                   {"new file replaced in turn", replaced_again}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write(c.rows.sql());
    auto r = validate();
    ASSERT_TRUE(r) << r.error().describe();
    auto opened = core::create_state_store_file(path());
    EXPECT_TRUE(opened) << opened.error().describe();
  }
}

TEST_F(LaneRowsTest, a_lane_breaking_any_rule_refuses_the_store_and_leaves_it_alone) {
  struct Case {
    const char* name;
    LaneRows rows;
    // A lane without both of its objects is not on the lane page at all; the
    // open's foreign-key check refuses it before the page is read.
    bool orphan = false;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto bend, bool orphan = false) {
    LaneRows rows;
    bend(rows);
    cases.push_back({name, rows, orphan});
  };
  add("root key too long", [](LaneRows& l) { l.lane_root = std::string(1025, 'r'); }, true);
  add("latest event is a creation", [](LaneRows& l) {
    l.last_event = "ev-new-1";
    l.new_sequence = 1;
    l.new_usn = 35;
  });
  add("latest event left another place", [](LaneRows& l) { l.second_after = renamed; });
  add("latest event of another key", [](LaneRows& l) { l.second_key = 0xa2; });
  add("latest event at another USN", [](LaneRows& l) { l.second_usn = 39; });
  add("old object still present", [](LaneRows& l) {
    l.old_lifecycle = "present";
    l.old_link = l.new_link = "NULL,NULL";
  });
  add("new object missing", [](LaneRows& l) { l.new_lifecycle = "missing"; });
  add("objects of different kinds", [](LaneRows& l) { l.old_kind = "folder"; });
  add("old object somewhere else", [](LaneRows& l) { l.old_placement = renamed; });
  add("old object unlinked", [](LaneRows& l) { l.old_link = "NULL,NULL"; });
  add("old object in another scope", [](LaneRows& l) { l.old_link = "'item-1','scope-2'"; });
  add("new object without a USN", [](LaneRows& l) { l.new_usn = l.second_usn = 0; });
  add("edited again without adopting the old journal", [](LaneRows& l) {
    l.new_sequence = 3;
    l.last_event = "ev-new-3";
    l.second_usn = 30;
    l.extra = third_edit;
  });
  add("new object replaced and nothing took its place", [](LaneRows& l) { l.new_lifecycle = "replaced"; });
  add("old object gone", [](LaneRows& l) { l.extra = "DELETE FROM local_objects WHERE last_order=1;"; }, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write(c.rows.sql());
    auto r = validate();
    if (c.orphan) {
      EXPECT_TRUE(r) << r.error().describe();
    } else {
      ASSERT_FALSE(r) << "lane accepted";
      EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::incompatible_schema) << r.error().describe();
    }
    const auto before = file_bytes(path());
    auto opened = core::create_state_store_file(path());
    EXPECT_FALSE(opened) << "store was accepted";
    EXPECT_EQ(file_bytes(path()), before);
  }
}

// An editor's save the scan saw as creation, metadata change and content
// edit, the last one planned as an update of item-1.
TEST_F(LaneRowsTest, a_save_seen_as_three_scan_entries_is_proved_by_its_plan) {
  const std::string plan =
      "INSERT INTO operation_tasks VALUES ('root-a','plan-1','p',1,'reconcile_local_observation','local',"
      "'p4_background','[\"ev-new-3\"]','[]',NULL,'[]','{\"payload\":{\"LocalMutationPlanV1\":{"
      "\"draft_intent\":\"update_content\",\"first_sequence\":3,\"identity_generation\":1,"
      "\"lane\":{\"kind\":\"linked\",\"stable_item_id\":\"item-1\"},\"terminal_sequence\":3}}}',"
      "'idem-plan-1',1);";
  auto triple = [&](const std::string& third_status, int third_usn, int second_usn) {
    LaneRows rows;
    rows.new_sequence = 3;
    rows.last_event = "ev-new-3";
    rows.second_kind = "metadata_modified";
    rows.second_usn = second_usn;
    rows.extra = plan + entry_row("ev-new-3", 0xb1, 0xb2, 3, "watcher_scan", "content_modified",
                                  std::to_string(third_usn), "NULL", "'" + here + "'", third_status, 4, "'plan-1'");
    return rows;
  };
  write(triple("planned", 40, 35).sql());
  auto r = validate();
  EXPECT_TRUE(r) << r.error().describe();

  struct Case {
    const char* name;
    LaneRows rows;
  };
  const std::vector<Case> broken = {
      {"metadata change at another USN", triple("planned", 40, 36)},
      {"content edit settled without its echo", triple("settled", 40, 35)},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    SetUp();
    write(c.rows.sql());
    r = validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::incompatible_schema);
  }
}

TEST_F(LaneRowsTest, a_scan_found_lane_rests_on_a_bounded_scan_id) {
  // Only the lane is read here, not the terminal absence it names.
  LaneRows rows;
  rows.terminal_scan_id = "'" + std::string(1024, 's') + "'";
  write(rows.sql());
  auto r = validate();
  EXPECT_TRUE(r) << r.error().describe();
  rows.terminal_scan_id = "'" + std::string(1025, 's') + "'";
  SetUp();
  write(rows.sql());
  r = validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::incompatible_schema);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

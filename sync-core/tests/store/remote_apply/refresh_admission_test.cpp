#include "store/remote_apply/refresh_admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/remote_apply/refresh_fixture.h"
#include "store/remote_apply/refresh_selection.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace refresh_rows;

class RefreshAdmission : public RefreshStoreTest {
 protected:
  std::expected<bool, StoreError> admit(const RefreshContentAdmission& a, std::uint64_t version = 2) {
    return admit_refresh_content_version(store(), as_root("root-a"), a, version);
  }
  std::string first_attempt() {
    auto r = store().connection().query_single_row(
        "SELECT state||'/'||coalesce(failure_category,'-') FROM operation_attempts WHERE operation_id='refresh-1'"
        " AND attempt_number=0",
        {}, [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
    return r ? *r : "<none>";
  }
};

TEST_F(RefreshAdmission, records_the_version_once) {
  planned_refresh();
  auto first = admit(admission());
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_FALSE(*first);
  EXPECT_NE(tables().find("'active','present','resident','clean','content','none','unspecified',NULL,NULL,NULL,5,2,"),
            std::string::npos)
      << tables();
  const std::string after = tables();
  auto second = admit(admission());
  ASSERT_TRUE(second) << second.error().describe();
  EXPECT_TRUE(*second) << "the version is no longer pending";
  EXPECT_EQ(tables(), after);
}

TEST_F(RefreshAdmission, a_parked_first_attempt_becomes_runnable_with_its_category) {
  planned_refresh();
  ASSERT_TRUE(*block(admission()));
  auto r = admit(admission());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
  EXPECT_EQ(first_attempt(), "runnable/download_traffic_blocked");
}

TEST_F(RefreshAdmission, stale_admissions_change_nothing) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"blocked after it had started",
       "UPDATE operation_attempts SET state='blocked', failure_category='download_traffic_blocked',"
       " lease_generation=1, started_unix_ms=100"},
      {"reader scope", "UPDATE sync_scopes SET role='reader'"},
      {"attempt running", "UPDATE operation_attempts SET state='running', lease_generation=1, started_unix_ms=100"},
      {"another authority", "UPDATE root_authority_state SET active_authority_generation=NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    planned_refresh();
    exec(c.change);
    const std::string before = tables();
    auto r = admit(admission());
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_TRUE(*r);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(RefreshAdmission, a_waiting_retry_is_admitted_and_left_as_it_is) {
  planned_refresh();
  exec("UPDATE operation_attempts SET state='waiting_retry', lease_generation=1, started_unix_ms=100,"
       " failure_category='interrupted', retry_count=1, not_before_unix_ms=2000");
  auto r = admit(admission());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
  EXPECT_EQ(first_attempt(), "waiting_retry/interrupted");
}

class RefreshSelection : public RefreshStoreTest {
 protected:
  // Another planned refresh of its own item, in `lane` at `order`.
  void refresh(const std::string& op, const std::string& item_id, const std::string& lane, int order,
               std::uint8_t token) {
    item(item_id, false, token);
    exec("INSERT INTO operation_tasks VALUES ('root-a'," + q(op) + ",'plan',1,'refresh_resident_content','transfer'," +
         q(lane) + ",'[]','[\"" + item_id + "\"]',5,'[]'," + q(refresh_payload()) + "," + q("key-" + op) + "," +
         std::to_string(order) + ");"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a'," + q(op) +
         ",0,'pending');");
  }
  std::optional<std::string> selected() {
    auto r = select_refresh_resident_candidate(store(), as_root("root-a"), 77);
    EXPECT_TRUE(r) << r.error().describe();
    if (!r || !*r) return std::nullopt;
    EXPECT_EQ((*r)->dispatch_value, 77u);
    return (*r)->operation_id;
  }
};

TEST_F(RefreshSelection, lanes_then_creation_then_id) {
  EXPECT_EQ(selected(), std::nullopt);
  refresh("refresh-late-p1", "item-1", "p1_interactive", 9, 0x21);
  refresh("refresh-early-p3", "item-2", "p3_user_mutation", 1, 0x22);
  EXPECT_EQ(selected(), "refresh-late-p1");
  refresh("refresh-b", "item-3", "p0_deadline", 4, 0x23);
  refresh("refresh-a", "item-4", "p0_deadline", 4, 0x24);
  refresh("refresh-c", "item-5", "p0_deadline", 3, 0x25);
  EXPECT_EQ(selected(), "refresh-c");
  exec("DELETE FROM operation_attempts WHERE operation_id='refresh-c'; DELETE FROM operation_tasks"
       " WHERE operation_id='refresh-c'");
  EXPECT_EQ(selected(), "refresh-a");
}

TEST_F(RefreshSelection, the_candidate_carries_the_download_facts) {
  refresh("refresh-1", "item-1", "p2_safety", 0, 0x21);
  exec("UPDATE operation_attempts SET attempt_number=2, state='waiting_retry', lease_generation=1,"
       " started_unix_ms=1, failure_category='interrupted', retry_count=1, not_before_unix_ms=5");
  auto r = select_refresh_resident_candidate(store(), as_root("root-a"), 1);
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(*r);
  const RefreshResidentCandidate& c = **r;
  EXPECT_EQ(c.next_attempt_number, 3);
  EXPECT_EQ(c.item_id, "item-1");
  EXPECT_EQ(c.revision, 5);
  EXPECT_EQ(c.size, 10);
  EXPECT_EQ(c.link_identity_generation, 3);
  EXPECT_EQ(c.authority_generation, 1);
  EXPECT_EQ(c.link_token.bytes()[0], 0x21);
}

TEST_F(RefreshSelection, what_is_never_selected) {
  struct Case {
    const char* name;
    std::string change;
    bool selected;
  };
  const std::vector<Case> cases = {
      {"parked before it started",
       "UPDATE operation_attempts SET state='blocked', failure_category='download_traffic_blocked'", true},
      {"parked with a retry counted",
       "UPDATE operation_attempts SET state='blocked', failure_category='download_traffic_blocked', retry_count=1",
       false},
      {"online only",
       "UPDATE item_runtime_states SET content_presence='online_only', content_version=NULL,"
       " content_bound_revision=NULL, content_fingerprint=NULL",
       false},
      {"reader scope", "UPDATE sync_scopes SET role='reader'", false},
      {"unfinished prerequisite",
       "INSERT INTO operation_tasks VALUES ('root-a','prereq-1','plan',1,'upsert_metadata','metadata','p2_safety',"
       "'[]','[]',NULL,'[]','{}','key-prereq-1',0);"
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES"
       " ('root-a','prereq-1',0,'pending');"
       "INSERT INTO operation_dependencies VALUES ('root-a','refresh-1','prereq-1')",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    refresh("refresh-1", "item-1", "p2_safety", 0, 0x21);
    exec(c.change);
    EXPECT_EQ(selected().has_value(), c.selected);
  }
}

TEST_F(RefreshSelection, a_malformed_content_hash_is_broken_data) {
  refresh("refresh-1", "item-1", "p2_safety", 0, 0x21);
  const std::string forty(40, 'a');
  exec("UPDATE sync_tree_items SET content_hash='" + forty + "'; UPDATE item_runtime_states SET"
       " pending_content_fingerprint='" + forty + "'");
  auto r = select_refresh_resident_candidate(store(), as_root("root-a"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data) << r.error().describe();
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

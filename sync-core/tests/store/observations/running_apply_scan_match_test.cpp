#include "store/observations/running_apply_scan_match.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/placement.h"
#include "support/checked_keys.h"
#include "support/office_refresh_rows.h"
#include "support/platform_key_bytes.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::office_refresh::placement;

constexpr std::int64_t unix_epoch_100ns = 116'444'736'000'000'000;

// report.docx (item-1) being refreshed in place to revision 8 (12 bytes,
// modified at the Unix epoch) by refresh-1, whose effect has started on
// the file the object last saw at USN 50.
class RunningApplyScanMatchTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    test::StoreFileTest::SetUp();
    // The editor's rename of the office scene is left out: nothing of the
    // file is open while the refresh writes it.
    std::string scene = test::office_refresh::seed_sql();
    const auto from = scene.find("INSERT INTO local_observation_journal");
    const auto to = scene.find("INSERT INTO remote_apply_checkpoints");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
    scene.erase(from, to - from);
    seed_unchecked(scene +
                   "UPDATE remote_apply_checkpoints SET phase='effect_started';"
                   "UPDATE remote_apply_lease_facts SET expected_usn=50;"
                   "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,"
                   "reservation_owner_kind,reservation_owner_id,selected_name) VALUES ('root-a','scope-1','top','" +
                   fold_name_component("report.docx") + "','item','item-1','report.docx');");
  }

  // The scanner's fully identified report.docx at USN 60 with the facts the
  // refresh is writing.
  static ScannedEntry entry() {
    ScannedEntry e;
    e.kind_marker = ScannedEntry::file_marker;
    e.presence_flags = ScannedEntry::fully_identified_file;
    e.placement = placement("report.docx");
    e.journal_id.emplace();
    e.journal_id->fill(1);
    e.usn = 60;
    e.platform_key = PlatformKey(test::key_bytes(1, 0x42));
    e.creation_evidence = 7;
    e.identity_generation = 3;
    e.size = 12;
    e.modified_100ns = unix_epoch_100ns;
    return e;
  }

  std::expected<bool, StoreError> match(const ScannedEntry& e) {
    return scan_entry_matches_running_remote_apply(store(), test::as_root("root-a"), e);
  }
};

TEST_F(RunningApplyScanMatchTest, the_file_a_running_refresh_writes_is_the_engines_own_effect) {
  struct Case {
    std::string name;
    std::function<void(ScannedEntry&)> change;
    std::string sql;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the lease's size and time", nullptr, "", true},
      {"the object's own size and 100-ns time", [](ScannedEntry& e) {
         e.size = 10;
         e.modified_100ns = 0;
       }, "", true},
      {"any identity generation asked", [](ScannedEntry& e) { e.identity_generation = 0; }, "", true},
      {"another identity generation", [](ScannedEntry& e) { e.identity_generation = 2; }, "", false},
      {"a millisecond later", [](ScannedEntry& e) { e.modified_100ns += 10'000; }, "", false},
      {"not a whole millisecond", [](ScannedEntry& e) { e.modified_100ns += 5; }, "", false},
      {"another size", [](ScannedEntry& e) { e.size = 11; }, "", false},
      {"a USN not above the object's", [](ScannedEntry& e) { e.usn = 50; }, "", false},
      {"another component", [](ScannedEntry& e) { e.placement = placement("other.docx"); }, "", false},
      {"another creation time", [](ScannedEntry& e) { e.creation_evidence = 8; }, "", false},
      {"a folder", [](ScannedEntry& e) { e.kind_marker = ScannedEntry::folder_marker; }, "", false},
      {"not fully identified", [](ScannedEntry& e) { e.presence_flags = 0x07; }, "", false},
      {"a failure", [](ScannedEntry& e) { e.has_failure = true; }, "", false},
      {"a reparse target", [](ScannedEntry& e) { e.has_reparse_target = true; }, "", false},
      {"a hard-link peer", [](ScannedEntry& e) { e.has_hardlink_peer = true; }, "", false},
      {"no placement", [](ScannedEntry& e) { e.placement.reset(); }, "", false},
      {"no journal", [](ScannedEntry& e) { e.journal_id.reset(); }, "", false},
      {"a case-only rename without parent facts",
       [](ScannedEntry& e) {
         e.placement = test::replaced(placement("report.docx"), "\"collision_key\":\"report.docx\"",
                                      "\"collision_key\":\"Report.docx\"");
       },
       "", false},
      {"the effect not started yet", nullptr, "UPDATE remote_apply_checkpoints SET phase='running_lease'", false},
      {"the platform acknowledged it", nullptr,
       "UPDATE remote_apply_checkpoints SET phase='platform_acknowledged'", true},
      {"the writer committed it", nullptr, "UPDATE remote_apply_checkpoints SET phase='writer_committed'", false},
      {"a later attempt", nullptr,
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES "
       "('root-a','refresh-1',2,'pending')",
       false},
      {"an open entry of the file", nullptr,
       test::office_refresh::rename_at(3, "p-3", "pending", "pending", "pending", "other.docx", false) +
           "DELETE FROM preoperation_proposals", false},
      {"the name reserved for another item", nullptr,
       "UPDATE namespace_reservations SET reservation_owner_id='item-2'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    if (!c.sql.empty()) seed_unchecked(c.sql);
    ScannedEntry e = entry();
    if (c.change) c.change(e);
    auto matched = match(e);
    ASSERT_TRUE(matched) << matched.error().describe();
    EXPECT_EQ(*matched, c.expected);
  }
}

TEST_F(RunningApplyScanMatchTest, a_negative_fact_is_refused_before_any_read) {
  for (auto set : std::vector<std::function<void(ScannedEntry&)>>{
           [](ScannedEntry& e) { e.usn = -1; }, [](ScannedEntry& e) { e.size = -1; },
           [](ScannedEntry& e) { e.creation_evidence = -1; }, [](ScannedEntry& e) { e.identity_generation = -1; },
           [](ScannedEntry& e) { e.modified_100ns = -1; }}) {
    ScannedEntry e = entry();
    set(e);
    auto matched = match(e);
    ASSERT_FALSE(matched);
    EXPECT_EQ(matched.error().database.operation, StoreOperation::load);
    EXPECT_EQ(matched.error().database.kind, StoreErrorKind::invalid_stored_data);
  }
}

TEST(ScanEntryUnixMs, only_whole_milliseconds_from_1970_convert) {
  EXPECT_EQ(whole_unix_ms_of(116'444'736'000'000'000), 0);
  EXPECT_EQ(whole_unix_ms_of(116'444'736'000'010'000), 1);
  EXPECT_EQ(whole_unix_ms_of(116'444'735'999'990'000), std::nullopt);
  EXPECT_EQ(whole_unix_ms_of(116'444'736'000'000'001), std::nullopt);
  EXPECT_EQ(whole_unix_ms_of(0), std::nullopt);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

#include "store/operation_tasks/store_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(ConflictBaseContent, the_three_base_fields_read_as_one_unit) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> revision;
    std::optional<std::int64_t> content_version;
    std::optional<std::string> fingerprint;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"all three", 0, 1, "abc", false},
      {"none", std::nullopt, std::nullopt, std::nullopt, false},
      {"content version 0", 0, 0, "abc", true},
      {"negative revision", -1, 1, "abc", true},
      {"fingerprint of 1025 bytes", 0, 1, std::string(1025, 'f'), true},
      {"blank fingerprint", 0, 1, "   ", true},
      {"no revision", std::nullopt, 1, "abc", true},
      {"no content version", 0, std::nullopt, "abc", true},
      {"numbers without a fingerprint", 0, 1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConflictRecord record;
    record.base_revision = c.revision;
    record.base_content_version = c.content_version;
    record.base_fingerprint = c.fingerprint;
    auto r = conflict_base_content(record);
    ASSERT_EQ(r.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(r.error().database.operation, StoreOperation::load);
      EXPECT_EQ(r.error().database.kind, StoreErrorKind::invalid_stored_data);
    } else if (c.fingerprint) {
      EXPECT_EQ(*r, (ConflictBaseContent{*c.fingerprint, *c.revision, *c.content_version}));
    } else {
      EXPECT_EQ(*r, std::nullopt);
    }
  }
}

TEST(TaskOutsideRemoteChanges, remote_change_events_match_by_number) {
  const std::set<std::uint64_t> first = {42};
  const std::set<std::uint64_t> second = {7};
  struct Case {
    std::string event;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"remote-change:42", false},   {"remote-change:+42", false}, {"remote-change:042", false},
      {"remote-change:7", false},    {"remote-change:-42", true},  {"remote-change:", true},
      {"remote-change:+", true},     {"remote-change:4x2", true},  {"remote-change:18446744073709551616", true},
      {"local:42", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const std::vector<std::string> events = {c.event};
    EXPECT_EQ(task_outside_remote_changes("task", events, first, second, {}), c.kept);
  }
}

TEST(TaskOutsideRemoteChanges, a_flagged_entry_drops_its_remote_apply_task) {
  const std::string task = "remote-apply:42:placement:item-1";
  const std::vector<RemoteEntryMark> flagged = {{"item-1", 42, true}};
  const std::vector<RemoteEntryMark> clear = {{"item-1", 42, false}};
  const std::vector<RemoteEntryMark> other_item = {{"item-2", 42, true}};
  EXPECT_FALSE(task_outside_remote_changes(task, {}, {}, {}, flagged));
  EXPECT_TRUE(task_outside_remote_changes(task, {}, {}, {}, clear));
  EXPECT_TRUE(task_outside_remote_changes(task, {}, {}, {}, other_item));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

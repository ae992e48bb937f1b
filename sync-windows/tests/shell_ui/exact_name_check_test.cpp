#include "shell_ui/exact_name_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "raw/api/cloud_files.h"
#include "raw/api/files.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::uint64_t parent_token = 1;
constexpr std::uint64_t item_token = 2;
constexpr std::uint32_t full_state =
    win::CF_PLACEHOLDER_STATE_PLACEHOLDER | win::CF_PLACEHOLDER_STATE_IN_SYNC;

// The answers of one item and its folder, as a table of facts a case edits.
struct ScriptedProbe final : ItemProbe {
  std::u16string stored_name = u"Report.txt";
  ProbeAttributes attributes{item_token, win::FILE_ATTRIBUTE_REPARSE_POINT, win::IO_REPARSE_TAG_CLOUD};
  std::optional<std::uint32_t> state = full_state;
  ProbeMetadata metadata{item_token, 100, 10, 20, 1, false, false};
  ProbePlaceholderInfo info{item_token, {1, 2, 3}, 100, 100, 0, 0, ProbeInSync::in_sync};
  ProbeFileIds ids{item_token, 0x1122, {9}, false};
  ProbeUsn usn{item_token, 500, true, 42};
  bool open_fails = false;
  int released = 0;

  std::expected<std::uint64_t, ChildOpen> open_child(std::uint64_t, std::string_view) override {
    if (open_fails) return std::unexpected(ChildOpen::absent);
    return item_token;
  }
  std::expected<ProbeName, ProbeFailure> read_name(std::uint64_t token) override {
    return ProbeName{token, stored_name};
  }
  std::expected<ProbeAttributes, ProbeFailure> read_attribute_tag(std::uint64_t) override { return attributes; }
  std::expected<std::uint32_t, ProbeFailure> placeholder_state(std::uint64_t, const ProbeAttributes&) override {
    if (!state) return std::unexpected(ProbeFailure::failed);
    return *state;
  }
  std::expected<ProbeMetadata, ProbeFailure> read_metadata(std::uint64_t token) override {
    if (token == parent_token) return ProbeMetadata{parent_token, 0, 5, 6, 1, false, true};
    return metadata;
  }
  std::expected<ProbePlaceholderInfo, ProbeFailure> read_placeholder_info(std::uint64_t) override { return info; }
  std::expected<ProbeFileIds, ProbeFailure> read_file_ids(std::uint64_t token) override {
    if (token == parent_token) return ProbeFileIds{parent_token, 0x1122, {1}, true};
    return ids;
  }
  std::expected<ProbeUsn, ProbeFailure> read_usn(std::uint64_t, std::uint64_t) override { return usn; }
  void release(std::uint64_t) override { ++released; }
};

TEST(ExactInspection, a_clean_placeholder_is_inspected_with_its_parent_link) {
  ScriptedProbe probe;
  const auto result = inspect_exact_path_for_shell(probe, item_token, parent_token, "Report.txt");
  ASSERT_EQ(result.code, InspectionOutcomeCode::Inspected);
  const auto& inspection = *result.inspection;
  EXPECT_TRUE(inspection.clean);
  EXPECT_EQ(inspection.residency, 2);
  EXPECT_EQ(inspection.usn, 500);
  EXPECT_EQ(core::check_platform_key(inspection.key.view()), core::PlatformKeyKind::file);
  ASSERT_TRUE(inspection.parent_link);
  EXPECT_EQ(inspection.parent_link->journal_id, 42u);
  EXPECT_EQ(inspection.parent_link->parent_created, 5);
  EXPECT_EQ(core::check_platform_key(inspection.parent_link->parent_key.view()), core::PlatformKeyKind::folder);

  // Its own parent, or dirty: no link.
  EXPECT_FALSE(inspect_exact_path_for_shell(probe, item_token, item_token, "Report.txt").inspection->parent_link);
  probe.info.modified = 10;
  probe.info.validated = 90;
  const auto dirty = inspect_exact_path_for_shell(probe, item_token, parent_token, "Report.txt");
  ASSERT_EQ(dirty.code, InspectionOutcomeCode::Inspected);
  EXPECT_FALSE(dirty.inspection->parent_link);
}

TEST(ExactInspection, facts_that_disagree_rule_the_item_out) {
  using Edit = std::function<void(ScriptedProbe&)>;
  struct Case {
    const char* name;
    Edit edit;
    InspectionOutcomeCode code;
  };
  const Case cases[] = {
      {"name differs in case", [](ScriptedProbe& p) { p.stored_name = u"report.txt"; }, InspectionOutcomeCode::Mismatch},
      {"name of 256 units", [](ScriptedProbe& p) { p.stored_name = std::u16string(256, u'a'); },
       InspectionOutcomeCode::Mismatch},
      {"tag without the reparse attribute", [](ScriptedProbe& p) { p.attributes.attributes = 0; },
       InspectionOutcomeCode::Mismatch},
      {"plain file", [](ScriptedProbe& p) {
         p.attributes = {item_token, 0, 0};
         p.state = 0;
       }, InspectionOutcomeCode::NotPlaceholder},
      {"the sync root itself", [](ScriptedProbe& p) { p.state = full_state | win::CF_PLACEHOLDER_STATE_SYNC_ROOT; },
       InspectionOutcomeCode::Mismatch},
      {"invalid state", [](ScriptedProbe& p) { p.state = win::CF_PLACEHOLDER_STATE_INVALID; },
       InspectionOutcomeCode::Mismatch},
      {"partly on disk without partial", [](ScriptedProbe& p) {
         p.state = full_state | win::CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK;
       }, InspectionOutcomeCode::Mismatch},
      {"no Cloud Files table", [](ScriptedProbe& p) { p.state.reset(); }, InspectionOutcomeCode::Unavailable},
      {"two links", [](ScriptedProbe& p) { p.metadata.links = 2; }, InspectionOutcomeCode::Mismatch},
      {"delete pending", [](ScriptedProbe& p) { p.metadata.delete_pending = true; }, InspectionOutcomeCode::Mismatch},
      {"in sync by state, not by information", [](ScriptedProbe& p) { p.info.in_sync = ProbeInSync::not_in_sync; },
       InspectionOutcomeCode::Mismatch},
      {"more on disk than the size", [](ScriptedProbe& p) { p.info.on_disk = 120; }, InspectionOutcomeCode::Mismatch},
      {"identity of 4097 bytes", [](ScriptedProbe& p) { p.info.identity.assign(4097, 1); },
       InspectionOutcomeCode::Mismatch},
      {"a folder by its ids only", [](ScriptedProbe& p) { p.ids.directory = true; }, InspectionOutcomeCode::Mismatch},
      {"an answer about another item", [](ScriptedProbe& p) { p.usn.token = 9; }, InspectionOutcomeCode::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProbe probe;
    c.edit(probe);
    const auto result = inspect_exact_path_for_shell(probe, item_token, parent_token, "Report.txt");
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.inspection.has_value(), c.code == InspectionOutcomeCode::Inspected);
  }
}

TEST(ExactInspection, a_child_found_in_another_case_is_inspected_and_released) {
  ScriptedProbe probe;
  probe.stored_name = u"REPORT.txt";
  const auto child = inspect_exact_child(probe, parent_token, "report.txt");
  EXPECT_EQ(child.outcome.code, InspectionOutcomeCode::Inspected);
  EXPECT_FALSE(child.exact);
  EXPECT_EQ(probe.released, 1);
  probe.open_fails = true;
  const auto absent = inspect_exact_child(probe, parent_token, "report.txt");
  EXPECT_EQ(absent.outcome.code, InspectionOutcomeCode::Absent);
  EXPECT_TRUE(absent.exact);
  EXPECT_EQ(probe.released, 1);
}

TEST(ExactInspection, residency_classes) {
  EXPECT_EQ(classify_placeholder_ranges(false, 100, 100, 100, 0), 2);
  EXPECT_EQ(classify_placeholder_ranges(false, 100, 40, 40, 0), 1);
  EXPECT_EQ(classify_placeholder_ranges(false, 100, 0, 0, 0), 0);
  EXPECT_FALSE(classify_placeholder_ranges(false, 100, 120, 100, 0));
  EXPECT_FALSE(classify_placeholder_ranges(false, 100, 40, 50, 0));
  EXPECT_EQ(classify_placeholder_ranges(false, 0, 0, 0, 0), 0);
  EXPECT_FALSE(classify_placeholder_ranges(true, 0, 1, 0, 0));
  EXPECT_FALSE(classify_placeholder_ranges(false, 100, -1, 0, 0));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

// The bounds of the small records the platform and service edges hand in.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/operation/carried_records.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(CarriedRecords, range_request_holds_one_or_two_ranges) {
  const TaggedByteRange a{1, 0, 4096};
  const TaggedByteRange b{2, 8192, 12288};
  struct Case {
    const char* name;
    std::vector<TaggedByteRange> ranges;
    std::optional<RangeRequestRefusal> refusal;
  };
  const std::vector<Case> cases = {
      {"none", {}, RangeRequestRefusal::no_ranges},
      {"one", {a}, std::nullopt},
      {"two", {a, b}, std::nullopt},
      {"three", {a, b, a}, RangeRequestRefusal::too_many_ranges},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_range_request(7, "file-1", c.ranges);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refusal);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, (RangeRequest{7, "file-1", c.ranges}));
    }
  }
}

TEST(CarriedRecords, mutation_result_identifier_and_content_rules) {
  const std::string id(64, 'a');
  const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string identifier;
    bool folder;
    std::optional<std::string> content;
    std::uint64_t size;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"file", digits, false, "c", 10, true},
      {"file with 1024 bytes of content", id, false, std::string(1024, 'x'), 0, true},
      {"file with 1025 bytes of content", id, false, std::string(1025, 'x'), 0, false},
      {"file with empty content", id, false, "", 10, false},
      {"file without content", id, false, std::nullopt, 10, false},
      {"folder", id, true, std::nullopt, 0, true},
      {"folder of size 1", id, true, std::nullopt, 1, false},
      {"folder with content", id, true, "c", 0, false},
      {"upper-case identifier", std::string(63, 'a') + "A", true, std::nullopt, 0, false},
      {"identifier of 63", std::string(63, 'a'), true, std::nullopt, 0, false},
      {"identifier of 65", std::string(65, 'a'), true, std::nullopt, 0, false},
      {"identifier with g", std::string(63, 'a') + "g", true, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_mutation_result(c.identifier, c.folder, std::string("descriptor"), c.content, c.size);
    ASSERT_EQ(r.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(r->identifier, c.identifier);
      EXPECT_EQ(r->descriptor, "descriptor");
      EXPECT_EQ(r->content, c.content);
      EXPECT_EQ(r->size, c.size);
    }
  }
}

TEST(CarriedRecords, store_request_summary_keeps_known_outcomes_only) {
  StoreRequest request{"commit_scan", {}, {}, 3, 9};
  request.first_id.fill(0x11);
  request.second_id.fill(0x22);
  for (std::uint8_t code : {std::uint8_t{0}, std::uint8_t{4}, std::uint8_t{5}, std::uint8_t{255}}) {
    SCOPED_TRACE(code);
    const StoreRequestSummary s = summarize_store_request(request, code);
    EXPECT_EQ(s.request, request);
    EXPECT_EQ(s.outcome, code <= 4 ? std::optional<std::uint8_t>(code) : std::nullopt);
  }
}

TEST(CarriedRecords, only_directory_delete_candidates_are_cloned_as_tagged) {
  for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
    SCOPED_TRACE(kind);
    const EntryRecord entry{kind, {1, 2, 3}, 42};
    EXPECT_EQ(clone_entry_record(entry), entry);
    auto tagged = clone_tagged_entry(entry);
    EXPECT_EQ(tagged, kind == 2 ? std::optional(entry) : std::nullopt);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

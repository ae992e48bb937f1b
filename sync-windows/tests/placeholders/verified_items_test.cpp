#include "placeholders/parent_resolver/verified_items.h"

#include <gtest/gtest.h>

#include "support/placeholder_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

std::vector<std::uint8_t> bytes_of(const core::PlatformKey& key) { return {key.view().begin(), key.view().end()}; }

class VerifiedItems : public test::PlaceholderRootTest {
 protected:
  // A clean placeholder of the system's, dehydrated, under the folder.
  VerifiedItemRequest placeholder(std::u16string_view name, const std::string& text_name) {
    const std::u16string path = in_folder(name);
    sim().make_placeholder(path, 4096, test::item_blob(5), true);
    const auto facts = test::facts_of(path);
    VerifiedItemRequest request;
    request.item_key = bytes_of(facts.key);
    request.name = text_name;
    request.identity = test::item_blob(5);
    request.size = 4096;
    request.usn = facts.usn;
    request.minimum_usn = facts.usn;
    request.parent = std::string("a/b");
    return request;
  }
};

TEST_F(VerifiedItems, an_item_is_opened_under_an_oplock_or_for_write_as_the_request_says) {
  const auto request = placeholder(u"f.txt", "f.txt");
  {
    auto protected_item = open_verified_item(*resolver, request);
    ASSERT_TRUE(protected_item) << int(protected_item.error().code);
    EXPECT_EQ(protected_item->kind(), OwnedKind::protected_handle);
    // The exclusive hold is an oplock, not a lock: a second opener breaks it,
    // the platform closes the handle for its owner, and the owner's next use
    // of it fails instead of acting on an item someone else now holds.
    auto marked = request;
    marked.expect_placeholder = true;
    const auto second = read_item_usn(*resolver, marked, request.usn);
    EXPECT_TRUE(second) << int(second.error().code) << "/" << second.error().form << "/" << second.error().value;
    EXPECT_FALSE(protected_item->read_usn_record());
  }

  auto marked = request;
  marked.expect_placeholder = true;
  const auto usn = read_item_usn(*resolver, marked, request.usn);
  ASSERT_TRUE(usn) << int(usn.error().code) << "/" << usn.error().form << "/" << usn.error().value;
  EXPECT_EQ(*usn, request.usn);
  EXPECT_EQ(read_item_usn(*resolver, marked, request.usn - 1).error(), (NativeOutcome{5, 0, 0}));
  EXPECT_EQ(read_item_usn(*resolver, request, request.usn).error(), (NativeOutcome{5, 0, 0}));
  auto other = request;
  other.identity = test::item_blob(6);
  EXPECT_EQ(open_verified_item(*resolver, other).error(), (NativeOutcome{0, 0, 45}));
}

TEST_F(VerifiedItems, restamp_and_verify_restamps_then_answers_retry_for_its_write_data_handle) {
  const auto item = placeholder(u"f.txt", "f.txt");
  RestampRequest request;
  request.item = item;
  request.new_generation = 2;
  request.parent_key = bytes_of(test::facts_of(folder).key);
  EXPECT_EQ(restamp_item_identity_and_verify(*resolver, request, -1).error(), (NativeOutcome{3, 0, 0}));
  // The range query is never made on the write-data handle it opens: form 4,
  // although the new generation was written.
  EXPECT_EQ(restamp_item_identity_and_verify(*resolver, request, 4096).error(), (NativeOutcome{4, 0, 0}));
  EXPECT_EQ(sim().placeholder_state(in_folder(u"f.txt")).identity, test::item_blob(5, 2));
  // The item now carries the new blob, so the old request no longer matches.
  EXPECT_EQ(restamp_item_identity(*resolver, request, open_mode::delete_only).error(), (NativeOutcome{0, 0, 45}));
}

TEST_F(VerifiedItems, an_open_item_is_checked_and_moved_or_renamed_in_letter_case) {
  const auto request = placeholder(u"f.txt", "f.txt");
  auto item = open_verified_item(*resolver, request);
  ASSERT_TRUE(item);
  const OpenItemExpectation expected{true, "f.txt", test::item_blob(5), item_kind_file, 4096, request.usn};
  const auto checked = verify_open_item(*item, expected);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->exact);
  EXPECT_EQ(checked->usn, request.usn);
  auto other_name = expected;
  other_name.name = "F.txt";
  EXPECT_FALSE(verify_open_item(*item, other_name)->exact);

  MoveRequest move;
  move.destination = std::string("a");
  move.item_key = request.item_key;
  move.identity = test::item_blob(5);
  move.size = 4096;
  move.minimum_usn = request.usn;
  ASSERT_TRUE(move_item_into_parent(*resolver, *item, move, "moved.txt"));
  EXPECT_TRUE(sim().host_path(u"C:\\Sync\\a\\moved.txt").has_value());
  EXPECT_TRUE(std::filesystem::exists(*sim().host_path(u"C:\\Sync\\a\\moved.txt")));

  MoveRequest case_only = move;
  case_only.current_name = "moved.txt";
  case_only.usn = request.usn;
  EXPECT_EQ(move_item_into_parent(*resolver, *item, case_only, "Moved.txt").error(), (NativeOutcome{5, 0, 0}));  // clean
}

TEST_F(VerifiedItems, an_open_item_is_restamped_under_its_parent_and_then_completed) {
  const auto item_request = placeholder(u"f.txt", "f.txt");
  // Held for writing data: other opens of its attributes still pass.
  auto item = OwnedFileHandle::open(in_folder(u"f.txt"), open_mode::write_data);
  ASSERT_TRUE(item);
  OpenItemRestampRequest request;
  request.restamp.item = item_request;
  request.restamp.new_generation = 3;
  int completed = 0;
  request.complete = [&](const ParentChain& chain, OwnedFileHandle&) -> std::expected<void, NativeOutcome> {
    ++completed;
    EXPECT_EQ(chain.depth(), 3u);
    return {};
  };
  EXPECT_EQ(apply_restamp_to_open_item(*resolver, *item, request).error(), (NativeOutcome{3, 0, 0}));
  request.parent = std::string("a/b");
  // The item is there under its name: the new generation is written first.
  const auto first = apply_restamp_to_open_item(*resolver, *item, request);
  ASSERT_TRUE(first) << first.error().form << "/" << first.error().value << "/" << int(first.error().code);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(sim().placeholder_state(in_folder(u"f.txt")).identity, test::item_blob(5, 3));
  // Re-stamped now: the request's routine completes it.
  ASSERT_TRUE(apply_restamp_to_open_item(*resolver, *item, request));
  EXPECT_EQ(completed, 1);
  request.parent = std::string("a/gone");
  EXPECT_EQ(apply_restamp_to_open_item(*resolver, *item, request).error(), (NativeOutcome{5, 0, 0}));
}

TEST_F(VerifiedItems, entry_points_resolve_the_parent_and_convert_once) {
  EXPECT_EQ(inspect_child_of_parent(*resolver, ChildRequest{std::nullopt, "x", std::nullopt}).error().code, 3);
  EXPECT_EQ(inspect_child_of_parent(*resolver, ChildRequest{std::string("a/gone"), "x", std::nullopt}).error().code, 5);
  EXPECT_EQ(inspect_child_of_parent(*resolver, ChildRequest{std::string("a/b"), "x", std::nullopt})->code,
            InspectionOutcomeCode::Absent);
  EXPECT_EQ(probe_item_of_request(*resolver, ChildRequest{std::string("a/b"), "x", std::nullopt}).error().code, 3);

  sim().write_file(in_folder(u"doc.txt"), "draft");
  const auto bind = bind_request("doc.txt", u"doc.txt", 5, 8);
  OnceConversionRequest once;
  once.parent = std::string("a/b");
  once.conversion = ConversionRequest{"doc.txt", bind.identity, 5, *bind.expected};
  const auto first = convert_under_parent_once(*resolver, once);
  ASSERT_TRUE(first) << (first.error().conversion ? int(first.error().conversion->detail) : -1);
  const auto second = convert_under_parent_once(*resolver, once);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, 5);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

#include "placeholders/batch_creation.h"

#include <gtest/gtest.h>

#include "support/placeholder_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::item_blob;

PlaceholderItemRequest file_request(std::string name, std::uint8_t item, std::uint64_t size = 4096) {
  PlaceholderItemRequest request;
  request.name = std::move(name);
  request.logical_size = size;
  request.modified_ms = 1'700'000'000'000;
  request.identity = item_blob(item);
  return request;
}


class BatchCreation : public test::PlaceholderRootTest {
 protected:
  PlaceholderBatch batch_of(std::vector<PlaceholderItemRequest> requests) {
    return PlaceholderBatch{std::move(requests), std::string("a/b")};
  }
};

TEST_F(BatchCreation, a_full_batch_is_one_creation_call_and_a_rerun_finds_every_item_present) {
  std::vector<PlaceholderItemRequest> requests;
  for (int i = 0; i < 512; ++i) {
    auto request = file_request("item-" + std::to_string(i) + ".txt", static_cast<std::uint8_t>(i), 100 + i);
    if (i % 64 == 0) request.kind = item_kind_folder, request.logical_size = 0;
    requests.push_back(std::move(request));
  }
  const auto first = create_placeholder_batch(*resolver, batch_of(requests));
  ASSERT_TRUE(first) << int(first.error().code());
  const auto calls = sim().creation_log();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].count, 512u);
  EXPECT_EQ(calls[0].processed, 512u);
  ASSERT_EQ(first->size(), 512u);
  for (const EntryOutcome& entry : *first) {
    ASSERT_EQ(entry.tag, EntryTag::created) << int(entry.reason);
    ASSERT_TRUE(entry.link && entry.link->parent);
    EXPECT_NE(entry.link->usn, 0);
  }
  const auto state = sim().placeholder_state(test::PlaceholderRootTest::in_folder(u"item-1.txt"));
  EXPECT_TRUE(state.placeholder && state.in_sync);
  EXPECT_EQ(state.identity, item_blob(1));
  EXPECT_EQ(state.size, 101);

  const auto rerun = create_placeholder_batch(*resolver, batch_of(requests));
  ASSERT_TRUE(rerun);
  EXPECT_EQ(sim().creation_log().size(), 1u);
  for (std::size_t i = 0; i < rerun->size(); ++i) {
    EXPECT_EQ((*rerun)[i].tag, EntryTag::present);
    EXPECT_EQ((*rerun)[i].link->usn, (*first)[i].link->usn);
  }
}

TEST_F(BatchCreation, what_is_in_the_way_is_reported_and_left_as_it_is) {
  sim().write_file(in_folder(u"plain.txt"), "the user's words");
  sim().make_placeholder(in_folder(u"other.txt"), 4096, item_blob(9), true);
  PlaceholderItemRequest inspect_only = file_request("missing.txt", 3);
  inspect_only.mode = MaterializationMode::InspectOnly;
  const auto outcomes = create_placeholder_batch(
      *resolver, batch_of({file_request("plain.txt", 1), file_request("other.txt", 2), inspect_only}));
  ASSERT_TRUE(outcomes);
  EXPECT_EQ((*outcomes)[0].tag, EntryTag::refused);
  EXPECT_EQ((*outcomes)[0].reason, 0);
  EXPECT_EQ((*outcomes)[1].tag, EntryTag::refused);
  EXPECT_EQ((*outcomes)[1].reason, 1);  // another item's identity
  EXPECT_EQ((*outcomes)[2].tag, EntryTag::failed);
  EXPECT_EQ((*outcomes)[2].reason, 11);
  EXPECT_TRUE(sim().creation_log().empty());
  EXPECT_EQ(sim().read_host_file(in_folder(u"plain.txt")), "the user's words");
  EXPECT_FALSE(sim().placeholder_state(in_folder(u"plain.txt")).placeholder);
  EXPECT_FALSE(sim().host_path(in_folder(u"missing.txt")).has_value() &&
               std::filesystem::exists(*sim().host_path(in_folder(u"missing.txt"))));
}

TEST_F(BatchCreation, a_resident_file_is_bound_where_it_stands) {
  sim().write_file(in_folder(u"notes.txt"), "kept content");
  const auto request = bind_request("notes.txt", u"notes.txt", 12, 4);
  const auto outcomes = create_placeholder_batch(*resolver, batch_of({request}));
  ASSERT_TRUE(outcomes);
  ASSERT_EQ((*outcomes)[0].tag, EntryTag::present) << int((*outcomes)[0].reason);
  EXPECT_EQ((*outcomes)[0].link->key, std::vector<std::uint8_t>(request.expected->item_key.view().begin(),
                                                               request.expected->item_key.view().end()));
  const auto state = sim().placeholder_state(in_folder(u"notes.txt"));
  EXPECT_TRUE(state.placeholder && state.in_sync);
  EXPECT_EQ(state.identity, item_blob(4));
  EXPECT_EQ(sim().read_host_file(in_folder(u"notes.txt")), "kept content");
  EXPECT_TRUE(sim().creation_log().empty());
}

TEST_F(BatchCreation, an_item_a_concurrent_creator_made_is_reported_present) {
  sim().before("CfCreatePlaceholders", [this]() -> std::optional<winsim::FaultResult> {
    sim().make_placeholder(in_folder(u"two.txt"), 4096, item_blob(2), true);
    return std::nullopt;
  });
  const auto outcomes = create_placeholder_batch(
      *resolver, batch_of({file_request("one.txt", 1), file_request("two.txt", 2), file_request("three.txt", 3)}));
  ASSERT_TRUE(outcomes);
  EXPECT_EQ((*outcomes)[0].tag, EntryTag::created);
  EXPECT_EQ((*outcomes)[1].tag, EntryTag::present);
  EXPECT_EQ((*outcomes)[2].tag, EntryTag::failed);
  EXPECT_EQ((*outcomes)[2].reason, 16);
}

TEST_F(BatchCreation, a_creation_answer_that_breaks_stop_on_error_fails_the_batch) {
  sim().before("CfCreatePlaceholders", [this]() -> std::optional<winsim::FaultResult> {
    sim().make_placeholder(in_folder(u"two.txt"), 4096, item_blob(2), true);
    return std::nullopt;
  });
  sim().after("CfCreatePlaceholders", [](std::int64_t) { return std::optional<winsim::FaultResult>{{0, 0, {}}}; });
  const auto outcomes = create_placeholder_batch(*resolver, batch_of({file_request("one.txt", 1), file_request("two.txt", 2)}));
  ASSERT_FALSE(outcomes);
  EXPECT_EQ(outcomes.error().kind, BatchFailure::Kind::internal_inconsistency);
  EXPECT_EQ(outcomes.error().code(), 5);
}

TEST_F(BatchCreation, an_entry_found_at_another_usn_than_created_is_failed) {
  sim().after("CfCreatePlaceholders", [this](std::int64_t) -> std::optional<winsim::FaultResult> {
    const auto created = test::facts_of(in_folder(u"one.txt"));
    sim().force_usn(in_folder(u"one.txt"), created.usn + 5);
    return std::nullopt;
  });
  const auto outcomes = create_placeholder_batch(*resolver, batch_of({file_request("one.txt", 1)}));
  ASSERT_TRUE(outcomes);
  EXPECT_EQ((*outcomes)[0].tag, EntryTag::failed);
  EXPECT_EQ((*outcomes)[0].reason, 12);
}

TEST_F(BatchCreation, names_windows_would_misread_fail_the_batch_before_anything_is_opened) {
  int opens = 0;
  for (const char* name : {"con.txt", "LPT9", "clock$", "ends.", "ends ", "a:b", "a*b", ".."}) {
    opens = 0;
    sim().before("NtCreateFile", [&opens]() -> std::optional<winsim::FaultResult> {
      ++opens;
      return std::nullopt;
    });
    const auto outcomes = create_placeholder_batch(*resolver, batch_of({file_request("fine.txt", 1), file_request(name, 2)}));
    ASSERT_FALSE(outcomes) << name;
    EXPECT_EQ(outcomes.error().code(), 3) << name;
    EXPECT_EQ(opens, 0) << name;
  }
  for (const char* name : {"COM0", "LPT10", "con1", "clock", "a.b.c"}) EXPECT_TRUE(placeholder_name_allowed(name)) << name;
  EXPECT_TRUE(sim().creation_log().empty());
}

TEST_F(BatchCreation, created_entries_that_ask_for_it_name_their_folder) {
  auto loud = file_request("loud.txt", 1);
  loud.notify = true;
  auto quiet = file_request("quiet.txt", 2);
  const auto result = create_placeholder_batch_with_notifications(*resolver, batch_of({quiet, loud}));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->notifications.size(), 1u);
  EXPECT_EQ(result->notifications[0].first, 1u);
  EXPECT_EQ(result->notifications[0].second.substr(0, 11), u"C:\\Sync\\a\\b");
  // Present this time, not created: nothing to tell.
  EXPECT_TRUE(create_placeholder_batch_with_notifications(*resolver, batch_of({quiet, loud}))->notifications.empty());
}

TEST_F(BatchCreation, a_parent_that_is_not_there_is_refused_as_absent) {
  const auto outcomes = create_placeholder_batch(*resolver, PlaceholderBatch{{file_request("x.txt", 1)}, std::string("a/zz")});
  ASSERT_FALSE(outcomes);
  EXPECT_EQ(outcomes.error().kind, BatchFailure::Kind::parent_not_resolved);
  EXPECT_EQ(outcomes.error().code(), 1);
}

TEST(CreateResults, the_stop_on_error_contract_is_checked) {
  const auto answer = [](std::vector<win::HRESULT> results, win::DWORD processed, bool ok) {
    PlaceholderCreateAnswer a;
    for (const win::HRESULT r : results) a.entries.push_back({r, r == 0 ? 100 : 0});
    a.processed = processed;
    a.call_succeeded = ok;
    return a;
  };
  constexpr win::HRESULT bad = win::E_FAIL;
  // Three succeeded, the fourth failed, the fifth was not attempted.
  const auto stopped = normalize_create_results(5, answer({0, 0, 0, bad}, 4, false));
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)[2].kind, CreateResult::Kind::succeeded);
  EXPECT_EQ((*stopped)[3].kind, CreateResult::Kind::failed);
  EXPECT_EQ((*stopped)[4].kind, CreateResult::Kind::not_attempted);
  const auto none = normalize_create_results(2, answer({}, 0, false));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].kind, CreateResult::Kind::not_attempted);
  EXPECT_FALSE(normalize_create_results(2, answer({0, bad}, 2, true)));   // success with a failed entry
  EXPECT_FALSE(normalize_create_results(2, answer({0}, 1, true)));        // success, not all processed
  EXPECT_FALSE(normalize_create_results(3, answer({0, bad, 0}, 3, false)));  // went on after a failure
  EXPECT_FALSE(normalize_create_results(2, answer({0, 0}, 2, false)));    // failure without a failed entry
  EXPECT_FALSE(normalize_create_results(1, answer({0, 0}, 2, true)));     // more processed than sent
  EXPECT_FALSE(normalize_create_results(2, answer({0}, 2, false)));       // answers and count disagree
  auto negative = answer({0}, 1, true);
  negative.entries[0].usn = -1;
  EXPECT_FALSE(normalize_create_results(1, negative));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

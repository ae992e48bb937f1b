#include "placeholders/in_place_conversion.h"

#include <gtest/gtest.h>

#include "raw/api/files.h"
#include "support/placeholder_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

class InPlaceConversion : public test::PlaceholderRootTest {
 protected:
  ParentChain folder_chain() {
    auto chain = resolver->resolve_parent(std::string("a/b"));
    EXPECT_TRUE(chain);
    return std::move(*chain);
  }
  int conversions() {
    return conversion_calls;
  }
  void count_conversions() {
    sim().before("CfConvertToPlaceholder", [this]() -> std::optional<winsim::FaultResult> {
      ++conversion_calls;
      return std::nullopt;
    });
  }
  int conversion_calls = 0;
};

TEST_F(InPlaceConversion, a_file_whose_usn_moved_on_is_not_converted) {
  sim().write_file(in_folder(u"doc.txt"), "draft");
  const auto request = bind_request("doc.txt", u"doc.txt", 5, 1);
  sim().force_usn(in_folder(u"doc.txt"), static_cast<std::int64_t>(*request.expected->usn) + 3);
  count_conversions();
  const auto converted = folder_chain().bind_existing(request);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), (ConversionFailure{6, 2}));
  EXPECT_EQ(conversions(), 0);
  EXPECT_FALSE(sim().placeholder_state(in_folder(u"doc.txt")).placeholder);
}

TEST_F(InPlaceConversion, a_file_open_elsewhere_is_reported_as_such) {
  sim().write_file(in_folder(u"doc.txt"), "draft");
  const auto request = bind_request("doc.txt", u"doc.txt", 5, 1);
  const win::HANDLE other = sim().open_as(7777, in_folder(u"doc.txt"), win::GENERIC_READ, win::FILE_SHARE_READ);
  ASSERT_NE(other, win::INVALID_HANDLE_VALUE);
  count_conversions();
  const auto converted = folder_chain().bind_existing(request);
  win::CloseHandle(other);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), (ConversionFailure{7, 1}));
  EXPECT_EQ(conversions(), 0);
}

TEST_F(InPlaceConversion, a_converted_file_is_proven_and_a_second_call_finds_it_finished) {
  sim().write_file(in_folder(u"doc.txt"), "draft");
  auto request = bind_request("doc.txt", u"doc.txt", 5, 1);
  count_conversions();
  const auto chain = folder_chain();
  const auto converted = chain.bind_existing(request);
  ASSERT_TRUE(converted) << int(converted.error().variant) << "/" << int(converted.error().detail);
  ASSERT_EQ(converted->code, InspectionOutcomeCode::Inspected);
  EXPECT_TRUE(converted->inspection->clean);
  EXPECT_EQ(converted->inspection->residency, 2);
  EXPECT_EQ(conversions(), 1);
  // Already done: the expected USN is now a lower bound.
  request.expected->equal_usn = false;
  const auto again = chain.bind_existing(request);
  ASSERT_TRUE(again);
  EXPECT_EQ(conversions(), 1);
  EXPECT_EQ(again->inspection->usn, converted->inspection->usn);
}

TEST_F(InPlaceConversion, each_step_that_fails_names_itself) {
  sim().write_file(in_folder(u"doc.txt"), "draft");
  const auto request = bind_request("doc.txt", u"doc.txt", 5, 1);
  const auto chain = folder_chain();

  auto other_parent = request;
  other_parent.expected->parent_key = test::facts_of(u"C:\\Sync\\a").key;
  EXPECT_EQ(chain.bind_existing(other_parent).error(), (ConversionFailure{6, 0}));
  auto wrong_size = request;
  wrong_size.logical_size = 6;
  EXPECT_EQ(chain.bind_existing(wrong_size).error(), (ConversionFailure{6, 0}));
  auto missing = request;
  missing.name = missing.expected->name = "gone.txt";
  EXPECT_EQ(chain.bind_existing(missing).error(), (ConversionFailure{6, 1}));
  auto not_bind = request;
  not_bind.mode = MaterializationMode::CreateIfMissing;
  EXPECT_EQ(chain.bind_existing(not_bind).error(), (ConversionFailure{6, 0}));

  sim().fail_next("CfConvertToPlaceholder", 1, win::E_FAIL);
  EXPECT_EQ(chain.bind_existing(request).error(), (ConversionFailure{6, 5}));
  EXPECT_FALSE(sim().placeholder_state(in_folder(u"doc.txt")).placeholder);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

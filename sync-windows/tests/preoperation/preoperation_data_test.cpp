#include "preoperation/preoperation_data.h"

#include <gtest/gtest.h>

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr PreoperationFlags both{true, true, false};

TEST(PreoperationData, renames_become_portable_relative_paths) {
  const RenameData expected{"Docs/Report.txt", {"Docs", "Report.txt"}, false};
  EXPECT_EQ(validate_preoperation_callback_data(PreoperationCallback::rename, u"Docs\\Report.txt", both),
            PreoperationCallbackData(expected));
  EXPECT_EQ(validate_preoperation_callback_data(PreoperationCallback::rename, u"Docs/Report.txt", both),
            PreoperationCallbackData(expected));
  EXPECT_EQ(validate_preoperation_callback_data(PreoperationCallback::rename, std::nullopt, {}),
            PreoperationCallbackData(NoPreoperationData{}));
}

TEST(PreoperationData, invalid_rename_targets) {
  const std::u16string long_name(4097, u'a');
  struct Case {
    std::u16string target;
    PreoperationFlags flags;
  };
  const Case cases[] = {
      {u"\\Docs\\a.txt", both},      {u"Docs\\", both},           {u"Docs\\\\a.txt", both},
      {u"a:b", both},                {u"Docs\\a.txt.", both},     {u"Docs\\con?", both},
      {u"Docs\\..\\a", both},        {u"a.txt", {true, false, false}},
      {u"a.txt", {false, true, false}}, {long_name, both},        {std::u16string(1, u'\xD800'), both},
      {u"", both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.size());
    EXPECT_TRUE(std::holds_alternative<InvalidPreoperationData>(
        validate_preoperation_callback_data(PreoperationCallback::rename, c.target, c.flags)));
  }
  // 4096 units in valid components is accepted.
  std::u16string at_limit;
  while (at_limit.size() + 201 <= 4096) at_limit += std::u16string(200, u'b') + u"\\";
  at_limit += std::u16string(4096 - at_limit.size(), u'c');
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_TRUE(std::holds_alternative<RenameData>(
      validate_preoperation_callback_data(PreoperationCallback::rename, at_limit, both)));
}

TEST(PreoperationData, deletes_and_other_kinds) {
  EXPECT_EQ(validate_preoperation_callback_data(PreoperationCallback::delete_item, std::nullopt, {true, false, true}),
            PreoperationCallbackData(DeleteData{true}));
  EXPECT_EQ(validate_preoperation_callback_data(PreoperationCallback::delete_item, std::nullopt, {}),
            PreoperationCallbackData(NoPreoperationData{}));
  EXPECT_TRUE(std::holds_alternative<InvalidPreoperationData>(
      validate_preoperation_callback_data(PreoperationCallback::delete_item, u"a", {true, false, false})));
  EXPECT_TRUE(std::holds_alternative<InvalidPreoperationData>(
      validate_preoperation_callback_data(PreoperationCallback::delete_item, std::nullopt, {true, true, false})));
  EXPECT_TRUE(std::holds_alternative<InvalidPreoperationData>(
      validate_preoperation_callback_data(PreoperationCallback::other, std::nullopt, {false, false, true})));
  EXPECT_EQ(validate_preoperation_callback_data(PreoperationCallback::other, std::nullopt, {}),
            PreoperationCallbackData(NoPreoperationData{}));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

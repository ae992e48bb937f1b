#include <gtest/gtest.h>

#include <string_view>

#include "store/operation_store/remote_apply_lease_preparation.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::LeaseParentForm;

// The words are the ones the lease facts row's check lists; each reads back,
// nothing else does.
TEST(LeaseParentForm, words_are_the_stored_parent_forms) {
  const std::pair<LeaseParentForm, std::string_view> forms[] = {
      {LeaseParentForm::none, "none"},
      {LeaseParentForm::scope_root_relative, "scope_root_relative"},
      {LeaseParentForm::platform_local_identity, "platform_local_identity"},
  };
  for (const auto& [form, text] : forms) {
    SCOPED_TRACE(text);
    EXPECT_EQ(core::word(form), text);
    EXPECT_EQ(core::lease_parent_form_from_word(text), form);
  }
  for (std::string_view bad : {"", "None", "scope_root", "platform_local_identity "})
    EXPECT_EQ(core::lease_parent_form_from_word(bad), std::nullopt) << bad;
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

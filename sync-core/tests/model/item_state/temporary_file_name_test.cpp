#include "model/item_state/temporary_file_name.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(TemporaryFileName, transient_names_without_regard_to_ascii_case) {
  struct Case {
    std::string_view name;
    bool temporary;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"0123abcd", true},
      {"0123ABCD", true},
      {"0123abc", false},
      {"0123abcde", false},
      {"0123abcg", false},
      {"x.tmp", true},
      {"X.TMP", true},
      {".tmp", true},
      {"x.temp", true},
      {"x.swp", true},
      {"x.SwO", true},
      {"x.part", true},
      {"x.crdownload", true},
      {"x.tmp.docx", false},
      {"xtmp", false},
      {"~$report.docx", true},
      {"~WRL0001.tmp", true},
      {"~wrd0002", true},
      {"~wrx0002", false},
      {"a~$b", false},
      {".~lock.report.odt#", true},
      {".~LOCK.report.odt#", true},
      {".~lock.#", true},
      {".~lock.report.odt", false},
      {"~lock.report.odt#", false},
      {"report.docx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_temporary_file_name(c.name), c.temporary);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

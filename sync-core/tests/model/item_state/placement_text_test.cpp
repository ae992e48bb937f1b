#include "model/item_state/placement_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

std::string doc(const std::string& version, const std::string& parent, const std::string& component,
                const std::string& collision = "\"a.txt\"") {
  return "{\"version\":" + version + ",\"stable_parent\":" + parent + ",\"component\":" + component +
         ",\"collision_key\":" + collision + "}";
}

const std::string key(64, 'a');
const std::string parent = "{\"creation_100ns\":0,\"kind\":\"root_anchor\",\"platform_key\":\"" + key + "\"}";

TEST(PlacementText, accepts_only_the_stored_placement_form) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"stored form", doc("1", parent, "\"a.txt\""), true},
      {"platform directory parent",
       doc("1", "{\"kind\":\"platform_directory\",\"platform_key\":\"" + key + "\",\"creation_100ns\":7}",
           "\"a.txt\""),
       true},
      {"version 2", doc("2", parent, "\"a.txt\""), false},
      {"unknown parent kind",
       doc("1", "{\"kind\":\"elsewhere\",\"platform_key\":\"" + key + "\",\"creation_100ns\":0}", "\"a.txt\""), false},
      {"short platform key",
       doc("1", "{\"kind\":\"root_anchor\",\"platform_key\":\"aa\",\"creation_100ns\":0}", "\"a.txt\""), false},
      {"negative creation time",
       doc("1", "{\"kind\":\"root_anchor\",\"platform_key\":\"" + key + "\",\"creation_100ns\":-1}", "\"a.txt\""),
       false},
      {"extra parent member",
       doc("1", "{\"kind\":\"root_anchor\",\"platform_key\":\"" + key + "\",\"creation_100ns\":0,\"x\":1}",
           "\"a.txt\""),
       false},
      {"component with a slash", doc("1", parent, "\"a/b\""), false},
      {"component with a backslash", doc("1", parent, "\"a\\\\b\""), false},
      {"empty component", doc("1", parent, "\"\""), false},
      {"collision key missing", "{\"version\":1,\"stable_parent\":" + parent + ",\"component\":\"a\"}", false},
      {"duplicate member", doc("1", parent, "\"a.txt\"").insert(1, "\"version\":1,"), false},
      {"not json", "{version:1}", false},
      {"an array", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_placement_json(c.text), c.valid) << c.text;
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

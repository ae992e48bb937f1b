#include "store/local_conflict_store/placeholder_bind_request.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

PlaceholderBindRequest file_request() {
  PlaceholderBindRequest r;
  r.component = "a.txt";
  r.collision_key = "a.txt";
  r.logical_size = 10;
  r.fingerprint = "5555";
  r.local_sequence = 1;
  r.authority_generation = 1;
  r.platform_identity_generation = 2;
  return r;
}

TEST(PlaceholderBindRequest, only_complete_requests_are_made) {
  struct Case {
    const char* name;
    std::function<void(PlaceholderBindRequest&)> change;
    bool made;
  };
  const Case cases[] = {
      {"a file", [](PlaceholderBindRequest&) {}, true},
      {"a folder without a fingerprint", [](PlaceholderBindRequest& r) { r.folder = true, r.fingerprint.reset(); },
       true},
      {"a file without a fingerprint", [](PlaceholderBindRequest& r) { r.fingerprint.reset(); }, false},
      {"a folder with a fingerprint", [](PlaceholderBindRequest& r) { r.folder = true; }, false},
      {"a blank fingerprint", [](PlaceholderBindRequest& r) { r.fingerprint = " "; }, false},
      {"a name with a slash", [](PlaceholderBindRequest& r) { r.component = "a/b"; }, false},
      {"a blank collision key", [](PlaceholderBindRequest& r) { r.collision_key = ""; }, false},
      {"sequence 0", [](PlaceholderBindRequest& r) { r.local_sequence = 0; }, false},
      {"authority generation 0", [](PlaceholderBindRequest& r) { r.authority_generation = 0; }, false},
      {"identity generation 0", [](PlaceholderBindRequest& r) { r.platform_identity_generation = 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceholderBindRequest r = file_request();
    c.change(r);
    EXPECT_EQ(new_placeholder_bind_request(r).has_value(), c.made);
  }
  PlaceholderBindRequest folder = file_request();
  folder.folder = true;
  folder.fingerprint.reset();
  EXPECT_EQ(new_placeholder_bind_request(folder)->logical_size, 0u) << "a folder has no size";
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

// Whether an upload still stands for its file's content, on the stored
// record of a save whose upload was cancelled when a later save superseded
// it before anything was stored.

#include <gtest/gtest.h>

#include <string>

#include "store/local_objects/local_object_fixture.h"
#include "store/local_objects/superseded_upload_scene.h"
#include "store/roots/echo_lineage_checks.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class UploadSupersessionState : public LocalObjectStoreTest {
 protected:
  std::string answer(const std::string& change, std::string_view upload) {
    run("SAVEPOINT scene");
    seed();
    run(SupersededUpload().sql() + change);
    const std::string before = snapshot();
    auto r = core::upload_source_supersession_state(store(), as_root("root-a"), upload);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO scene; RELEASE scene");
    if (!r) return "failed: " + r.error().describe();
    return *r ? "stands" : "does not stand";
  }
};

TEST_F(UploadSupersessionState, an_upload_stands_through_its_lineage_or_a_supersession_before_storage) {
  const std::string first = " WHERE operation_id='up-1' AND attempt_number=1;";
  struct Case {
    const char* name;
    std::string change;
    const char* upload;
    const char* expected;
  };
  const Case cases[] = {
      {"the lineage's upload", "", "up-1", "stands"},
      {"an operation without an echo", "", "up-9", "does not stand"},
      {"still running", "UPDATE operation_attempts SET state='running',failure_category=NULL,finished_unix_ms=NULL" +
                            first, "up-1", "does not stand"},
      {"cancelled for another reason", "UPDATE operation_attempts SET failure_category='user_cancelled'" + first,
       "up-1", "does not stand"},
      {"superseded before storage after the file was saved again",
       "UPDATE operation_attempts SET failure_category='source_superseded_before_storage'" + first +
           "UPDATE local_objects SET local_change_sequence=7 WHERE local_object_id=" + x(object_id_hex) + ";",
       "up-1", "stands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.change, c.upload), c.expected);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

#include "store/echo/observed_content_supersession.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/local_objects/superseded_upload_scene.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::LocalPlanningFailureKind;

// The copy the pipeline sealed of the scene's save at sequence 6: the bytes
// up-1 captured before the next save superseded it.
core::SealedUploadSource captured_copy() {
  core::SealedUploadSource s;
  s.local_object_id = filled<core::LocalObjectId>(0x0a);
  s.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
  s.platform_identity_generation = 2;
  s.sequence = 6;
  s.snapshot_size = 10;
  s.snapshot_md5.fill(0x5c);
  s.authority_generation = 1;
  return s;
}

class ObservedContentSupersessionTest : public LocalObjectStoreTest {
 protected:
  // The answer on the scene with `change` applied; the store is put back and
  // must not have changed under the check.
  std::expected<bool, core::LocalPlanningFailure> answer(const SupersededUpload& scene, const std::string& change,
                                                         const core::SealedUploadSource& copy) {
    run("SAVEPOINT scene");
    seed();
    run(scene.sql() + change);
    const std::string before = snapshot();
    auto r = core::observed_content_already_superseded(store(), as_root("root-a"), copy);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO scene; RELEASE scene");
    return r;
  }
};

TEST_F(ObservedContentSupersessionTest, a_copy_is_accounted_for_only_by_the_superseded_snapshot_it_matches) {
  using Tweak = std::function<void(core::SealedUploadSource&)>;
  struct Case {
    const char* name;
    std::string change;
    Tweak tweak;
    bool superseded;
  };
  // The file saved again after up-1's save: the object's current upload
  // lineage no longer names up-1, so it is found through its echo.
  const std::string later_save = later_save_row();
  const std::string snapshot_row = " WHERE sequence=6;";
  const std::vector<Case> cases = {
      {"the captured copy", "", [](core::SealedUploadSource&) {}, true},
      {"found through its echo after a later save", later_save, [](core::SealedUploadSource&) {}, true},
      {"a copy of a save no upload captured", later_save, [](core::SealedUploadSource& s) { s.sequence = 7; },
       false},
      {"sealed without an authority generation", "",
       [](core::SealedUploadSource& s) { s.authority_generation.reset(); }, false},
      {"sealed under another authority generation", "",
       [](core::SealedUploadSource& s) { s.authority_generation = 2; }, false},
      {"another size", "", [](core::SealedUploadSource& s) { s.snapshot_size = 11; }, false},
      {"another MD5", "", [](core::SealedUploadSource& s) { s.snapshot_md5[0] = 0x5d; }, false},
      {"another platform identity generation", "",
       [](core::SealedUploadSource& s) { s.platform_identity_generation = 3; }, false},
      {"the snapshot released", "UPDATE stable_content_snapshots SET snapshot_state='released'" + snapshot_row,
       [](core::SealedUploadSource&) {}, false},
      {"the upload still running",
       "UPDATE operation_attempts SET state='running',failure_category=NULL,finished_unix_ms=NULL "
       "WHERE operation_id='up-1';",
       [](core::SealedUploadSource&) {}, false},
      // The lineage names no upload of an unlinked create here and up-1 is
      // no namespace follow-up: such a copy is never taken as captured.
      {"an unlinked create request", "",
       [](core::SealedUploadSource& s) { s.unlinked_create_request = std::vector<std::string>{"a.txt"}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::SealedUploadSource copy = captured_copy();
    c.tweak(copy);
    auto r = answer(SupersededUpload{}, c.change, copy);
    ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().kind);
    EXPECT_EQ(*r, c.superseded);
  }
}

TEST_F(ObservedContentSupersessionTest, negative_numbers_and_unreadable_state_are_failures) {
  struct Case {
    const char* name;
    std::function<void(SupersededUpload&)> scene;
    std::function<void(core::SealedUploadSource&)> copy;
    LocalPlanningFailureKind kind;
  };
  const auto as_is = [](SupersededUpload&) {};
  const std::vector<Case> cases = {
      {"a negative size", as_is, [](core::SealedUploadSource& s) { s.snapshot_size = -1; },
       LocalPlanningFailureKind::invalid_input},
      {"a negative sequence", as_is, [](core::SealedUploadSource& s) { s.sequence = -1; },
       LocalPlanningFailureKind::invalid_input},
      {"a negative generation", as_is, [](core::SealedUploadSource& s) { s.platform_identity_generation = -1; },
       LocalPlanningFailureKind::invalid_input},
      {"a negative authority generation", as_is, [](core::SealedUploadSource& s) { s.authority_generation = -1; },
       LocalPlanningFailureKind::invalid_input},
      // The lineage cannot read the stored upload document.
      {"an upload document that does not read",
       [](SupersededUpload& s) { s.upload_payload_sql = "'{\"payload\":'"; }, [](core::SealedUploadSource&) {},
       LocalPlanningFailureKind::invalid_input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupersededUpload scene;
    c.scene(scene);
    core::SealedUploadSource copy = captured_copy();
    c.copy(copy);
    auto r = answer(scene, "", copy);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
  }

  // A copy whose object has no upload at all is a plain no, even when its
  // sequence is negative only after the lineage found nothing.
  seed();
  auto none = core::observed_content_already_superseded(store(), as_root("root-a"), captured_copy());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  core::SealedUploadSource negative = captured_copy();
  negative.sequence = -1;
  auto refused = core::observed_content_already_superseded(store(), as_root("root-a"), negative);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, LocalPlanningFailureKind::invalid_input);

  run("DROP TABLE stable_content_snapshots");
  auto failed = core::observed_content_already_superseded(store(), as_root("root-a"), captured_copy());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, LocalPlanningFailureKind::store);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

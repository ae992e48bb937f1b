#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/observed_delete_store/observed_delete_validation.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// An "unresolved" scope of the linked folder "docs" (object 0x0f, generation
// 1, creation 555), as a captured folder delete leaves it.
class ObservedDeleteValidationTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(test::root_authority_rows() + test::scope_folder_rows() + test::linked_folder_rows());
  }
  static std::string scope_row(const std::string& generation, const std::string& creation,
                               const std::string& phase) {
    return "INSERT INTO observed_local_delete_scopes VALUES ('root-a'," + test::x(test::folder_object_hex) +
           ",'folder-1'," + test::x(test::folder_key_hex) + "," + generation + "," + creation + ",'" +
           test::placement_json("docs", "docs", "root_anchor", test::root_dir_hex) + "'," +
           test::x(test::folder_token_hex) + ",1,'" + phase + "')";
  }
};

TEST_F(ObservedDeleteValidationTest, a_scope_passes_only_while_it_names_its_objects_identity) {
  EXPECT_TRUE(validate_observed_local_deletes(conn()));
  struct Case {
    const char* name;
    std::string row;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"unresolved scope of the object", scope_row("1", "555", "unresolved"), true},
      {"another identity generation", scope_row("2", "555", "unresolved"), false},
      {"another creation evidence", scope_row("1", "556", "unresolved"), false},
      {"absent without its observed delete", scope_row("1", "555", "absent"), false},
      {"echoed without its observed delete", scope_row("1", "555", "echoed"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c");
    seed_unchecked(c.row);
    auto checked = validate_observed_local_deletes(conn());
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error().database.operation, StoreOperation::migration);
      EXPECT_EQ(checked.error().database.kind, StoreErrorKind::incompatible_schema);
    }
    exec("ROLLBACK TO c; RELEASE c");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

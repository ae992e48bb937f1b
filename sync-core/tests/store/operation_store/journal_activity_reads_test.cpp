#include "store/operation_store/journal_activity_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The fixture's linked file "a.txt" (object generation 2, link generation 3
// raised by its removal, both validated at USN 500) as the activity view
// describes it from disk.
class VerifiedLinkItem : public LocalObjectStoreTest {
 protected:
  void seed_file(bool under_folder = false) {
    seed(under_folder);
    run("INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');");
  }

  static core::VerifiedLinkQuery query() {
    core::VerifiedLinkQuery q;
    q.link_token = filled<core::LinkToken>(0x11);
    q.identity_generation = 2;
    q.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    q.creation_evidence = 100;
    q.highest_usn = 500;
    q.parent_platform_key = key_of(core::PlatformKeyKind::folder, 0x5a);
    q.parent_creation_100ns = 0;
    q.component = "a.txt";
    q.usn_journal_id = {1, 2, 3, 4, 5, 6, 7, 9};
    return q;
  }

  std::vector<std::string> items(const core::VerifiedLinkQuery& q = query()) {
    auto found = core::find_verified_link_item(store(), as_root("root-a"), q);
    EXPECT_TRUE(found) << found.error().describe();
    return found ? *found : std::vector<std::string>{"<error>"};
  }

  // The refresh of item-1 that raises its link to generation 3, attempt 1
  // in `state`.
  void refresh(const std::string& state) {
    run("INSERT INTO operation_tasks VALUES ('root-a','refresh-op-1','plan',1,'refresh_resident_content',"
        "'transfer','p3_user_mutation','[]','[\"item-1\"]',8,'[]',"
        "'{\"payload\":{\"Metadata\":{\"RemoteApply\":{\"effect\":\"RefreshResident\"}}}}','idem-refresh-op-1',0);"
        "INSERT INTO operation_attempts VALUES ('root-a','refresh-op-1',1,'" + state + "',4,NULL,1000," +
        (state == "succeeded" ? "2000" : "NULL") + ",0,NULL,0);"
        "INSERT INTO remote_apply_checkpoints VALUES ('root-a','refresh-op-1','idem-refresh-op-1',1,'item-1',8," +
        x(token_hex) + ",3,'refresh_resident','resident','running_lease',NULL,NULL);"
        "INSERT INTO remote_apply_lease_facts SELECT root_key,'refresh-op-1',attempt_number,source_local_identity,"
        "prior_identity_generation,target_identity_generation,target_root_tag,target_file_identity,parent_form,"
        "parent_relative_path,parent_local_identity,parent_expected_identity,protected_component,item_kind,"
        "logical_size,modified_unix_ms,expected_usn,content_version,content_fingerprint "
        "FROM remote_apply_lease_facts WHERE operation_id='remove-op-1';");
  }
};

TEST_F(VerifiedLinkItem, the_link_answers_only_while_the_file_is_exactly_the_one_described) {
  seed_file();
  run("UPDATE platform_item_links SET identity_generation=2 WHERE item_id='item-1';");
  EXPECT_EQ(items(), std::vector<std::string>{"item-1"});
  struct Case {
    const char* name;
    void (*change)(core::VerifiedLinkQuery&);
  };
  const Case cases[] = {
      {"another name", [](core::VerifiedLinkQuery& q) { q.component = "b.txt"; }},
      {"another journal", [](core::VerifiedLinkQuery& q) { q.usn_journal_id[7] = 8; }},
      {"another creation", [](core::VerifiedLinkQuery& q) { q.creation_evidence = 101; }},
      {"another parent", [](core::VerifiedLinkQuery& q) {
         q.parent_platform_key = key_of(core::PlatformKeyKind::folder, 0x50);
       }},
      {"another generation", [](core::VerifiedLinkQuery& q) { q.identity_generation = 3; }},
      {"observed past the bound", [](core::VerifiedLinkQuery& q) { q.highest_usn = 499; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::VerifiedLinkQuery q = query();
    c.change(q);
    EXPECT_TRUE(items(q).empty());
  }

  // The link's own validation bounds the answer even when the file's
  // observation is older.
  run("UPDATE local_objects SET observed_usn=400 WHERE kind='file';");
  core::VerifiedLinkQuery bounded = query();
  bounded.highest_usn = 450;
  EXPECT_TRUE(items(bounded).empty());
  run("UPDATE platform_item_links SET last_validated_usn=450 WHERE item_id='item-1';");
  EXPECT_EQ(items(bounded), std::vector<std::string>{"item-1"});

  core::VerifiedLinkQuery beyond = query();
  beyond.highest_usn = std::uint64_t{1} << 63;
  auto refused = core::find_verified_link_item(store(), as_root("root-a"), beyond);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().journal_category, "invalid_operation");
}

TEST_F(VerifiedLinkItem, a_file_in_a_linked_folder_is_found_through_that_folder) {
  seed_file(true);
  run("UPDATE platform_item_links SET identity_generation=2 WHERE item_id='item-1';");
  core::VerifiedLinkQuery q = query();
  q.parent_platform_key = key_of(core::PlatformKeyKind::folder, 0x50);
  q.parent_creation_100ns = 555;
  EXPECT_EQ(items(q), std::vector<std::string>{"item-1"});
  run("UPDATE item_runtime_states SET remote_lifecycle='tombstoned' WHERE item_id='folder-1';");
  EXPECT_TRUE(items(q).empty());
}

TEST_F(VerifiedLinkItem, a_link_ahead_of_the_file_counts_only_under_its_running_refresh) {
  seed_file();
  // Only the removal raised the link: no refresh stands behind it.
  EXPECT_TRUE(items().empty());
  struct Case {
    const char* state;
    bool found;
  };
  for (const Case& c : {Case{"running", true}, Case{"waiting_retry", true}, Case{"succeeded", false},
                        Case{"blocked", false}}) {
    SCOPED_TRACE(c.state);
    run("SAVEPOINT refresh;");
    refresh(c.state);
    EXPECT_EQ(items(), c.found ? std::vector<std::string>{"item-1"} : std::vector<std::string>{});
    run("ROLLBACK TO refresh; RELEASE refresh;");
  }
}

// The values as text: numbers as they are, texts quoted, blobs by size.
std::string shown(const std::vector<core::sql::AnyValue>& values) {
  std::string out;
  for (const auto& v : values) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) out += std::to_string(*n) + ";";
    else if (const auto* t = std::get_if<std::string>(&v)) out += "'" + *t + "';";
    else if (const auto* b = std::get_if<core::sql::Bytes>(&v)) out += "blob" + std::to_string(b->size()) + ";";
    else out += "other;";
  }
  return out;
}

TEST(RowColumns, only_values_that_are_set_are_collected_in_column_order) {
  TempDir dir;
  auto store = core::create_state_store_file(dir.file("sync-state.sqlite"));
  ASSERT_TRUE(store) << store.error().describe();
  struct Case {
    int begin;
    int end;
    std::string values;
  };
  const Case cases[] = {
      {0, 5, "1;'a';blob1;"},
      {1, 2, ""},
      {1, 4, "'a';"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begin);
    std::expected<std::vector<core::sql::AnyValue>, core::StoreError> values;
    auto read = store->connection().query_single_row(
        "SELECT 1, NULL, 'a', NULL, x'01'", {},
        [&](const core::sql::Row& row) -> core::sql::Result<bool> {
          values = core::collect_row_columns(row, c.begin, c.end);
          return true;
        },
        core::sql::Caching::uncached);
    ASSERT_TRUE(read);
    ASSERT_TRUE(values) << values.error().describe();
    EXPECT_EQ(shown(*values), c.values);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

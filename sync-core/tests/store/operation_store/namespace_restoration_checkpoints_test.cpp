#include "store/operation_store/namespace_restoration_checkpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/namespace_restoration_rows.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::NamespaceRestorationKind;

std::string temporary_recipe(std::string_view component, std::string_view stage) {
  return "{\"kind\":\"temporary_required\",\"temporary_component\":\"" + std::string(component) +
         "\",\"stage\":\"" + std::string(stage) + "\"}";
}

// The sample context with one member's text replaced.
std::string context_with(std::string_view member, std::string_view value) {
  std::string text = restoration_context(direct_recipe("before_first_effect"));
  const std::string key = "\"" + std::string(member) + "\":";
  const auto at = text.find(key) + key.size();
  const auto end = text.find_first_of(",}", text[at] == '[' ? text.find(']', at) : at);
  return text.replace(at, end - at, value);
}

class NamespaceRestorationCheckpoints : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }
  core::sql::Connection& conn() { return store_->connection(); }

  void write(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n in " << sql;
  }
  void clear() {
    write("DELETE FROM remote_apply_checkpoints; DELETE FROM operation_attempts; DELETE FROM operation_tasks;"
          "DELETE FROM item_runtime_states; DELETE FROM sync_roots;");
  }

  std::optional<core::StateStore> store_;
};

TEST_F(NamespaceRestorationCheckpoints, accepts_the_shapes_the_restoration_writes) {
  auto none = core::validate_namespace_restoration_checkpoints(conn());
  EXPECT_TRUE(none) << none.error().describe();

  struct Case {
    const char* name;
    RestorationCheckpoint row;
  };
  RestorationCheckpoint committed;
  committed.phase = "writer_committed";
  committed.context = std::nullopt;
  RestorationCheckpoint temporary;
  temporary.context = restoration_context(temporary_recipe(restoration_staging_name, "after_temporary_effect"));
  RestorationCheckpoint exact;
  exact.payload = restoration_payload(NamespaceRestorationKind::restore_existing_exact_link);
  exact.context = restoration_context("null");
  RestorationCheckpoint receipt;
  receipt.context = restoration_context(direct_recipe("receipt_pending"));
  const std::vector<Case> cases = {
      {"direct recipe before its first effect", RestorationCheckpoint{}},
      {"direct recipe waiting for its receipt", receipt},
      {"temporary recipe under its staging name", temporary},
      {"exact link without recipe", exact},
      {"committed without context", committed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    write(restoration_rows(c.row));
    auto r = core::validate_namespace_restoration_checkpoints(conn());
    EXPECT_TRUE(r) << r.error().describe();
  }
}

TEST_F(NamespaceRestorationCheckpoints, checkpoints_of_other_tasks_are_not_its_concern) {
  // A remote apply's own prepared context is another document.
  RestorationCheckpoint other;
  other.payload = "{\"payload\":{\"Metadata\":{\"RemoteApply\":{\"effect\":\"UpdateOnlineOnly\"}}},\"guards\":[]}";
  other.intent = "apply_remote_placement";
  other.context = "{\"source_file_key\":null}";
  write(restoration_rows(other));
  auto r = core::validate_namespace_restoration_checkpoints(conn());
  EXPECT_TRUE(r) << r.error().describe();
}

TEST_F(NamespaceRestorationCheckpoints, refuses_any_other_shape) {
  auto with = [](auto change) {
    RestorationCheckpoint row;
    change(row);
    return row;
  };
  auto context = [&](std::string text) {
    return with([&](RestorationCheckpoint& r) { r.context = text; });
  };
  const std::string canonical = restoration_context(direct_recipe("before_first_effect"));
  struct Case {
    const char* name;
    RestorationCheckpoint row;
  };
  const std::vector<Case> cases = {
      {"committed with a context", with([](auto& r) { r.phase = "writer_committed"; })},
      {"running without a context", with([](auto& r) { r.context = std::nullopt; })},
      {"effect started", with([](auto& r) { r.phase = "effect_started"; })},
      {"idempotency key of its own", with([](auto& r) { r.idempotency_key = "restore-key-1"; })},
      {"another effect", with([](auto& r) { r.effect = "refresh_resident"; })},
      {"payload not a stored payload",
       with([](auto& r) { r.payload = "{\"payload\":{\"NamespaceRestorationV1\":{}},\"guards\":[]}"; })},
      {"version 2", context(context_with("version", "2"))},
      {"digest of other facts", context(context_with("source_facts_digest", op::seq_json(81)))},
      {"digest of 31 bytes", context(context_with("source_facts_digest", op::seq_json(80, 31)))},
      {"provider generation 0", context(context_with("provider_generation", "0"))},
      {"session generation 0", context(context_with("session_generation", "0"))},
      {"plan generation 0", context(context_with("plan_generation", "0"))},
      {"another authority generation", context(context_with("root_authority_generation", "3"))},
      {"relocation without recipe", context(restoration_context("null"))},
      {"exact link with a recipe", with([](auto& r) {
         r.payload = restoration_payload(NamespaceRestorationKind::restore_existing_exact_link);
       })},
      {"direct recipe past a temporary effect", context(restoration_context(direct_recipe("after_temporary_effect")))},
      {"staging name in upper case",
       context(restoration_context(temporary_recipe(".velmora-restore-505152535455565758595A5B", "after_final_effect")))},
      {"staging name of other bytes",
       context(restoration_context(temporary_recipe(".velmora-restore-5152535455565758595a5b5c", "after_final_effect")))},
      {"recipe member left out", context(canonical.substr(0, canonical.find(",\"case_only_recipe\"")) + "}")},
      {"members in another order",
       context("{\"source_facts_digest\":" + op::seq_json(80) +
               ",\"version\":1,\"provider_generation\":3,\"session_generation\":4,\"plan_generation\":5,"
               "\"root_authority_generation\":2,\"case_only_recipe\":" + direct_recipe("before_first_effect") + "}")},
      {"white space", context(" " + canonical)},
      {"unknown member", context(canonical.substr(0, canonical.size() - 1) + ",\"note\":1}")},
      {"not an object", context("[1]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    write(restoration_rows(c.row));
    auto r = core::validate_namespace_restoration_checkpoints(conn());
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is_database()) << r.error().describe();
    EXPECT_EQ(r.error().database.operation, core::StoreOperation::migration);
    EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::incompatible_schema);
    EXPECT_EQ(r.error().database.validation, std::nullopt);  // the open names the stage
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

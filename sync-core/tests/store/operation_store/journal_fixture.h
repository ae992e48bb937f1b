#pragma once

// A store with one registered root ("root-j") and hydrate_range definitions
// to journal, for the journal insert and lease tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/operation/definition.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_task.h"
#include "support/checked_keys.h"
#include "store/db/state_store.h"
#include "support/temp_dir.h"
#include "support/attempt_move_watch.h"

namespace velmora::test {

class JournalStoreTest : public TempDirTest {
 public:
  std::string path() const { return dir_.file("sync-state.sqlite"); }

  void SetUp() override {
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
    exec("INSERT INTO sync_roots (root_key) VALUES ('root-j')");
  }

  // A fresh, empty store for the next case of a table.
  void renew() {
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
  }

  void reopen() {
    store_.reset();
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  // A hydration of [0, end) of `item`, waiting for `dependencies`: a
  // process-local callback without them (its attempt 0 is runnable at once),
  // durable with them.
  static core::OperationDefinitionParts parts(const std::string& id, std::uint64_t end = 5,
                                              std::vector<std::string> dependencies = {},
                                              const std::string& item = "item-1") {
    core::OperationDefinitionParts p;
    p.operation_id = id;
    p.idempotency_key = "key-" + id;
    p.intent = core::OperationIntent::hydrate_range;
    p.priority = core::OperationLane::p1_interactive;
    p.generation = 3;
    p.source_event_ids = {"e1"};
    p.affected_identities = {item};
    p.expected_revision = 7;
    p.preconditions = {"writer_validated_hydration_demand"};
    p.dependencies = std::move(dependencies);
    p.payload = core::OperationPayload{core::TransferProgressPayload{core::HydrationProgress{{{0, end}}}}};
    p.durability = p.dependencies.empty() ? core::OperationDurability::process_local_callback
                                          : core::OperationDurability::durable;
    return p;
  }

  static core::OperationDefinition definition(const std::string& id, std::uint64_t end = 5,
                                              std::vector<std::string> dependencies = {},
                                              const std::string& item = "item-1") {
    auto d = core::build_operation_definition(parts(id, end, std::move(dependencies), item));
    EXPECT_TRUE(d);
    return *d;
  }

  static core::OperationDefinition task(const std::string& id, std::uint64_t end = 5,
                                        std::vector<std::string> dependencies = {}) {
    return definition(id, end, std::move(dependencies));
  }

  // Inserts and commits; the insertion's answer.
  // Inserts under plan "plan-1" and commits; the insertion's answer.
  core::InsertOutcome insert(std::vector<core::OperationDefinition> tasks) {
    auto tx = store().connection().begin();
    EXPECT_TRUE(tx);
    auto r = core::insert_operation_task(store(), root(), "plan-1", tasks);
    EXPECT_TRUE(r) << r.error().describe();
    EXPECT_TRUE(tx->commit());
    return r ? *r : core::InsertOutcome{};
  }

  static const core::RootKey& root() {
    static const core::RootKey key = core::RootKey::from("root-j").value();
    return key;
  }

  void exec(const std::string& sql) {
    SeedingRows seeding(store().connection());
    auto r = store().connection().execute(sql, {}, core::sql::Caching::uncached);
    ASSERT_TRUE(r) << r.error().describe() << " in " << sql;
  }

  std::int64_t count(const std::string& sql) {
    auto r = store().connection().query_i64(sql, {}, core::sql::Caching::uncached);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe()) << " in " << sql;
    return r ? *r : -1;
  }

  std::string text(const std::string& sql) {
    auto r = store().connection().query_single_row(sql, {}, [](const core::sql::Row& row) { return row.text(0); },
                                                   core::sql::Caching::uncached);
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::string();
  }

  // The journal's three tables as text.
  std::string snapshot() {
    std::string out;
    for (const char* table : {"operation_tasks", "operation_attempts", "operation_dependencies"}) {
      auto rows = store().connection().query_rows(
          std::string("SELECT quote(json_array(*)) FROM (SELECT * FROM ") + table + " ORDER BY 1, 2, 3)", {},
          [](const core::sql::Row& row) { return row.text(0); }, core::sql::Caching::uncached);
      EXPECT_TRUE(rows);
      if (rows) for (const auto& r : *rows) out += r + ";";
      out += "\n";
    }
    return out;
  }

  core::StateStore& store() { return *store_; }
  std::optional<core::StateStore> store_;
};

}  // namespace velmora::test

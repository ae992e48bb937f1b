#pragma once

// A store holding one registered root with one clean, online-only file
// placeholder ("item-1", 100 bytes at revision 7, link generation 3) under a
// scope root folder, for the hydration demand and dispatch tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/operation_store/journal_insert.h"
#include "store/hydration/demand.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/temp_dir.h"
#include "support/attempt_move_watch.h"

namespace velmora::test {

inline constexpr const char* demand_root = "root-a";
inline constexpr const char* demand_item = "item-1";
inline constexpr std::uint8_t registration_fill = 0x11;
inline constexpr std::uint8_t link_fill = 0x22;
inline constexpr std::uint64_t link_generation = 3;
inline const std::string content_hash_64 = std::string(64, 'a');

// "VLD2", version 1, three zero bytes, the registration tag, the link token,
// the generation big-endian: written out here, not by the code under test.
inline std::vector<std::uint8_t> identity_blob(std::uint8_t tag_fill = registration_fill,
                                               std::uint8_t token_fill = link_fill,
                                               std::uint64_t generation = link_generation) {
  std::vector<std::uint8_t> b = {'V', 'L', 'D', '2', 1, 0, 0, 0};
  b.insert(b.end(), 16, tag_fill);
  b.insert(b.end(), 32, token_fill);
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(generation >> shift));
  return b;
}

inline core::StoreInstanceId instance_id(std::uint8_t first = 0x01) {
  core::StoreInstanceId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

inline std::string hex_blob(int n, std::uint8_t fill) {
  static const char* digits = "0123456789abcdef";
  std::string s = "X'";
  for (int i = 0; i < n; ++i) {
    s += digits[fill >> 4];
    s += digits[fill & 0xf];
  }
  return s + "'";
}

// A well-formed folder platform key ("VLWK", format 1, kind 2), so that the
// store reopens over these rows.
inline const std::string root_directory_key = "X'564C574B01020000000000000000000100000000000000000000000000000005'";

class DemandStoreTest : public TempDirTest {
 public:
  std::string path() const { return dir_.file("sync-state.sqlite"); }

  void SetUp() override {
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
    const std::string tag = hex_blob(16, registration_fill);
    exec("INSERT INTO sync_roots (root_key) VALUES ('root-a')");
    exec("INSERT INTO sync_root_platforms VALUES ('root-a', 'windows', " + tag + ", 1)");
    exec("INSERT INTO root_authority_generations VALUES ('root-a', 1, " + hex_blob(32, 1) + ", " + hex_blob(32, 2) +
         ", " + root_directory_key + ", " + hex_blob(32, 4) + ", " + tag + ", 1, 1)");
    exec("INSERT INTO root_authority_state VALUES ('root-a', 1, 0)");
    exec("INSERT INTO sync_scopes VALUES ('root-a', 's1', '/', 'owner')");
    exec("INSERT INTO sync_tree_items VALUES ('root-a', 'scope-root', NULL, 's1', 'folder', 'Shared', 1, 0, 0, 1, "
         "NULL, NULL)");
    exec("INSERT INTO scope_root_identities VALUES ('root-a', 's1', 'scope-root')");
    add_file("item-1", "doc.txt", link_fill, 7, "100", "'" + content_hash_64 + "'");
  }

  // A clean, online-only file placeholder under the scope root, linked at
  // generation 3 with a token of `token_fill` bytes, its name reserved.
  void add_file(const std::string& item, const std::string& name, std::uint8_t token_fill, int revision,
                const std::string& size_sql, const std::string& hash_sql, const std::string& kind = "file") {
    exec("INSERT INTO sync_tree_items VALUES ('root-a', '" + item + "', 'scope-root', 's1', '" + kind + "', '" + name +
         "', " + std::to_string(revision) + ", 0, 0, 1, " + size_sql + ", " + hash_sql + ")");
    exec("INSERT INTO item_runtime_states (root_key, item_id, scope_id, applied_revision, remote_lifecycle, "
         "placeholder_presence, content_presence, local_mutation_state, pending_remote_action, conflict_state, "
         "pin_intent, platform_identity_generation) VALUES ('root-a', '" + item + "', 's1', " +
         std::to_string(revision) + ", 'active', 'present', 'online_only', 'clean', 'none', 'none', 'unspecified', 3)");
    exec("INSERT INTO platform_item_links (root_key, item_id, scope_id, link_token, identity_generation, link_state) "
         "VALUES ('root-a', '" + item + "', 's1', " + hex_blob(32, token_fill) + ", 3, 'present')");
    exec("INSERT INTO namespace_reservations VALUES ('root-a', 's1', 'scope-root', '" + name + "', 'item', '" + item +
         "', NULL, '" + name + "')");
  }

  // item-1 holds version 2 of its content, bound to revision 7, with the
  // given committed ranges resident.
  void make_partially_resident(const std::vector<std::pair<int, int>>& ranges) {
    exec("UPDATE item_runtime_states SET content_presence='partially_resident', content_version=2, "
         "content_bound_revision=7, content_fingerprint='" + content_hash_64 + "' WHERE item_id='item-1'");
    for (auto [start, end] : ranges) {
      exec("INSERT INTO resident_ranges VALUES ('root-a', 'item-1', 7, " + std::to_string(start) + ", " +
           std::to_string(end) + ", 1, 1)");
    }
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

  // Every row of the tables these operations may touch, as text.
  std::string snapshot() {
    std::string out;
    for (const char* table : {"operation_tasks", "operation_attempts", "operation_dependencies", "item_runtime_states",
                              "platform_item_links", "resident_ranges", "sync_tree_items"}) {
      auto rows = store().connection().query_rows(
          std::string("SELECT quote(json_array(*)) FROM (SELECT * FROM ") + table + " ORDER BY 1, 2, 3)", {},
          [](const core::sql::Row& row) { return row.text(0); }, core::sql::Caching::uncached);
      EXPECT_TRUE(rows) << table;
      out += table;
      out += ":";
      if (rows) for (const auto& r : *rows) out += r + ";";
      out += "\n";
    }
    return out;
  }

  core::HydrationDemand demand(std::vector<core::DemandedRange> ranges, std::uint64_t request_key = 42) {
    core::HydrationDemand d;
    d.identity = identity_blob();
    d.ranges = std::move(ranges);
    d.request_key = request_key;
    return d;
  }

  // Plans the demand and stores the operation as the reconciler would.
  std::string plan_and_store(std::vector<core::DemandedRange> ranges) {
    auto planned = core::plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand(std::move(ranges)));
    EXPECT_TRUE(planned) << planned.error().describe();
    if (!planned) return {};
    store_task("hydration-demand", planned->definition);
    return planned->definition.operation_id();
  }

  void store_task(std::string_view plan_id, const core::OperationDefinition& definition) {
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    auto inserted = core::insert_operation_task(store(), as_root(demand_root), plan_id, std::span(&definition, 1));
    ASSERT_TRUE(inserted) << inserted.error().describe();
    ASSERT_TRUE(tx->commit());
  }

  core::StateStore& store() { return *store_; }

  std::optional<core::StateStore> store_;
};

}  // namespace velmora::test

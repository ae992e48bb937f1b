#include "store/root_switch_store/root_switch_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "store/root_switch_store/registry_fixtures.h"
#include "store/db/state_store.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using namespace test_registry;
using K = RootSwitchErrorKind;

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A store created at the current schema and closed; each test then writes
// rows through a plain connection, as an earlier run (or a damaged file)
// would have left them.
class RootSwitchStore : public test::TempDirTest {
 public:
  // Public so that the case tables' writers can take the fixture.
  void SetUp() override {
    auto s = create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    auto c = sql::Connection::open(path(), sql::OpenMode::read_write);
    ASSERT_TRUE(c) << c.error().describe();
    conn_.emplace(std::move(*c));
    run("PRAGMA foreign_keys=ON");
  }

  std::string path() const { return dir_.file("sync-state.sqlite"); }
  sql::Connection& conn() { return *conn_; }

  void run(const std::string& sql, sql::Params params = {}) {
    auto r = conn_->execute(sql, params, sql::Caching::uncached);
    ASSERT_TRUE(r) << r.error().describe() << "\n in " << sql;
  }

  // The root row, the authority generation that `facts` name with `entry`'s
  // facts, and the authority state pointing at it (`active`) or at nothing.
  void add_authority(const RetainedRootBinding& entry, const DurableRootRetirement& facts, bool active) {
    run("INSERT OR IGNORE INTO sync_roots (root_key) VALUES (?1)", {facts.root_key});
    run("INSERT INTO root_authority_generations VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)",
        {facts.root_key, facts.authority_generation, entry.account_binding, entry.environment_binding,
         entry.directory_identity.bytes(), filled32(0x99), entry.registration_tag, entry.provider_version});
    if (active) {
      run("INSERT INTO root_authority_state VALUES (?1, ?2, 1)", {facts.root_key, facts.authority_generation});
    } else {
      run("INSERT INTO root_authority_state VALUES (?1, NULL, 1)", {facts.root_key});
    }
  }

  // Both retirements of the sample proven.
  void prove_sample() {
    const RootSwitchRegistry r = sample();
    add_authority(r.roots[0], *r.roots[0].retirement_facts, false);
    add_authority(r.roots[1], *r.roots[1].normal_disconnect, false);
  }

  void store_document(const std::string& text, std::int64_t revision) {
    run("INSERT INTO root_switch_control VALUES (1, 1)");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    run("INSERT INTO root_switch_registry VALUES (1, 1, ?1, ?2)", {revision, sql::blob(bytes)});
  }

  void store_sample() { store_document(*serialize_root_switch_registry(sample()), 4); }

  void expect_refused(K kind) {
    auto r = read_root_switch_registry(conn());
    ASSERT_FALSE(r) << "registry was accepted";
    ASSERT_EQ(r.error().kind(), kind) << r.error().describe();
  }

  std::optional<sql::Connection> conn_;
};

TEST_F(RootSwitchStore, proven_registry_reads_back) {
  prove_sample();
  store_sample();
  auto r = read_root_switch_registry(conn());
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, sample());
}

TEST_F(RootSwitchStore, singleton_rows_decide_whether_there_is_a_registry) {
  auto none = read_root_switch_registry(conn());
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(none->has_value());

  run("INSERT INTO root_switch_control VALUES (1, 1)");
  expect_refused(K::required_registry_missing);
}

TEST_F(RootSwitchStore, registry_row_without_control_row_is_invalid) {
  // Only a damaged file can hold this: the foreign key forbids it.
  run("PRAGMA foreign_keys=OFF");
  prove_sample();
  const std::string text = *serialize_root_switch_registry(sample());
  run("INSERT INTO root_switch_registry VALUES (1, 1, 4, CAST(?1 AS BLOB))", {text});
  expect_refused(K::registry_invalid);
}

TEST_F(RootSwitchStore, damaged_rows_and_documents) {
  const RootSwitchRegistry good = sample();
  struct Case {
    const char* name;
    std::function<void(RootSwitchStore&)> write;
    K kind;
  };
  const std::vector<Case> cases = {
      {"revision column ahead of the document",
       [&](auto& t) { t.store_document(*serialize_root_switch_registry(good), 5); }, K::registry_invalid},
      {"revision column behind the document",
       [&](auto& t) { t.store_document(*serialize_root_switch_registry(good), 3); }, K::registry_invalid},
      {"document stored as text",
       [&](auto& t) {
         t.run("INSERT INTO root_switch_control VALUES (1, 1)");
         t.run("INSERT INTO root_switch_registry VALUES (1, 1, 4, ?1)", {*serialize_root_switch_registry(good)});
       },
       K::registry_invalid},
      {"document that is not json", [](auto& t) { t.store_document("registry", 4); }, K::registry_invalid},
      {"document missing its fields", [](auto& t) { t.store_document("{}", 4); }, K::registry_invalid},
      {"document breaking a rule",
       [&](auto& t) {
         RootSwitchRegistry bad = good;
         bad.roots[0].retirement_receipt->at(0) ^= 1;
         t.store_document(json::write(bad), 4);
       },
       K::registry_invalid},
      {"document with 65 roots",
       [&](auto& t) {
         RootSwitchRegistry bad = good;
         while (bad.roots.size() < 65) {
           const auto n = static_cast<std::uint8_t>(0x80 + bad.roots.size());
           bad.roots.push_back(binding("x" + std::to_string(n), "F:\\X" + std::to_string(n), n,
                                       RootPlatformState::registration_pending));
         }
         t.store_document(json::write(bad), 4);
       },
       K::registry_capacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    SetUp();
    prove_sample();
    c.write(*this);
    expect_refused(c.kind);
  }
}

TEST_F(RootSwitchStore, retirements_must_be_proven_by_the_authority_tables) {
  const RootSwitchRegistry r = sample();
  const RetainedRootBinding& old_root = r.roots[0];
  const RetainedRootBinding& new_root = r.roots[1];
  struct Case {
    const char* name;
    std::function<void(RootSwitchStore&)> authorities;
    bool proven;
  };
  const auto old_facts = *old_root.retirement_facts;
  const auto new_facts = *new_root.normal_disconnect;
  const std::vector<Case> cases = {
      {"both retired", [&](auto& t) { t.prove_sample(); }, true},
      {"retired root still active",
       [&](auto& t) {
         t.add_authority(old_root, old_facts, true);
         t.add_authority(new_root, new_facts, false);
       },
       false},
      {"disconnected root still active",
       [&](auto& t) {
         t.add_authority(old_root, old_facts, false);
         t.add_authority(new_root, new_facts, true);
       },
       false},
      {"retired root without an authority state row",
       [&](auto& t) {
         t.run("INSERT INTO sync_roots (root_key) VALUES ('old-root')");
         t.run("INSERT INTO root_authority_generations VALUES ('old-root', 2, ?1, ?2, ?3, ?4, ?5, 1, 1)",
               {old_root.account_binding, old_root.environment_binding, old_root.directory_identity.bytes(),
                filled32(0x99), old_root.registration_tag});
         t.add_authority(new_root, new_facts, false);
       },
       false},
      {"retired generation held by another account",
       [&](auto& t) {
         RetainedRootBinding other = old_root;
         other.account_binding = filled32(0x01);
         t.add_authority(other, old_facts, false);
         t.add_authority(new_root, new_facts, false);
       },
       false},
      {"retired generation with another provider version",
       [&](auto& t) {
         RetainedRootBinding other = old_root;
         other.provider_version = 2;
         t.add_authority(other, old_facts, false);
         t.add_authority(new_root, new_facts, false);
       },
       false},
      {"a different generation retired",
       [&](auto& t) {
         DurableRootRetirement other = old_facts;
         other.authority_generation = 1;
         t.add_authority(old_root, other, false);
         t.add_authority(new_root, new_facts, false);
       },
       false},
      {"disconnected generation under another directory",
       [&](auto& t) {
         RetainedRootBinding other = new_root;
         other.directory_identity = folder_key(0x55);
         t.add_authority(old_root, old_facts, false);
         t.add_authority(other, new_facts, false);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    SetUp();
    c.authorities(*this);
    store_sample();
    auto read = read_root_switch_registry(conn());
    if (c.proven) {
      EXPECT_TRUE(read) << read.error().describe();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), K::retirement_unproven) << read.error().describe();
    }
  }
}

TEST_F(RootSwitchStore, retired_generation_beyond_the_signed_range_is_unproven) {
  RootSwitchRegistry r = sample();
  r.roots[0].retirement_facts->authority_generation = std::numeric_limits<std::uint64_t>::max();
  reseal(r.roots[0]);
  prove_sample();
  store_document(*serialize_root_switch_registry(r), 4);
  expect_refused(K::retirement_unproven);
}

TEST_F(RootSwitchStore, normal_disconnect_question) {
  const RootSwitchRegistry r = sample();
  prove_sample();
  struct Case {
    const char* name;
    std::function<void(RetainedRootBinding&)> bend;
    bool retired;
  };
  const std::vector<Case> cases = {
      {"current entry with a proven disconnect", [](auto&) {}, true},
      {"no disconnect record", [](auto& e) { e.normal_disconnect.reset(); }, false},
      {"not current", [](auto& e) { e.phase = RootPlatformState::retirement_pending; }, false},
      {"other environment", [](auto& e) { e.environment_binding[0] ^= 1; }, false},
      {"other tag", [](auto& e) { e.registration_tag[0] ^= 1; }, false},
      {"other generation", [](auto& e) { e.normal_disconnect->authority_generation = 2; }, false},
      {"other root", [](auto& e) { e.normal_disconnect->root_key = "pending-root"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedRootBinding e = r.roots[1];
    c.bend(e);
    auto answer = normal_disconnect_authority_retired(conn(), e);
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, c.retired);
  }
}

TEST_F(RootSwitchStore, validation_maps_kinds_and_passes_database_failures_on) {
  ASSERT_TRUE(validate_root_switch_registry(conn()));

  run("INSERT INTO root_switch_control VALUES (1, 1)");
  auto refused = validate_root_switch_registry(conn());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is_database());
  EXPECT_EQ(refused.error().database.operation, StoreOperation::load);
  EXPECT_EQ(refused.error().database.kind, StoreErrorKind::incompatible_schema);
  EXPECT_FALSE(refused.error().database.validation);
  EXPECT_FALSE(refused.error().database.sqlite_code);

  // A statement that cannot run is the database failure itself.
  run("DROP TABLE root_switch_registry");
  auto failed = validate_root_switch_registry(conn());
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is_database());
  EXPECT_EQ(failed.error().database.operation, StoreOperation::write);
  EXPECT_EQ(failed.error().database.kind, StoreErrorKind::sqlite);
  EXPECT_TRUE(failed.error().database.sqlite_code);
  EXPECT_FALSE(failed.error().database.validation);
}

// ---- through the store's open ----

TEST_F(RootSwitchStore, store_with_a_proven_registry_reopens) {
  prove_sample();
  store_sample();
  conn_.reset();
  auto s = create_state_store_file(path());
  ASSERT_TRUE(s) << s.error().describe();
  auto r = read_root_switch_registry(s->connection());
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, sample());
}

TEST_F(RootSwitchStore, store_with_a_damaged_registry_is_refused_and_left_alone) {
  const RootSwitchRegistry good = sample();
  struct Case {
    const char* name;
    std::function<void(RootSwitchStore&)> write;
  };
  const std::vector<Case> cases = {
      {"control row without registry", [](auto& t) { t.run("INSERT INTO root_switch_control VALUES (1, 1)"); }},
      {"document that is not json",
       [](auto& t) {
         t.prove_sample();
         t.store_document("{\"version\":1", 4);
       }},
      {"revision disagreeing with its row",
       [&](auto& t) {
         t.prove_sample();
         t.store_document(*serialize_root_switch_registry(good), 5);
       }},
      {"receipt off by one byte",
       [&](auto& t) {
         RootSwitchRegistry bad = good;
         bad.roots[0].retirement_receipt->at(31) ^= 1;
         t.prove_sample();
         t.store_document(json::write(bad), 4);
       }},
      {"retired root still holding its authority",
       [&](auto& t) {
         t.add_authority(good.roots[0], *good.roots[0].retirement_facts, true);
         t.add_authority(good.roots[1], *good.roots[1].normal_disconnect, false);
         t.store_document(*serialize_root_switch_registry(good), 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    SetUp();
    c.write(*this);
    conn_.reset();

    const auto before = file_bytes(path());
    auto s = create_state_store_file(path());
    ASSERT_FALSE(s) << "store was accepted";
    ASSERT_TRUE(s.error().is_database()) << s.error().describe();
    EXPECT_EQ(s.error().database.operation, StoreOperation::load) << s.error().describe();
    EXPECT_EQ(s.error().database.kind, StoreErrorKind::incompatible_schema) << s.error().describe();
    EXPECT_EQ(s.error().database.validation, StoreValidationFailure::root_registry_invalid) << s.error().describe();
    EXPECT_EQ(file_bytes(path()), before) << "a refused store must stay byte-identical";
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

#pragma once

// An open store in a temp folder for the root switch tests, with writers for
// the rows an earlier run would have left: the registry singletons, the
// authority tables and the platform registrations.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "store/root_switch_store/registry_fixtures.h"
#include "store/root_switch_store/root_switch_state.h"
#include "store/root_switch_store/root_switch_store.h"
#include "store/db/state_store.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"
#include "support/attempt_move_watch.h"

namespace velmora::core::test_registry {

// The account and environment the sample roots are held under.
inline const RootSwitchBindings own{account, environment};

class RootSwitchStoreTest : public test::TempDirTest {
 public:
  void SetUp() override { open(); }

  void open() {
    store_.reset();
    auto s = create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  std::string path() const { return dir_.file("sync-state.sqlite"); }
  StateStore& store() { return *store_; }
  sql::Connection& conn() { return store_->connection(); }
  std::string image() { return test::image(conn()); }

  void run(const std::string& sql, sql::Params params = {}) {
    ::velmora::test::SeedingRows seeding(conn());
    auto r = conn().execute(sql, params, sql::Caching::uncached);
    ASSERT_TRUE(r) << r.error().describe() << "\n in " << sql;
  }

  // The root row and one authority generation of `root_key` with `entry`'s
  // facts; the authority state points at it when `active`, at nothing
  // otherwise (written only once per root).
  void add_authority(const std::string& root_key, const RetainedRootBinding& entry, std::uint64_t generation,
                     bool active) {
    run("INSERT OR IGNORE INTO sync_roots (root_key) VALUES (?1)", {root_key});
    run("INSERT INTO root_authority_generations VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)",
        {root_key, generation, entry.account_binding, entry.environment_binding, entry.directory_identity.bytes(),
         filled32(0x99), entry.registration_tag, entry.provider_version});
    if (active) {
      run("INSERT OR REPLACE INTO root_authority_state VALUES (?1, ?2, 1)", {root_key, generation});
    } else {
      run("INSERT OR IGNORE INTO root_authority_state VALUES (?1, NULL, 1)", {root_key});
    }
  }

  void add_platform(const std::string& root_key, const RetainedRootBinding& entry) {
    run("INSERT OR IGNORE INTO sync_roots (root_key) VALUES (?1)", {root_key});
    run("INSERT INTO sync_root_platforms VALUES (?1, 'windows', ?2, ?3)",
        {root_key, entry.registration_tag, entry.provider_version});
  }

  // Writes the document as stored by an earlier run, under its own revision.
  void store_document(const RootSwitchRegistry& registry) {
    auto text = serialize_root_switch_registry(registry);
    ASSERT_TRUE(text) << word(text.error());
    run("INSERT OR IGNORE INTO root_switch_control VALUES (1, 1)");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    run("INSERT OR REPLACE INTO root_switch_registry VALUES (1, 1, ?1, ?2)",
        {static_cast<std::int64_t>(registry.revision), sql::blob(bytes)});
  }

  std::optional<RootSwitchRegistry> stored() {
    auto r = read_root_switch_registry(conn());
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *r : std::nullopt;
  }

 protected:
  std::optional<StateStore> store_;
};

// A retired entry of `root_key` whose facts name authority generation
// `generation`, prepared against registry revision 1.
inline RetainedRootBinding retired_binding(const std::string& root_key, const std::string& path, std::uint8_t n,
                                           std::uint64_t generation) {
  RetainedRootBinding e = binding(root_key, path, n, RootPlatformState::retired);
  e.operation = switch_operation;
  e.retirement_facts = facts(root_key, 1, 1, generation, 1);
  e.retirement_facts->operation = switch_operation;
  reseal(e);
  return e;
}

inline RootSwitchRegistry document(std::uint64_t revision, std::vector<RetainedRootBinding> roots) {
  RootSwitchRegistry r;
  r.revision = revision;
  r.roots = std::move(roots);
  return r;
}

}  // namespace velmora::core::test_registry

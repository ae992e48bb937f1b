#pragma once

// A state database on the host (SQLite opens host paths) holding the rows
// an earlier sync run leaves for its roots: the root-switch registry
// document, the platform registrations and the authority generations.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "store/root_switch_store/registry_document.h"
#include "store/db/state_store.h"

namespace velmora::windows::test {

inline core::Digest32 bytes32(std::uint8_t b) {
  core::Digest32 d;
  d.fill(b);
  return d;
}

// A well-formed folder key whose serial and file id bytes are all `fill`.
inline core::PlatformKey folder_key(std::uint8_t fill) {
  std::array<std::uint8_t, 16> id;
  id.fill(fill);
  return core::make_platform_key(core::PlatformKeyKind::folder, 0x0101010101010101ull * fill, id);
}

// A binding of `root_key` with fixed account and environment bindings.
inline core::RetainedRootBinding root_binding(const std::string& root_key, const std::string& path,
                                              const core::PlatformKey& directory,
                                              const std::array<std::uint8_t, 16>& tag, core::RootPlatformState phase) {
  core::RetainedRootBinding e;
  e.root_key_digest = core::sha256(root_key);
  e.canonical_path = path;
  e.directory_identity = directory;
  e.account_binding = bytes32(0xa1);
  e.environment_binding = bytes32(0xb2);
  e.registration_tag = tag;
  e.provider_version = 1;
  e.phase = phase;
  return e;
}

// The same binding retired by a switch, with the receipt its facts give.
inline core::RetainedRootBinding retired(core::RetainedRootBinding e, const std::string& root_key) {
  e.phase = core::RootPlatformState::retired;
  e.operation.fill(5);
  core::DurableRootRetirement f;
  f.root_key = root_key;
  f.session_generation = 1;
  f.provider_generation = 1;
  f.authority_generation = 1;
  f.writer_incarnation = bytes32(0xc3);
  f.registry_revision = 1;
  f.operation.fill(5);
  e.retirement_facts = f;
  e.retirement_receipt = *core::owned_root_retirement_digest(e, f);
  return e;
}

class RegisteredRootsStore {
 public:
  explicit RegisteredRootsStore(std::filesystem::path path) : path_(std::move(path)) {
    auto s = core::create_state_store_file(path_.string());
    EXPECT_TRUE(s) << s.error().describe();
    if (s) store_.emplace(std::move(*s));
  }

  void run(const std::string& sql, core::sql::Params params = {}) {
    auto r = store_->connection().execute(sql, params, core::sql::Caching::uncached);
    ASSERT_TRUE(r) << r.error().describe() << "\n in " << sql;
  }

  // A root with its platform row and one authority generation, active for a
  // current root.
  void add_root(const std::string& root_key, const core::RetainedRootBinding& e) {
    run("INSERT OR IGNORE INTO sync_roots (root_key) VALUES (?1)", {root_key});
    run("INSERT INTO sync_root_platforms VALUES (?1, 'windows', ?2, ?3)",
        {root_key, e.registration_tag, e.provider_version});
    run("INSERT INTO root_authority_generations VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, 1)",
        {root_key, e.account_binding, e.environment_binding, e.directory_identity.bytes(), bytes32(0x99),
         e.registration_tag, e.provider_version});
    if (e.phase == core::RootPlatformState::current)
      run("INSERT INTO root_authority_state VALUES (?1, 1, 1)", {root_key});
    else
      run("INSERT INTO root_authority_state VALUES (?1, NULL, 1)", {root_key});
    roots_.push_back(e);
  }

  // The registry document naming every root added so far.
  void store_registry() {
    core::RootSwitchRegistry registry;
    registry.revision = 3;
    registry.roots = roots_;
    auto text = core::serialize_root_switch_registry(registry);
    ASSERT_TRUE(text);
    run("INSERT OR IGNORE INTO root_switch_control VALUES (1, 1)");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    run("INSERT OR REPLACE INTO root_switch_registry VALUES (1, 1, 3, ?1)", {core::sql::blob(bytes)});
  }

  void close() { store_.reset(); }
  const std::vector<core::RetainedRootBinding>& roots() const { return roots_; }

 private:
  std::filesystem::path path_;
  std::optional<core::StateStore> store_;
  std::vector<core::RetainedRootBinding> roots_;
};

}  // namespace velmora::windows::test

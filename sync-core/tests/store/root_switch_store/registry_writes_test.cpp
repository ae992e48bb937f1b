#include "store/root_switch_store/registry_writes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/root_switch_store/root_switch_fixture.h"
#include "store/open/store_file_openers.h"
#include "store/roots/platform_inventory.h"
#include "support/checked_keys.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using namespace test_registry;
using K = RootSwitchErrorKind;
using P = RootPlatformState;
using S = RootSwitchState::Kind;


// A preparation's answer reduced to pass or fail, for the refusal table.
std::expected<void, RootSwitchStoreError> as_void(std::expected<RootRetirementRequest, RootSwitchStoreError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}
const RetainedRootBinding live_entry = binding("live", "D:\\Live", 7, P::registration_pending);
const RootFolderFacts live_folder{live_entry.canonical_path, live_entry.directory_identity,
                                  live_entry.ancestor_identities};

class RootRegistryWrites : public RootSwitchStoreTest {
 public:
  std::expected<void, RootSwitchStoreError> register_live(const RootTag& tag = live_entry.registration_tag,
                                                          std::uint32_t version = 1) {
    return register_root_binding(store(), test::as_root("live"), own, live_folder, tag, version);
  }

  // "live" registered, its authority generation 1 active, its platform row
  // written and the registration promoted: revision 2.
  void settle() {
    ASSERT_TRUE(register_live());
    add_authority("live", live_entry, 1, true);
    add_platform("live", live_entry);
    auto promoted = promote_root_registration(store(), test::as_root("live"));
    ASSERT_TRUE(promoted) << promoted.error().describe();
  }

  RootRetirementRequest disconnect_request() {
    auto r = prepare_root_disconnect_request(store(), writer, test::as_root("live"), 5, 6);
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *r : RootRetirementRequest{};
  }

  // Settled, then the current entry moved to a pending retirement: revision 3.
  void begin_retirement() {
    settle();
    RootSwitchRegistry next = *stored();
    next.roots[0].phase = P::retirement_pending;
    next.revision = 3;
    auto w = write_root_switch_registry(store(), 2, next);
    ASSERT_TRUE(w) << w.error().describe();
  }

  std::optional<std::int64_t> active_generation() {
    auto r = conn().query_single_row(
        "SELECT active_authority_generation FROM root_authority_state WHERE root_key = 'live'", {},
        [](const sql::Row& row) { return row.opt_i64(0); }, sql::Caching::uncached);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  RootRetirementRequest prepared_;

  S state() {
    auto s = read_root_switch_state(store());
    EXPECT_TRUE(s) << s.error().describe();
    return s ? s->kind : S::absent;
  }
};

TEST_F(RootRegistryWrites, a_root_is_registered_promoted_disconnected_and_configured_again) {
  ASSERT_TRUE(register_live());
  EXPECT_EQ(state(), S::first_registration_pending);
  EXPECT_EQ(stored()->revision, 1u);

  add_authority("live", live_entry, 1, true);
  add_platform("live", live_entry);
  ASSERT_TRUE(promote_root_registration(store(), test::as_root("live")));
  EXPECT_EQ(state(), S::settled);
  EXPECT_EQ(stored()->revision, 2u);
  ASSERT_TRUE(promote_root_registration(store(), test::as_root("live")));
  EXPECT_EQ(stored()->revision, 2u) << "promoting a current root writes nothing";

  const RootRetirementRequest request = disconnect_request();
  EXPECT_EQ(request.facts.authority_generation, 1u);
  EXPECT_EQ(request.facts.registry_revision, 2u);
  auto disconnected = record_root_normal_disconnect(store(), writer, request);
  ASSERT_TRUE(disconnected) << disconnected.error().describe();
  EXPECT_EQ(active_generation(), std::nullopt);
  auto doc = stored();
  EXPECT_EQ(doc->revision, 3u);
  EXPECT_EQ(doc->roots[0].normal_disconnect, request.facts);
  auto admissible = root_switch_admissible(store(), own);
  ASSERT_TRUE(admissible);
  EXPECT_TRUE(*admissible);

  // Configuring the same root again clears the disconnect record.
  ASSERT_TRUE(register_live());
  doc = stored();
  EXPECT_EQ(doc->revision, 4u);
  EXPECT_FALSE(doc->roots[0].normal_disconnect);
  ASSERT_TRUE(register_live());
  EXPECT_EQ(stored()->revision, 4u) << "an unchanged registration writes nothing";
}

TEST_F(RootRegistryWrites, a_pending_retirement_is_retired_with_its_receipt) {
  begin_retirement();
  auto request = prepare_root_retirement_request(store(), writer, test::as_root("live"), 3, 5, 6, false);
  ASSERT_TRUE(request) << request.error().describe();
  auto retired = retire_switched_root(store(), writer, *request);
  ASSERT_TRUE(retired) << retired.error().describe();

  auto doc = stored();  // the read proves the retirement against the authority tables
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->revision, 4u);
  const RetainedRootBinding& e = doc->roots[0];
  EXPECT_EQ(e.phase, P::retired);
  EXPECT_EQ(e.retirement_facts, request->facts);
  EXPECT_EQ(e.retirement_receipt, *owned_root_retirement_digest(e, request->facts));
  EXPECT_EQ(active_generation(), std::nullopt);
}

// A retired root keeps its platform row, so the registry still accounts for
// every row and the file opens, states its status and lists the root again.
TEST_F(RootRegistryWrites, a_retired_root_keeps_its_platform_row_and_the_file_reopens) {
  begin_retirement();
  auto request = prepare_root_retirement_request(store(), writer, test::as_root("live"), 3, 5, 6, false);
  ASSERT_TRUE(request) << request.error().describe();
  ASSERT_TRUE(retire_switched_root(store(), writer, *request));
  store_.reset();

  auto reopened = open_state_store_file(path());
  ASSERT_TRUE(reopened) << reopened.error().describe();
  auto keys = list_platform_root_keys(*reopened);
  ASSERT_TRUE(keys) << keys.error().describe();
  EXPECT_EQ(*keys, std::vector<std::string>{"live"});
  auto listed = list_registered_sync_roots(*reopened);
  ASSERT_TRUE(listed) << listed.error().describe();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().phase, P::retired);
  auto status = read_root_switch_status(path());
  ASSERT_TRUE(status) << status.error().describe();
  EXPECT_TRUE(status->store_exists);
}

TEST_F(RootRegistryWrites, refusals_change_nothing) {
  struct Case {
    const char* name;
    std::function<void(RootRegistryWrites&)> setup;
    std::function<std::expected<void, RootSwitchStoreError>(RootRegistryWrites&)> act;
    K kind;
  };
  const auto document_at = [](std::uint64_t revision) {
    RootSwitchRegistry r = document(revision, {live_entry});
    return r;
  };
  const std::vector<Case> cases = {
      {"first write expecting a revision", [](auto&) {},
       [&](auto& t) { return write_root_switch_registry(t.store(), 1, document_at(1)); }, K::registry_stale},
      {"first write at revision 2", [](auto&) {},
       [&](auto& t) { return write_root_switch_registry(t.store(), std::nullopt, document_at(2)); },
       K::registry_stale},
      {"write without the expected revision", [](auto& t) { t.settle(); },
       [&](auto& t) { return write_root_switch_registry(t.store(), std::nullopt, document_at(3)); },
       K::registry_stale},
      {"write expecting an older revision", [](auto& t) { t.settle(); },
       [&](auto& t) { return write_root_switch_registry(t.store(), 1, document_at(3)); }, K::registry_stale},
      {"write skipping a revision", [](auto& t) { t.settle(); },
       [&](auto& t) {
         RootSwitchRegistry next = *t.stored();
         next.revision = 4;
         return write_root_switch_registry(t.store(), 2, next);
       },
       K::registry_stale},
      {"write taking a current root back to pending", [](auto& t) { t.settle(); },
       [&](auto& t) { return write_root_switch_registry(t.store(), 2, document_at(3)); }, K::retained_history},
      {"write dropping a root", [](auto& t) { t.settle(); },
       [&](auto& t) {
         return write_root_switch_registry(
             t.store(), 2, document(3, {binding("other", "E:\\Other", 8, P::registration_pending)}));
       },
       K::retained_history},
      {"write adding a retired root", [](auto& t) { t.settle(); },
       [&](auto& t) {
         RootSwitchRegistry next = *t.stored();
         next.revision = 3;
         next.roots.push_back(retired_binding("gone", "E:\\Gone", 8, 1));
         return write_root_switch_registry(t.store(), 2, next);
       },
       K::retirement_unproven},
      {"write adding a disconnect record", [](auto& t) { t.settle(); },
       [&](auto& t) {
         RootSwitchRegistry next = *t.stored();
         next.revision = 3;
         next.roots[0].normal_disconnect = facts("live", 1, 1, 1, 2);
         next.roots[0].normal_disconnect->operation = next.roots[0].operation;
         return write_root_switch_registry(t.store(), 2, next);
       },
       K::retirement_unproven},
      {"register a known root under another tag", [](auto& t) { t.settle(); },
       [](auto& t) { return t.register_live(filled16(0x44)); }, K::retirement_unproven},
      {"register a known root under another provider version", [](auto& t) { t.settle(); },
       [](auto& t) { return t.register_live(live_entry.registration_tag, 2); }, K::retirement_unproven},
      {"register another root beside the current one", [](auto& t) { t.settle(); },
       [](auto& t) {
         return register_root_binding(t.store(), test::as_root("other"), own, live_folder,
                                      live_entry.registration_tag, 1);
       },
       K::retirement_unproven},
      {"promote without a registry", [](auto&) {},
       [](auto& t) { return promote_root_registration(t.store(), test::as_root("live")); },
       K::required_registry_missing},
      {"promote an unknown root", [](auto& t) { ASSERT_TRUE(t.register_live()); },
       [](auto& t) { return promote_root_registration(t.store(), test::as_root("other")); },
       K::retirement_unproven},
      {"promote without an active authority", [](auto& t) { ASSERT_TRUE(t.register_live()); },
       [](auto& t) { return promote_root_registration(t.store(), test::as_root("live")); },
       K::retirement_unproven},
      {"promote under an authority of another directory",
       [](auto& t) {
         ASSERT_TRUE(t.register_live());
         RetainedRootBinding other = live_entry;
         other.directory_identity = folder_key(0x55);
         t.add_authority("live", other, 1, true);
       },
       [](auto& t) { return promote_root_registration(t.store(), test::as_root("live")); },
       K::retirement_unproven},
      {"disconnect request applied after the registry moved",
       [](auto& t) {
         t.settle();
         t.prepared_ = t.disconnect_request();
         t.run("UPDATE root_switch_registry SET revision = 3,"
               " document = CAST(replace(CAST(document AS TEXT), '\"revision\":2', '\"revision\":3') AS BLOB)");
       },
       [](auto& t) { return record_root_normal_disconnect(t.store(), writer, t.prepared_); }, K::registry_stale},
      {"disconnect when the authority is already given up",
       [](auto& t) {
         t.settle();
         t.prepared_ = t.disconnect_request();
         t.run("UPDATE root_authority_state SET active_authority_generation = NULL");
       },
       [](auto& t) { return record_root_normal_disconnect(t.store(), writer, t.prepared_); },
       K::retirement_unproven},
      {"disconnect request from another writer", [](auto& t) { t.settle(); },
       [](auto& t) { return record_root_normal_disconnect(t.store(), filled32(0x01), t.disconnect_request()); },
       K::retirement_unproven},
      {"retirement given a disconnect request", [](auto& t) { t.settle(); },
       [](auto& t) { return retire_switched_root(t.store(), writer, t.disconnect_request()); },
       K::retirement_unproven},
      {"disconnect given a retirement request", [](auto& t) { t.begin_retirement(); },
       [](auto& t) {
         auto request = prepare_root_retirement_request(t.store(), writer, test::as_root("live"), 3, 5, 6, false);
         EXPECT_TRUE(request);
         return record_root_normal_disconnect(t.store(), writer, *request);
       },
       K::retirement_unproven},
      {"retirement prepared against an older revision", [](auto& t) { t.begin_retirement(); },
       [](auto& t) {
         return as_void(prepare_root_retirement_request(t.store(), writer, test::as_root("live"), 2, 5, 6, false));
       },
       K::registry_stale},
      {"retirement of a root that is not retiring", [](auto& t) { t.settle(); },
       [](auto& t) {
         return as_void(prepare_root_retirement_request(t.store(), writer, test::as_root("live"), 2, 5, 6, false));
       },
       K::retirement_unproven},
      {"disconnect with a zero session generation", [](auto& t) { t.settle(); },
       [](auto& t) {
         return as_void(prepare_root_disconnect_request(t.store(), writer, test::as_root("live"), 0, 6));
       },
       K::retirement_unproven},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    open();
    c.setup(*this);
    const std::string before = image();
    auto r = c.act(*this);
    ASSERT_FALSE(r) << "request was accepted";
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().describe();
    EXPECT_EQ(image(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

#include "store/item_runtime/hydration_target.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/item_state/hydration_digest.h"
#include "store/remote_tree/process_fence_key.h"
#include "store/hydration/range_commit_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::AttemptState;
using core::HydrationRequest;
using core::StoreErrorCategory;

core::FenceKey counting_key() {
  core::FenceKey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Known answers computed outside this code base with Python's hashlib. Inner
// message: "hydration-fence-v1", the 16-byte registration tag, scope id, item
// id and fingerprint each as an 8-byte little-endian length and its bytes, the
// 32-byte link token, then 8-byte little-endian link generation, revision,
// content version, size, authority generation, 0, 0; operation id as 0x00 or
// 0x01 and its framed text; lease as 0x00 or 0x01 and 8 bytes; requested then
// committed ranges, each as a little-endian count and (start, end) pairs.
// Fence: SHA-256(key || SHA-256(inner) || key), key = bytes 0x00..0x1f.
TEST(HydrationFence, digest_matches_independent_known_answers) {
  struct Case {
    const char* name;
    HydrationRequest request;
    const char* hex;
  };
  HydrationRequest bound;
  bound.bound_to_attempt = true;
  bound.lease_generation = 5;
  bound.scope_id = "scope-1";
  bound.item_id = "item-1";
  bound.registration_tag.fill(0x44);
  bound.content_fingerprint = "fp-v1";
  bound.requested_ranges = {{0, 150}, {150, 300}};
  bound.committed_ranges = {{0, 64}};
  bound.operation_id = "hyd-op-1";
  bound.link_identity_generation = 2;
  core::LinkToken::Bytes t{};
  t.fill(0x11);
  bound.link_token = core::LinkToken(t);
  bound.revision = 7;
  bound.content_version = 3;
  bound.logical_size = 300;
  bound.authority_generation = 4;

  HydrationRequest unbound = bound;
  unbound.bound_to_attempt = false;
  unbound.lease_generation = 0;
  unbound.requested_ranges.clear();
  unbound.committed_ranges.clear();
  unbound.operation_id.reset();
  unbound.logical_size = 0;

  const Case cases[] = {
      {"bound with both range lists", bound, "0ea6cb08a0c1d6071f632bcd2c7f0c4519cdbe11c20af26ce4f3ee8688d2801d"},
      {"unbound empty file", unbound, "5562066587c6a0eb57f30f170f9bdffde4f41765b2c8831252eb6370a968971a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = core::hydration_fence_digest(c.request, counting_key());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(core::digest_hex(*d), c.hex);
  }
}

// The fence must move with every fact it binds, and must not ignore the stored
// digest itself being different.
TEST(HydrationFence, every_field_moves_the_digest) {
  const HydrationRequest base = HydrationStoreTest::request();
  const auto base_digest = core::hydration_fence_digest(base);
  ASSERT_TRUE(base_digest.has_value());
  const std::vector<std::pair<const char*, std::function<void(HydrationRequest&)>>> edits = {
      {"bound", [](auto& r) {
         r.bound_to_attempt = false;
         r.lease_generation = 0;
       }},
      {"lease", [](auto& r) { r.lease_generation = 6; }},
      {"scope", [](auto& r) { r.scope_id = "scope-2"; }},
      {"item", [](auto& r) { r.item_id = "item-2"; }},
      {"registration tag", [](auto& r) { r.registration_tag[15] ^= 1; }},
      {"fingerprint", [](auto& r) { r.content_fingerprint = "fp-v2"; }},
      {"range end", [](auto& r) { r.requested_ranges[1].end = 299; }},
      {"range dropped", [](auto& r) { r.requested_ranges.pop_back(); }},
      {"committed range added", [](auto& r) { r.committed_ranges.push_back({0, 10}); }},
      // The two lists are counted apart: a range moved across must not collide.
      {"range moved to the committed list", [](auto& r) {
         r.committed_ranges.push_back(r.requested_ranges.back());
         r.requested_ranges.pop_back();
       }},
      {"operation", [](auto& r) { r.operation_id = "hyd-op-2"; }},
      {"no operation", [](auto& r) { r.operation_id.reset(); }},
      {"link generation", [](auto& r) { r.link_identity_generation = 3; }},
      {"link token", [](auto& r) {
         auto b = r.link_token.bytes();
         b[31] ^= 1;
         r.link_token = core::LinkToken(b);
       }},
      {"revision", [](auto& r) { r.revision = 8; }},
      {"content version", [](auto& r) { r.content_version = 4; }},
      {"size", [](auto& r) { r.logical_size = 301; }},
      {"authority", [](auto& r) { r.authority_generation = 5; }},
      // Framing: moving a byte between two adjacent texts must not collide.
      {"text boundary", [](auto& r) {
         r.scope_id = "scope-1i";
         r.item_id = "tem-1";
       }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    HydrationRequest r = base;
    edit(r);
    auto d = core::hydration_fence_digest(r);
    ASSERT_TRUE(d.has_value());
    EXPECT_NE(*d, *base_digest);
  }
  HydrationRequest only_digest = base;
  only_digest.fence_digest[0] ^= 1;
  auto same = core::hydration_fence_digest(only_digest);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *base_digest);
}

TEST(HydrationFence, refuses_facts_it_cannot_bind) {
  constexpr std::uint64_t too_big = std::uint64_t{1} << 63;
  const std::vector<std::pair<const char*, std::function<void(HydrationRequest&)>>> edits = {
      {"lease", [](auto& r) { r.lease_generation = too_big; }},
      {"link generation", [](auto& r) { r.link_identity_generation = too_big; }},
      {"revision", [](auto& r) { r.revision = too_big; }},
      {"content version", [](auto& r) { r.content_version = too_big; }},
      {"size", [](auto& r) { r.logical_size = too_big; }},
      {"authority", [](auto& r) { r.authority_generation = too_big; }},
      {"range", [](auto& r) { r.requested_ranges[1].end = too_big; }},
      {"committed range", [](auto& r) { r.committed_ranges.push_back({0, too_big}); }},
      {"lease without an attempt", [](auto& r) { r.bound_to_attempt = false; }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    HydrationRequest r = HydrationStoreTest::request();
    edit(r);
    auto d = core::hydration_fence_digest(r);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().category, StoreErrorCategory::invalid_input);
  }
  HydrationRequest edge = HydrationStoreTest::request();
  edge.logical_size = too_big - 1;
  EXPECT_TRUE(core::hydration_fence_digest(edge).has_value());
}

// The same facts sealed under two keys give two fences; the unkeyed form uses
// this process's key.
TEST(HydrationFence, keyed_by_the_process_key) {
  const HydrationRequest r = HydrationStoreTest::request();
  auto key = core::process_fence_key();
  ASSERT_TRUE(key.has_value());
  auto under_process = core::hydration_fence_digest(r);
  auto under_same = core::hydration_fence_digest(r, *key);
  auto under_other = core::hydration_fence_digest(r, counting_key());
  ASSERT_TRUE(under_process && under_same && under_other);
  EXPECT_EQ(*under_process, *under_same);
  EXPECT_NE(*under_process, *under_other);
}

class HydrationFenceTarget : public HydrationStoreTest {};

TEST_F(HydrationFenceTarget, matches_the_seeded_hydration) {
  auto r = core::load_hydration_target_state(store(), as_root(hyd_root), request(), AttemptState::running);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_TRUE(*r);
  auto other_state = core::load_hydration_target_state(store(), as_root(hyd_root), request(), AttemptState::succeeded);
  ASSERT_TRUE(other_state.has_value());
  EXPECT_FALSE(*other_state);
}

// Each fact the target check rests on, moved alone, makes the hydration
// no longer current.
TEST_F(HydrationFenceTarget, any_moved_fact_is_not_current) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"tree revision", "UPDATE sync_tree_items SET revision=8"},
      {"tree size", "UPDATE sync_tree_items SET size=301"},
      {"tree hash", "UPDATE sync_tree_items SET content_hash='fp-v2'"},
      {"tree tombstone", "UPDATE sync_tree_items SET tombstone=1"},
      {"placeholder missing", "UPDATE item_runtime_states SET placeholder_presence='missing'"},
      {"remote tombstoned", "UPDATE item_runtime_states SET remote_lifecycle='tombstoned'"},
      {"link unbound", "UPDATE platform_item_links SET link_state='unbound'"},
      {"link epoch", "UPDATE platform_item_links SET identity_generation=3"},
      {"link token", "UPDATE platform_item_links SET link_token=zeroblob(32)"},
      {"authority moved",
       "INSERT INTO root_authority_generations SELECT root_key,5,account_binding,environment_binding,"
       "root_directory_identity,root_incarnation,root_tag,provider_version,creation_revision FROM "
       "root_authority_generations; UPDATE root_authority_state SET active_authority_generation=5"},
      {"registration tag", "UPDATE sync_root_platforms SET registration_tag=zeroblob(16)"},
      {"attempt lease", "UPDATE operation_attempts SET lease_generation=6"},
      {"attempt finished", "UPDATE operation_attempts SET state='succeeded'"},
      {"newer attempt",
       "INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',2,'pending',NULL,NULL,NULL,NULL,0,NULL,0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_TRUE(conn().execute_batch(c.sql).has_value());
    auto r = core::load_hydration_target_state(store(), as_root(hyd_root), request(), AttemptState::running);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

TEST_F(HydrationFenceTarget, request_facts_that_do_not_match) {
  struct Case {
    const char* name;
    std::function<void(HydrationRequest&)> edit;
    bool reseal = true;
  };
  const std::vector<Case> cases = {
      {"altered without resealing", [](auto& r) { r.revision = 8; }, false},
      {"other registration tag", [](auto& r) { r.registration_tag.fill(0x45); }},
      {"other scope", [](auto& r) { r.scope_id = "scope-2"; }},
      {"other lease", [](auto& r) { r.lease_generation = 4; }},
      {"unknown operation", [](auto& r) { r.operation_id = "hyd-op-9"; }},
      {"other authority", [](auto& r) { r.authority_generation = 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HydrationRequest r = request();
    c.edit(r);
    if (c.reseal) r = sealed(r);
    auto got = core::load_hydration_target_state(store(), as_root(hyd_root), r, AttemptState::running);
    ASSERT_TRUE(got.has_value()) << got.error().describe();
    EXPECT_FALSE(*got);
  }
}

// A request sealed by an earlier run of the program carries a fence under
// another key: its facts still match the store, but it is not this process's
// request.
TEST_F(HydrationFenceTarget, fence_from_another_process_key_is_not_current) {
  auto bound = core::load_hydration_target_state(store(), as_root(hyd_root), sealed_elsewhere(request_facts()),
                                                 AttemptState::running);
  ASSERT_TRUE(bound.has_value()) << bound.error().describe();
  EXPECT_FALSE(*bound);

  HydrationRequest unbound = request_facts();
  unbound.bound_to_attempt = false;
  unbound.lease_generation = 0;
  unbound.operation_id.reset();
  auto foreign =
      core::load_hydration_target_state(store(), as_root(hyd_root), sealed_elsewhere(unbound), AttemptState::running);
  ASSERT_TRUE(foreign.has_value()) << foreign.error().describe();
  EXPECT_FALSE(*foreign);
  auto own = core::load_hydration_target_state(store(), as_root(hyd_root), sealed(unbound), AttemptState::running);
  ASSERT_TRUE(own.has_value()) << own.error().describe();
  EXPECT_TRUE(*own);
}

// Without an operation the registration tag is bound by the fence but not
// compared with the root's registration.
TEST_F(HydrationFenceTarget, request_without_operation_skips_the_registration_compare) {
  HydrationRequest r = request_facts();
  r.bound_to_attempt = false;
  r.lease_generation = 0;
  r.operation_id.reset();
  r.registration_tag.fill(0x45);
  auto got = core::load_hydration_target_state(store(), as_root(hyd_root), sealed(r), AttemptState::running);
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_TRUE(*got);
}

TEST_F(HydrationFenceTarget, task_that_is_not_the_item_hydration) {
  struct Case {
    const char* name;
    const char* intent;
    const char* family;
    const char* lane;
    const char* identities;
  };
  const Case cases[] = {
      {"intent", "refresh_resident_content", "transfer", "p1_interactive", "[\"item-1\"]"},
      {"family", "hydrate_range", "platform", "p1_interactive", "[\"item-1\"]"},
      {"lane", "hydrate_range", "transfer", "p4_background", "[\"item-1\"]"},
      {"two identities", "hydrate_range", "transfer", "p1_interactive", "[\"item-1\",\"item-2\"]"},
      {"other item", "hydrate_range", "transfer", "p1_interactive", "[\"item-2\"]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = "other-op-" + std::to_string(n++);
    run("INSERT INTO operation_tasks VALUES ('root-a',?1,'plan',1,?2,?3,?4,'[]',?5,7,'[]','{}',?1,1)",
        {op, c.intent, c.family, c.lane, c.identities});
    run("INSERT INTO operation_attempts VALUES ('root-a',?1,1,'running',5,NULL,1000,NULL,0,NULL,0)", {op});
    HydrationRequest r = request();
    r.operation_id = op;
    auto got = core::load_hydration_target_state(store(), as_root(hyd_root), sealed(r), AttemptState::running);
    ASSERT_TRUE(got.has_value()) << got.error().describe();
    EXPECT_FALSE(*got);
  }
}

TEST_F(HydrationFenceTarget, malformed_affected_identities_are_invalid_stored_data) {
  run("INSERT INTO operation_tasks VALUES ('root-a','bad-op','plan',1,'hydrate_range','transfer',"
      "'p1_interactive','[]','not json',7,'[]','{}','idem-bad',1)");
  HydrationRequest r = request();
  r.operation_id = "bad-op";
  auto got = core::load_hydration_target_state(store(), as_root(hyd_root), sealed(r), AttemptState::running);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().category, StoreErrorCategory::invalid_stored_data);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

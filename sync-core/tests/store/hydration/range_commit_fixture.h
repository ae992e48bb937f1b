#pragma once

// A store holding one placeholder file under a running interactive hydration:
// the rows the hydration road checks before it writes, and the request that
// matches them. Tests bend single facts to show each fence.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/item_runtime/hydration_target.h"
#include "store/forms/hydration_request.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/schema_db.h"
#include "support/seeded_store.h"
#include "support/attempt_move_watch.h"

namespace velmora::test {

inline constexpr std::string_view hyd_root = "root-a";
inline constexpr std::string_view hyd_item = "item-1";
inline constexpr std::string_view hyd_op = "hyd-op-1";
inline constexpr std::string_view hyd_fp = "fp-v1";

class HydrationStoreTest : public SeededStoreTest {
 public:
  static core::HydrationRequest request();
  static core::HydrationRequest sealed(core::HydrationRequest r);
  // Sealed under a key other than this process's, as a request from an
  // earlier run of the program would be.
  static core::HydrationRequest sealed_elsewhere(core::HydrationRequest r);

 protected:
  void run(std::string_view sql, core::sql::Params params = {}) {
    SeedingRows seeding(conn());
    auto r = conn().execute(sql, params, core::sql::Caching::uncached);
    ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n" << sql;
  }
  std::int64_t num(std::string_view sql, core::sql::Params params = {}) {
    auto r = conn().query_i64(sql, params, core::sql::Caching::uncached);
    EXPECT_TRUE(r.has_value()) << r.error().describe() << "\n" << sql;
    return r ? *r : -1;
  }

  static core::LinkToken token() {
    core::LinkToken::Bytes b{};
    b.fill(0x11);
    return core::LinkToken(b);
  }
  // A well-formed key: the open-time checks refuse malformed ones on reopen.
  static core::PlatformKey file_key(std::uint8_t id = 0x22) {
    std::array<std::uint8_t, 16> file_id{};
    file_id.fill(id);
    return core::make_platform_key(core::PlatformKeyKind::file, 0x1234, file_id);
  }

  // Size 300 fetched as two requested ranges [0,150) and [150,300).
  static core::HydrationRequest request_facts() {
    core::HydrationRequest r;
    r.bound_to_attempt = true;
    r.lease_generation = 5;
    r.scope_id = "scope-1";
    r.item_id = std::string(hyd_item);
    r.registration_tag = tag();
    r.content_fingerprint = std::string(hyd_fp);
    r.requested_ranges = {{0, 150}, {150, 300}};
    r.operation_id = std::string(hyd_op);
    r.link_identity_generation = 2;
    r.link_token = token();
    r.revision = 7;
    r.content_version = 3;
    r.logical_size = 300;
    r.authority_generation = 4;
    return r;
  }

  // The task is planned under the link epoch (generation 2). The link was
  // last validated at USN 50; a clean local object, when added,
  // sits at the same USN with the file's size.
  void seed() override {
    run("INSERT INTO sync_roots(root_key) VALUES ('root-a')");
    run("INSERT INTO sync_root_platforms VALUES ('root-a','windows',?1,1)", {tag()});
    run("INSERT INTO root_authority_generations VALUES ('root-a',4,?1,?1,?3,?1,?2,1,1)",
        {filler(), tag(), core::make_platform_key(core::PlatformKeyKind::folder, 0x1234, {}).bytes()});
    run("INSERT INTO root_authority_state VALUES ('root-a',4,0)");
    run("INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner')");
    run("INSERT INTO sync_tree_items VALUES ('root-a','item-1',NULL,'scope-1','file','a.bin',7,0,0,1,300,'fp-v1')");
    run("INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "platform_identity_generation) VALUES ('root-a','item-1','scope-1',7,'active','present','online_only',"
        "'clean','none','none','unspecified',2)");
    run("INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1',?1,2,?2,50,'present')",
        {token().bytes(), file_key().bytes()});
    run("INSERT INTO operation_tasks VALUES ('root-a','hyd-op-1','plan',2,'hydrate_range','transfer',"
        "'p1_interactive','[]','[\"item-1\"]',7,'[]',?1,'idem-hyd-op-1',0)",
        {std::string_view(task_payload)});
    run("INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0)");
    run("INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',1,'running',5,NULL,1000,NULL,0,NULL,0)");
  }

  void add_local_object(std::string_view dirty = "clean", std::int64_t size = 300, std::int64_t usn = 50) {
    core::LocalObjectId::Bytes id{};
    id.fill(0x33);
    const std::string sql =
        "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
        "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
        "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
        "last_event_unix_ms,last_order) VALUES ('root-a',?1,?2,2,0,?3,?4,'file','present',?5,'item-1','scope-1'," +
        placement("a.bin") + ",?6,0,1,'ev-1',0,1)";
    run(sql, {id, file_key().bytes(), std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}, usn, dirty, size});
  }

  static constexpr std::string_view task_payload =
      R"({"payload":{"TransferProgress":{"Hydration":)"
      R"({"requested_ranges":[{"start":0,"end_exclusive":150},{"start":150,"end_exclusive":300}]}}},)"
      R"("guards":[],"execution_binding":"process_local_callback"})";

 private:
  static std::array<std::uint8_t, 16> tag() {
    std::array<std::uint8_t, 16> t{};
    t.fill(0x44);
    return t;
  }
  static std::array<std::uint8_t, 32> filler() {
    std::array<std::uint8_t, 32> t{};
    t.fill(0x55);
    return t;
  }
};

// The request with its fence digest recomputed after a field was changed.
inline core::HydrationRequest HydrationStoreTest::sealed(core::HydrationRequest r) {
  auto d = core::hydration_fence_digest(r);
  EXPECT_TRUE(d.has_value());
  if (d) r.fence_digest = *d;
  return r;
}

inline core::HydrationRequest HydrationStoreTest::sealed_elsewhere(core::HydrationRequest r) {
  core::FenceKey other;
  other.bytes.fill(0xa5);
  auto d = core::hydration_fence_digest(r, other);
  EXPECT_TRUE(d.has_value());
  if (d) r.fence_digest = *d;
  return r;
}

inline core::HydrationRequest HydrationStoreTest::request() { return sealed(request_facts()); }

}  // namespace velmora::test

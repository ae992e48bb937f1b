#include "store/roots/root_platform_registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "store/root_switch_store/root_switch_fixture.h"
#include "support/written_rows_store.h"

namespace velmora::core::test_registry {
namespace {
namespace VELMORA_UNITY_ID {

using P = RootPlatformState;
using Refusal = RootRegistrationRefusal;

const std::array<std::uint8_t, 32> writer_value = filled32(0x3c);

class RootPlatformRegistrationTest : public RootSwitchStoreTest {
 protected:
  // Rows and file bytes together: a refused registration must leave both.
  std::string snapshot() {
    std::string out = image();
    for (const std::string& p : {path(), path() + "-wal"}) {
      const auto bytes = test::file_bytes(p);
      out.append("\n--file ").append(p).append("\n").append(bytes.begin(), bytes.end());
    }
    return out;
  }
};

std::string describe(const RootRegistrationError& e) {
  if (const auto* r = std::get_if<Refusal>(&e)) return std::string(word(*r));
  return std::get<StoreError>(e).describe();
}

TEST_F(RootPlatformRegistrationTest, registration_table) {
  using Expect = std::variant<std::monostate, Refusal, StoreErrorKind>;
  struct Case {
    const char* name;
    std::function<void(RootPlatformRegistrationTest&)> setup;
    RootTag tag;
    Expect expect;  // monostate: accepted
    bool writes = false;
    std::int64_t count = 0;
    bool with_authority = false;
  };
  const RootTag own = filled16(0x21);
  const auto fresh = [](RootPlatformRegistrationTest& t) { t.run("INSERT INTO sync_roots(root_key) VALUES ('root-a')"); };
  const auto registered = [own, fresh](RootPlatformRegistrationTest& t) {
    fresh(t);
    t.run("INSERT INTO sync_root_platforms VALUES ('root-a','windows',?1,1)", {own});
  };
  // Another root holds the platform; the registry names root-a as pending
  // (when `pending`) beside that root's retired entry.
  const auto other_holder = [own](bool pending) {
    return [own, pending](RootPlatformRegistrationTest& t) {
      RetainedRootBinding old = retired_binding("old", "C:\\Old", 1, 1);
      t.add_authority("old", old, 1, false);
      t.add_platform("old", old);
      t.run("INSERT INTO sync_roots(root_key) VALUES ('root-a')");
      if (pending) {
        RetainedRootBinding next = binding("root-a", "E:\\Next", 9, P::registration_pending);
        next.registration_tag = own;
        t.store_document(document(2, {old, next}));
      }
    };
  };
  const auto generations = [own, fresh](RootPlatformRegistrationTest& t) {
    fresh(t);
    RetainedRootBinding e = binding("root-a", "D:\\Root", 4, P::current);
    e.registration_tag = own;
    t.add_authority("root-a", e, 1, true);
  };

  const std::vector<Case> cases = {
      {"fresh root", fresh, own, {}, true},
      {"same tag again", registered, own, {}, false},
      {"another tag", registered, filled16(0x22), Refusal::registration_tag_mismatch},
      {"version 2",
       [own, fresh](RootPlatformRegistrationTest& t) {
         fresh(t);
         t.run("INSERT INTO sync_root_platforms VALUES ('root-a','windows',?1,2)", {own});
       },
       own, Refusal::registration_version_unsupported},
      {"generations without a platform row", generations, own, StoreErrorKind::invalid_stored_data},
      {"registered with authority",
       [own, generations](RootPlatformRegistrationTest& t) {
         generations(t);
         t.run("INSERT INTO sync_root_platforms VALUES ('root-a','windows',?1,1)", {own});
       },
       own, {}, false, 1, true},
      {"another root holds the platform", other_holder(false), own, Refusal::platform_held_by_other_root},
      {"another root holds the platform, registry admits", other_holder(true), own, {}, true},
      {"admitted under another tag", other_holder(true), filled16(0x23), Refusal::platform_held_by_other_root},
      {"no sync_roots row", [](RootPlatformRegistrationTest&) {}, own, Refusal::root_not_configured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
    open();
    c.setup(*this);
    const std::string before = snapshot();
    auto r = ensure_root_platform_registration(store(), "root-a", writer_value, c.tag);
    if (std::holds_alternative<std::monostate>(c.expect)) {
      ASSERT_TRUE(r) << describe(r.error());
      EXPECT_EQ(r->root_key, "root-a");
      EXPECT_EQ(r->writer_value, writer_value);
      EXPECT_EQ(r->registration_tag, c.tag);
      EXPECT_EQ(r->provider_registration_version, 1u);
      EXPECT_EQ(r->authority_generation_count, c.count);
      EXPECT_EQ(r->max_authority_generation, c.count);
      EXPECT_EQ(r->registered_with_authority, c.with_authority);
      EXPECT_EQ(r->active_authority_generation.has_value(), c.with_authority);
      auto stored = conn().query_i64(
          "SELECT COUNT(*) FROM sync_root_platforms WHERE root_key='root-a' AND platform='windows'"
          " AND registration_tag=?1 AND provider_registration_version=1",
          {c.tag});
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, 1);
      if (!c.writes) EXPECT_EQ(snapshot(), before) << "an accepted repeat writes nothing";
      continue;
    }
    ASSERT_FALSE(r);
    if (const auto* refusal = std::get_if<Refusal>(&c.expect)) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(r.error())) << describe(r.error());
      EXPECT_EQ(std::get<Refusal>(r.error()), *refusal) << describe(r.error());
    } else {
      ASSERT_TRUE(std::holds_alternative<StoreError>(r.error())) << describe(r.error());
      const StoreError& e = std::get<StoreError>(r.error());
      EXPECT_EQ(e.database.operation, StoreOperation::load);
      EXPECT_EQ(e.database.kind, std::get<StoreErrorKind>(c.expect));
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

TEST_F(RootPlatformRegistrationTest, probe_and_key_checks) {
  const auto probe = [&](std::string_view key) { return probe_root_configuration(store(), key); };
  for (std::string_view key : {std::string_view("   "), std::string_view("root-a")}) {
    auto r = probe(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<Refusal>(r.error()), Refusal::root_not_configured);
  }
  auto blank = ensure_root_platform_registration(store(), "", writer_value, filled16(1));
  ASSERT_FALSE(blank);
  EXPECT_EQ(std::get<Refusal>(blank.error()), Refusal::root_not_configured);

  run("INSERT INTO sync_roots(root_key) VALUES ('root-a')");
  auto none = probe("root-a");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  RetainedRootBinding e = binding("root-a", "D:\\Root", 4, P::current);
  add_authority("root-a", e, 1, true);
  auto one = probe("root-a");
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one);
}

TEST_F(RootPlatformRegistrationTest, platform_reply_checks) {
  const RootTag tag = filled16(0x44);
  PlatformRegistrationReply reply{writer_value, 7, 0, filled32(0x55)};
  auto ok = check_platform_registration_reply(reply, writer_value, 7, tag, 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (AcceptedRegistrationReply{1, filled32(0x55), tag}));

  struct Case {
    const char* name;
    PlatformRegistrationReply reply;
    Refusal refusal;
  };
  const std::vector<Case> cases = {
      {"another writer", {filled32(0x01), 7, 0, {}}, Refusal::registration_tag_mismatch},
      {"another sequence", {writer_value, 8, 0, {}}, Refusal::registration_tag_mismatch},
      {"status 1", {writer_value, 7, 1, {}}, Refusal::platform_reply_rejected},
      {"status 9", {writer_value, 7, 9, {}}, Refusal::platform_reply_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_platform_registration_reply(c.reply, writer_value, 7, tag, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.refusal);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core::test_registry

#include "store/roots/authority_activation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
using Outcome = AuthorityActivation::Outcome;
using Refusal = AuthorityActivationRefusal;

RootTag tag_of(std::uint8_t b) {
  RootTag t;
  t.fill(b);
  return t;
}
Digest32 digest_of(std::uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

// Counts its draws; fails when told to.
class CountingRandom : public RandomSource {
 public:
  std::expected<void, RandomSourceError> fill(std::span<std::uint8_t> out) override {
    if (fail) return std::unexpected(RandomSourceError{"no entropy"});
    ++draws;
    for (auto& b : out) b = static_cast<std::uint8_t>(0x70 + draws);
    return {};
  }
  bool fail = false;
  int draws = 0;
};

class AuthorityActivationTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_root_platforms VALUES ('root-a','windows'," + blob(16, 0x5a) + ",1);");
  }

  // What the caller would read from the store now.
  ExpectedRootAuthority observed() {
    auto& c = store_->connection();
    ExpectedRootAuthority e{as_root("root-a"), std::nullopt, 0, 0, 0, tag_of(0x5a), 1};
    e.generation_count = *c.query_i64("SELECT COUNT(*) FROM root_authority_generations", {}, sql::Caching::uncached);
    e.newest_generation = *c.query_i64("SELECT COALESCE(MAX(authority_generation),0) FROM root_authority_generations",
                                       {}, sql::Caching::uncached);
    auto state = c.query_single_row(
        "SELECT active_authority_generation, recovery_projection_revision FROM root_authority_state", {},
        [](const sql::Row& r) -> sql::Result<std::pair<std::optional<std::int64_t>, std::int64_t>> {
          auto a = r.opt_i64(0);
          auto v = r.i64(1);
          if (!a || !v) return std::unexpected(sql::DatabaseError{});
          return std::pair{*a, *v};
        },
        sql::Caching::uncached);
    if (state) {
      e.active_generation = state->first;
      e.recovery_projection_revision = state->second;
    }
    return e;
  }

  AuthorityGenerationFacts facts(std::uint8_t directory = 0x31) {
    PlatformKey::Bytes d{};
    d.fill(directory);
    return {1, PlatformKey(d), tag_of(0x5a)};
  }

  std::expected<AuthorityActivation, AuthorityActivationError> activate(ExpectedRootAuthority e,
                                                                      const RootSwitchBindings& b,
                                                                      const AuthorityGenerationFacts& f) {
    return activate_root_authority_generation(*store_, std::move(e), b, f, random_);
  }

  CountingRandom random_;
  const RootSwitchBindings own_{digest_of(0xa1), digest_of(0xb2)};
};

TEST_F(AuthorityActivationTest, created_kept_reactivated_and_replaced) {
  auto first = activate(observed(), own_, facts());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1);
  EXPECT_EQ(first->recovery_projection_revision, 1);
  EXPECT_EQ(first->outcome, Outcome::created);
  EXPECT_EQ(*store_->connection().query_i64("SELECT creation_revision FROM root_authority_generations", {},
                                            sql::Caching::uncached),
            1);

  const std::string after_first = tables();
  auto again = activate(observed(), own_, facts());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, Outcome::unchanged);
  EXPECT_EQ(again->generation, 1);
  EXPECT_EQ(again->recovery_projection_revision, 1);
  EXPECT_EQ(tables(), after_first);

  exec("UPDATE root_authority_state SET active_authority_generation=NULL");
  auto back = activate(observed(), own_, facts());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->outcome, Outcome::reactivated);
  EXPECT_EQ(back->generation, 1);
  EXPECT_EQ(back->recovery_projection_revision, 2);

  const RootSwitchBindings other{digest_of(0x01), digest_of(0xb2)};
  auto replaced = activate(observed(), other, facts());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->outcome, Outcome::created);
  EXPECT_EQ(replaced->generation, 2);
  EXPECT_EQ(replaced->recovery_projection_revision, 3);
  EXPECT_EQ(random_.draws, 2) << "a new incarnation per created generation";
}

TEST_F(AuthorityActivationTest, refusals_change_nothing) {
  struct Case {
    const char* name;
    std::string change;
    std::function<void(ExpectedRootAuthority&, AuthorityGenerationFacts&)> bend;
    std::optional<Refusal> refusal;  // none: a store failure
    bool fail_random = false;
  };
  const std::vector<Case> cases = {
      {"revision off by one", "", [](auto& e, auto&) { e.recovery_projection_revision = 1; },
       Refusal::stale_root_authority},
      {"other registration tag seen", "", [](auto& e, auto&) { e.registration_tag[0] ^= 1; },
       Refusal::stale_root_authority},
      {"no windows registration", "DELETE FROM sync_root_platforms", {}, Refusal::stale_root_authority},
      {"provider version one higher", "", [](auto&, auto& f) { f.provider_version = 2; },
       Refusal::registration_mismatch},
      {"another root tag requested", "", [](auto&, auto& f) { f.root_tag[0] ^= 1; }, Refusal::registration_mismatch},
      {"random source failing", "", {}, Refusal::random_source_unavailable, true},
      {"registration tag of 15 bytes",
       "PRAGMA ignore_check_constraints=ON; UPDATE sync_root_platforms SET registration_tag=" + blob(15, 0x5a), {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.change.empty()) exec(c.change);
    ExpectedRootAuthority e = observed();
    AuthorityGenerationFacts f = facts();
    if (c.bend) c.bend(e, f);
    random_.fail = c.fail_random;
    const std::string before = tables();
    auto r = activate(std::move(e), own_, f);
    random_.fail = false;
    ASSERT_FALSE(r);
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(r.error()));
      EXPECT_EQ(std::get<Refusal>(r.error()), *c.refusal);
    } else {
      ASSERT_TRUE(std::holds_alternative<StoreError>(r.error()));
      const StoreError& s = std::get<StoreError>(r.error());
      EXPECT_EQ(s.database.operation, StoreOperation::write);
      EXPECT_EQ(s.database.kind, StoreErrorKind::invalid_stored_data);
    }
    EXPECT_EQ(tables(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

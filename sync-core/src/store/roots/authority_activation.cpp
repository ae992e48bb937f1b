#include "store/roots/authority_activation.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/store_transaction.h"
#include "store/observations/authority_preservation_retirement.h"
#include "store/roots/active_authority.h"

namespace velmora::core {

namespace {

using Refusal = AuthorityActivationRefusal;
using Failure = std::unexpected<AuthorityActivationError>;
using Outcome = AuthorityActivation::Outcome;

constexpr std::string_view generations_sql =
    "SELECT COUNT(*), COALESCE(MAX(authority_generation),0) FROM root_authority_generations WHERE root_key=?1";
constexpr std::string_view upsert_state_sql =
    "INSERT INTO root_authority_state (root_key, active_authority_generation, recovery_projection_revision)"
    " VALUES (?1,?2,?3) ON CONFLICT (root_key) DO UPDATE SET"
    " active_authority_generation=excluded.active_authority_generation,"
    " recovery_projection_revision=excluded.recovery_projection_revision";
constexpr std::string_view insert_generation_sql =
    "INSERT INTO root_authority_generations (root_key, authority_generation, account_binding, environment_binding,"
    " root_directory_identity, root_incarnation, root_tag, provider_version, creation_revision)"
    " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";

Failure write_failure(const sql::DatabaseError& e) {
  return Failure(StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, e.sqlite_code()));
}
Failure broken(std::string detail) {
  auto e = StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data);
  e.detail = std::move(detail);
  return Failure(std::move(e));
}

struct Registration {
  sql::Bytes tag;
  std::int64_t version = 0;
};
using AuthorityState = RootAuthorityStateRow;

sql::Result<std::pair<std::int64_t, std::int64_t>> read_counts(const sql::Row& row) {
  std::pair<std::int64_t, std::int64_t> p;
  return sql::RowColumns(row)(p.first)(p.second).finish(p);
}

class Activation {
 public:
  Activation(StateStore& store, ExpectedRootAuthority expected, const RootSwitchBindings& bindings,
             const AuthorityGenerationFacts& facts, RandomSource& random)
      : conn_(store.connection()), store_(store), expected_(std::move(expected)), bindings_(bindings), facts_(facts),
        random_(random), root_(expected_.root_key.view()) {}

  std::expected<AuthorityActivation, AuthorityActivationError> run() {
    auto registration = read_registration();
    if (!registration) return Failure(registration.error());
    auto counts = conn_.query_single_row(generations_sql, {root_}, &read_counts);
    if (!counts) return write_failure(counts.error());
    auto state = read_state();
    if (!state) return Failure(state.error());
    const auto [count, newest] = *counts;
    const auto& [active, revision] = *state;
    if (count < 0 || newest < 0 || (active && *active < 0) || revision < 0) return broken("negative authority facts");

    if (count != expected_.generation_count || newest != expected_.newest_generation ||
        active != expected_.active_generation || revision != expected_.recovery_projection_revision ||
        !std::equal(registration->tag.begin(), registration->tag.end(), expected_.registration_tag.begin(),
                    expected_.registration_tag.end()) ||
        registration->version != expected_.provider_registration_version)
      return Failure(Refusal::stale_root_authority);
    if (!std::equal(registration->tag.begin(), registration->tag.end(), facts_.root_tag.begin(),
                    facts_.root_tag.end()) ||
        facts_.provider_version != registration->version)
      return Failure(Refusal::registration_mismatch);

    if (newest > 0) {
      auto matches = newest_matches(newest, registration->version);
      if (!matches) return Failure(matches.error());
      if (*matches) return reactivate(newest, *state);
    }
    return create(newest, *state, registration->version);
  }

 private:
  std::expected<Registration, AuthorityActivationError> read_registration() {
    auto row = read_root_platform(conn_, root_);
    if (!row) return write_failure(row.error());
    // Only a "windows" registration serves; another platform's is none.
    if (!*row || (*row)->platform != "windows") return Failure(Refusal::stale_root_authority);
    RootPlatformRow& platform = **row;
    if (platform.registration_tag.size() != 16 || platform.provider_registration_version < 1)
      return broken("windows registration");
    return Registration{std::move(platform.registration_tag), platform.provider_registration_version};
  }

  std::expected<AuthorityState, AuthorityActivationError> read_state() {
    auto row = read_root_authority_state_row(conn_, root_);
    if (!row) return write_failure(row.error());
    if (!*row) return AuthorityState{};
    return **row;
  }

  // A stored blob of another length never matches.
  std::expected<bool, AuthorityActivationError> newest_matches(std::int64_t newest, std::int64_t version) {
    auto row = load_authority_generation_bindings(conn_, root_, newest);
    if (!row) return write_failure(row.error());
    if (!*row) return false;
    const AuthorityGenerationBindings& f = **row;
    const auto same = [](const sql::Bytes& stored, std::span<const std::uint8_t> wanted) {
      return std::equal(stored.begin(), stored.end(), wanted.begin(), wanted.end());
    };
    return same(f.account_binding, bindings_.account) && same(f.environment_binding, bindings_.environment) &&
           same(f.root_directory_identity, facts_.root_directory_identity.bytes()) &&
           same(f.root_tag, facts_.root_tag) && f.provider_version == version;
  }

  std::expected<void, AuthorityActivationError> retire_previous(const AuthorityState& state) {
    if (!state.active_generation) return {};
    auto retired = retire_authority_preservation_work(store_, root_, *state.active_generation);
    if (!retired) return Failure(retired.error());
    return {};
  }

  std::expected<std::int64_t, AuthorityActivationError> next_revision(const AuthorityState& state) {
    if (state.recovery_projection_revision == std::numeric_limits<std::int64_t>::max())
      return broken("recovery projection revision");
    return state.recovery_projection_revision + 1;
  }

  std::expected<AuthorityActivation, AuthorityActivationError> reactivate(std::int64_t newest,
                                                                         const AuthorityState& state) {
    if (state.active_generation == newest)
      return AuthorityActivation{newest, state.recovery_projection_revision, Outcome::unchanged};
    if (auto r = retire_previous(state); !r) return Failure(r.error());
    auto revision = next_revision(state);
    if (!revision) return Failure(revision.error());
    auto changed = conn_.execute(upsert_state_sql, {root_, newest, *revision});
    if (!changed) return write_failure(changed.error());
    if (*changed != 1) return broken("authority state upsert changed another number of rows");
    return AuthorityActivation{newest, *revision, Outcome::reactivated};
  }

  std::expected<AuthorityActivation, AuthorityActivationError> create(std::int64_t newest, const AuthorityState& state,
                                                                     std::int64_t version) {
    if (newest == std::numeric_limits<std::int64_t>::max()) return broken("authority generation");
    auto revision = next_revision(state);
    if (!revision) return Failure(revision.error());
    if (auto r = retire_previous(state); !r) return Failure(r.error());
    std::array<std::uint8_t, 32> incarnation{};
    if (!random_.fill(incarnation)) return Failure(Refusal::random_source_unavailable);
    const std::int64_t generation = newest + 1;
    auto inserted = conn_.execute(insert_generation_sql,
                                  {root_, generation, bindings_.account, bindings_.environment,
                                   facts_.root_directory_identity.bytes(), incarnation, facts_.root_tag, version,
                                   *revision});
    if (!inserted) return write_failure(inserted.error());
    if (auto upserted = conn_.execute(upsert_state_sql, {root_, generation, *revision}); !upserted)
      return write_failure(upserted.error());
    return AuthorityActivation{generation, *revision, Outcome::created};
  }

  sql::Connection& conn_;
  StateStore& store_;
  ExpectedRootAuthority expected_;
  const RootSwitchBindings& bindings_;
  const AuthorityGenerationFacts& facts_;
  RandomSource& random_;
  std::string_view root_;
};

}  // namespace

std::string_view word(AuthorityActivationRefusal refusal) noexcept {
  switch (refusal) {
    case Refusal::stale_root_authority: return "stale_root_authority";
    case Refusal::registration_mismatch: return "registration_mismatch";
    case Refusal::random_source_unavailable: return "random_source_unavailable";
  }
  return "stale_root_authority";
}

std::expected<AuthorityActivation, AuthorityActivationError> activate_root_authority_generation(
    StateStore& store, ExpectedRootAuthority expected, const RootSwitchBindings& bindings,
    const AuthorityGenerationFacts& facts, RandomSource& random) {
  return in_immediate_transaction_reporting_rollback(store, [&] {
    return Activation(store, std::move(expected), bindings, facts, random).run();
  });
}

}  // namespace velmora::core

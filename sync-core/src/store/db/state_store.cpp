#include "store/db/state_store.h"

#include "store/db/open_checks.h"
#include "store/db/schema.h"
#include "store/db/store_test_observer.h"
#include "store/db/write_authorizer.h"

namespace velmora::core {

StateStore::StateStore(sql::Connection conn, std::int64_t proposal_rowid_fence, SharedStoreChangeCounter counter,
                       std::shared_ptr<RandomSource> random) noexcept
    : conn_(std::move(conn)),
      proposal_rowid_fence_(proposal_rowid_fence),
      counter_(std::move(counter)),
      random_(std::move(random)) {}

namespace {

constexpr std::string_view create_targeted_witnesses =
    "CREATE TEMP TABLE local_conflict_targeted_witnesses ("
    "root_key TEXT NOT NULL, local_object_id BLOB NOT NULL, local_identity TEXT NOT NULL,"
    " relative_placement TEXT NOT NULL, collision_key TEXT NOT NULL, event_id TEXT NOT NULL,"
    " sequence INTEGER NOT NULL, platform_key BLOB NOT NULL, identity_generation INTEGER NOT NULL,"
    " creation_evidence INTEGER NOT NULL, modified_100ns INTEGER NOT NULL, size INTEGER NOT NULL,"
    " journal_id BLOB NOT NULL, usn INTEGER NOT NULL, placement TEXT NOT NULL, provider INTEGER NOT NULL,"
    " session INTEGER NOT NULL, membership INTEGER NOT NULL, authority INTEGER NOT NULL, epoch INTEGER NOT NULL,"
    " PRIMARY KEY (root_key, local_object_id));"
    "CREATE INDEX temp.local_conflict_targeted_collision_idx ON local_conflict_targeted_witnesses"
    " (root_key, collision_key, authority, provider, session, membership);";

constexpr std::string_view create_retired_projection_observations =
    "CREATE TEMP TABLE IF NOT EXISTS local_conflict_retired_projection_observations ("
    "root_key TEXT NOT NULL, operation_id TEXT NOT NULL, kind TEXT NOT NULL"
    " CHECK (kind IN ('pristine_cancelled', 'installed_original', 'editor_refresh_cancelled')),"
    " PRIMARY KEY (root_key, operation_id)) WITHOUT ROWID";

std::expected<void, StoreError> run_checks(sql::Connection& conn) {
  auto layout = expected_store_schema(conn);
  if (!layout) {
    layout.error().with_default_validation(StoreValidationFailure::canonical_schema_layout_mismatch);
    return layout;
  }
  OpenProofAnswers answers;
  for (const OpenTimeCheck& check : open_time_checks()) {
    auto r = check.run_sharing ? check.run_sharing(conn, answers) : check.run(conn);
    if (!r) {
      if (check.default_reason) r.error().with_default_validation(*check.default_reason);
      return r;
    }
  }
  return {};
}

// The whole proof reads one state of the file: a writer on another
// connection cannot commit between two checks, so an answer one check
// shares with another stays true. A caller that already holds a read
// transaction (to keep the proved state for a second connection) has it
// used as it is.
std::expected<void, StoreError> verify_existing(sql::Connection& conn) {
  if (conn.in_transaction()) return run_checks(conn);
  auto snapshot = conn.begin();
  if (!snapshot) return std::unexpected(store_error_at(StoreOperation::migration, snapshot.error()));
  auto verified = run_checks(conn);
  snapshot->abandon();
  return verified;
}

enum class Proof : std::uint8_t { run, held_elsewhere };

std::expected<StateStore, StoreError> open_with(sql::Connection conn, std::shared_ptr<RandomSource> random,
                                                Proof proof) {
  // Every early return drops `conn`, which closes the connection.
  auto version = conn.query_i64("PRAGMA user_version", {}, sql::Caching::uncached);
  if (!version) return std::unexpected(store_error_at(StoreOperation::migration, version.error()));

  if (auto fk = conn.execute_batch("PRAGMA foreign_keys=ON;"); !fk)
    return std::unexpected(store_error_at(StoreOperation::migration, fk.error()));

  if (proof == Proof::held_elsewhere) {
    // Only a store proved at this version can have been proved elsewhere.
    if (*version != store_schema_version)
      return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema,
                                            std::nullopt, StoreValidationFailure::unsupported_schema_version));
  } else if (*version == 0) {
    auto count = schema_object_count(conn);
    if (!count) return std::unexpected(store_error_at(StoreOperation::migration, count.error()));
    if (*count > 0)
      return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema,
                                            std::nullopt, StoreValidationFailure::nonempty_unversioned_store));
    if (auto created = create_store_schema(conn); !created) return std::unexpected(std::move(created.error()));
  } else if (*version != store_schema_version) {
    return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema,
                                          std::nullopt, StoreValidationFailure::unsupported_schema_version));
  } else if (auto verified = verify_existing(conn); !verified) {
    return std::unexpected(std::move(verified.error()));
  }

  auto fence = conn.query_i64("SELECT COALESCE(MAX(rowid),0) FROM preoperation_proposals", {},
                              sql::Caching::uncached);
  if (!fence) return std::unexpected(store_error_at(StoreOperation::load, fence.error()));
  if (*fence < 0) {
    auto e = StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data);
    e.detail = "negative proposal rowid";
    return std::unexpected(std::move(e));
  }

  auto counter = install_write_authorizer(conn);

  if (auto temp = conn.execute_batch(create_targeted_witnesses); !temp)
    return std::unexpected(store_error_at(StoreOperation::write, temp.error()));
  if (auto temp = conn.execute(create_retired_projection_observations, {}, sql::Caching::uncached); !temp)
    return std::unexpected(store_error_at(StoreOperation::load, temp.error()));

  if (const auto* observer = sql::store_test_observer(); observer && observer->store_opened) {
    observer->store_opened(conn);
  }
  return StateStore(std::move(conn), *fence, std::move(counter), std::move(random));
}

}  // namespace

std::expected<StateStore, StoreError> open_state_store(sql::Connection conn, std::shared_ptr<RandomSource> random) {
  return open_with(std::move(conn), std::move(random), Proof::run);
}

std::expected<StateStore, StoreError> open_state_store_under_held_proof(sql::Connection conn,
                                                                      std::shared_ptr<RandomSource> random) {
  return open_with(std::move(conn), std::move(random), Proof::held_elsewhere);
}

std::expected<StateStore, StoreError> create_state_store_file(const std::string& path,
                                                            std::shared_ptr<RandomSource> random) {
  auto conn = sql::Connection::open(path, sql::OpenMode::read_write_create);
  if (!conn) return std::unexpected(store_error_at(StoreOperation::open, conn.error()));
  return open_state_store(std::move(*conn), std::move(random));
}

}  // namespace velmora::core

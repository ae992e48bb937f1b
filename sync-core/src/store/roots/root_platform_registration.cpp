#include "store/roots/root_platform_registration.h"

#include <utility>

#include "model/operation/identifier.h"
#include "store/root_switch_store/root_switch_state.h"
#include "store/attempts/object_tree_rows.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"
#include "store/operation_tasks/dispatch_lookups.h"
#include "store/roots/root_reads.h"
#include "model/word_table.h"

namespace velmora::core {

namespace {

using Refusal = RootRegistrationRefusal;

constexpr std::array<std::string_view, 6> refusal_words = {
    "root_not_configured",    "platform_held_by_other_root", "registration_version_unsupported",
    "registration_tag_mismatch", "platform_reply_rejected",   "platform_reply_failed",
};

constexpr std::string_view probe_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_roots WHERE root_key=?1),"
    " (SELECT COUNT(*) FROM root_authority_generations WHERE root_key=?1)";
constexpr std::string_view root_exists_sql = "SELECT EXISTS(SELECT 1 FROM sync_roots WHERE root_key=?1)";
constexpr std::string_view insert_platform_sql =
    "INSERT INTO sync_root_platforms(root_key,platform,registration_tag,provider_registration_version)"
    " VALUES (?1,'windows',?2,1)";

StoreError at(StoreOperation op, const sql::DatabaseError& e) {
  return StoreError::db(op, StoreErrorKind::sqlite, e.sqlite_code());
}
StoreError invalid_stored() { return StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data); }

std::unexpected<RootRegistrationError> refuse(Refusal r) { return std::unexpected(RootRegistrationError(r)); }
std::unexpected<RootRegistrationError> fail(StoreError e) {
  return std::unexpected(RootRegistrationError(std::move(e)));
}

// What the registration reads before it decides, all inside its transaction.
struct RegistrationFacts {
  std::int64_t generation_count = 0;
  std::int64_t max_generation = 0;
  std::optional<RootAuthorityStateRow> authority_state;
  std::optional<RootPlatformRow> platform;
};

std::expected<RegistrationFacts, RootRegistrationError> read_registration_facts(sql::Connection& conn,
                                                                                 const RootKey& root_key) {
  auto exists = conn.query_i64(root_exists_sql, {root_key.view()});
  if (!exists) return fail(at(StoreOperation::write, exists.error()));
  if (*exists == 0) return refuse(Refusal::root_not_configured);

  RegistrationFacts facts;
  auto generations = read_authority_generation_summary(conn, root_key.view());
  if (!generations) return fail(at(StoreOperation::write, generations.error()));
  facts.generation_count = generations->generation_count;
  facts.max_generation = generations->max_generation;

  auto state = read_root_authority_state_row(conn, root_key.view());
  if (!state) return fail(at(StoreOperation::write, state.error()));
  facts.authority_state = std::move(*state);

  auto platform = read_root_platform(conn, root_key.view());
  if (!platform) return fail(at(StoreOperation::write, platform.error()));
  facts.platform = std::move(*platform);
  return facts;
}

// A root that never held authority may take the platform while another root
// holds it only as the registry's pending registration under this tag.
std::expected<void, RootRegistrationError> check_platform_free(StateStore& store, const RootKey& root_key,
                                                               const RootTag& tag) {
  auto other = other_root_has_windows_platform(store, root_key);
  if (!other) {
    return fail(StoreError::db(StoreOperation::load, StoreErrorKind::sqlite, other.error().database.sqlite_code));
  }
  if (!*other) return {};
  auto admitted = registration_pending_is_exclusive(store, root_key, tag);
  if (!admitted) return fail(invalid_stored());
  if (!*admitted) return refuse(Refusal::platform_held_by_other_root);
  return {};
}

std::expected<RootPlatformRegistration, RootRegistrationError> register_in_transaction(
    StateStore& store, const RootKey& root_key, const std::array<std::uint8_t, 32>& writer_value, const RootTag& tag) {
  auto facts = read_registration_facts(store.connection(), root_key);
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (facts->generation_count < 0 || facts->max_generation < 0) return fail(invalid_stored());

  if (facts->generation_count == 0) {
    if (auto free = check_platform_free(store, root_key, tag); !free) return std::unexpected(std::move(free.error()));
  }
  if (const auto& state = facts->authority_state;
      state && ((state->active_generation && *state->active_generation < 0) || state->recovery_projection_revision < 0))
    return fail(invalid_stored());

  RootPlatformRegistration out;
  if (facts->authority_state) {
    out.active_authority_generation = facts->authority_state->active_generation;
    out.recovery_projection_revision = facts->authority_state->recovery_projection_revision;
  }
  out.root_key = root_key.text();
  out.writer_value = writer_value;
  out.authority_generation_count = facts->generation_count;
  out.max_authority_generation = facts->max_generation;
  out.registration_tag = tag;

  if (const auto& row = facts->platform) {
    if (row->platform != "windows" || row->registration_tag.size() != tag.size() ||
        row->provider_registration_version < 1)
      return fail(invalid_stored());
    if (static_cast<std::uint64_t>(row->provider_registration_version) > supported_provider_registration_version)
      return refuse(Refusal::registration_version_unsupported);
    if (!std::equal(tag.begin(), tag.end(), row->registration_tag.begin()))
      return refuse(Refusal::registration_tag_mismatch);
    out.registered_with_authority = facts->generation_count > 0;
    return out;
  }

  // A root with authority history always kept its platform row; losing it is
  // damage, not a fresh start.
  if (facts->authority_state || facts->generation_count != 0) return fail(invalid_stored());
  if (auto inserted = store.connection().execute(insert_platform_sql, {root_key.view(), tag}); !inserted)
    return fail(at(StoreOperation::write, inserted.error()));
  return out;
}

}  // namespace

std::string_view word(RootRegistrationRefusal refusal) noexcept { return word_in(refusal_words, refusal); }

std::expected<bool, RootRegistrationError> probe_root_configuration(StateStore& store, std::string_view root_key) {
  auto key = RootKey::from(root_key);
  if (!key) return refuse(Refusal::root_not_configured);
  auto row = store.connection().query_single_row(
      probe_sql, {key->view()}, [](const sql::Row& r) -> sql::Result<std::pair<bool, std::int64_t>> {
        auto exists = r.boolean(0);
        if (!exists) return std::unexpected(exists.error());
        auto count = r.i64(1);
        if (!count) return std::unexpected(count.error());
        return std::pair{*exists, *count};
      });
  if (!row) return fail(at(StoreOperation::load, row.error()));
  if (!row->first) return refuse(Refusal::root_not_configured);
  if (row->second < 0) return fail(invalid_stored());
  return row->second > 0;
}

std::expected<RootPlatformRegistration, RootRegistrationError> ensure_root_platform_registration(
    StateStore& store, std::string_view root_key, const std::array<std::uint8_t, 32>& writer_value,
    const RootTag& tag) {
  auto key = RootKey::from(root_key);
  if (!key) return refuse(Refusal::root_not_configured);
  return in_immediate_transaction_reporting_rollback(
      store, [&] { return register_in_transaction(store, *key, writer_value, tag); });
}

std::expected<AcceptedRegistrationReply, RootRegistrationRefusal> check_platform_registration_reply(
    const PlatformRegistrationReply& reply, const std::array<std::uint8_t, 32>& expected_writer_value,
    std::uint64_t expected_request_sequence, const RootTag& tag, std::uint64_t provider_registration_version) {
  if (reply.writer_value != expected_writer_value || reply.request_sequence != expected_request_sequence)
    return std::unexpected(Refusal::registration_tag_mismatch);
  if (reply.status == 1) return std::unexpected(Refusal::platform_reply_rejected);
  if (reply.status != 0) return std::unexpected(Refusal::platform_reply_failed);
  return AcceptedRegistrationReply{provider_registration_version, reply.payload, tag};
}

}  // namespace velmora::core

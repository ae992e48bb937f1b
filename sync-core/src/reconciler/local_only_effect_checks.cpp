#include "reconciler/local_only_effect_checks.h"

#include <string_view>

#include "reconciler/reconciler.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 generation, ?3 root directory identity, ?4 root tag.
constexpr std::string_view effect_root_identity_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state AS state "
    "JOIN root_authority_generations AS generation ON generation.root_key=state.root_key "
    "AND generation.authority_generation=state.active_authority_generation "
    "JOIN sync_root_platforms AS platform ON platform.root_key=state.root_key AND platform.platform='windows' "
    "WHERE state.root_key=?1 AND state.active_authority_generation=?2 "
    "AND generation.root_directory_identity=?3 AND generation.root_tag=?4 "
    "AND platform.registration_tag=?4 AND platform.provider_registration_version=generation.provider_version)";

}  // namespace

std::optional<Digest32> issue_local_only_effect_turn(const Reconciler& reconciler, std::string_view key,
                                                     const WriterFence& fence,
                                                     const std::array<std::uint8_t, 32>& instance_token) {
  constexpr std::array<std::uint8_t, 32> no_instance{};
  const std::optional<WriterFence>& current = reconciler.writer_fence();
  const std::optional<PreservationWorkScope>& scope = reconciler.preservation_work_scope();
  if (reconciler.work_epoch() == 0 || instance_token == no_instance || !current || *current != fence) {
    return std::nullopt;
  }
  if (scope && (scope->root_key.view() != key || scope->fence != fence || scope->instance_token != instance_token)) {
    return std::nullopt;
  }
  Sha256Writer w;
  w.tag("local-only-effect-turn-v1").u8(scope ? 1 : 0).framed_be(key).bytes(instance_token);
  w.u64_be(current->provider).u64_be(current->session).u64_be(current->membership).u64_be(current->authority);
  w.u64_be(reconciler.work_epoch());
  return w.finish();
}

std::optional<Digest32> issue_local_only_effect_turn(const Reconciler& reconciler, const RootKey& root_key,
                                                     const LocalOnlyEffectTurnRequest& request) {
  const std::optional<WriterFence>& current = reconciler.writer_fence();
  if (!current || current->authority != request.authority_generation) return std::nullopt;
  return issue_local_only_effect_turn(reconciler, root_key.view(), *current, request.turn_key);
}

std::expected<bool, StoreError> effect_root_identity_current(StateStore& store, const RootKey& root_key,
                                                             std::uint64_t authority_generation,
                                                             std::span<const std::uint8_t, 32> root_directory_identity,
                                                             std::span<const std::uint8_t, 16> root_tag) {
  // No stored generation is this large.
  if (!sql::fits_integer(authority_generation)) return false;
  auto found = store.connection().query_i64(
      effect_root_identity_sql, {root_key.view(), static_cast<std::int64_t>(authority_generation),
                                 sql::blob(root_directory_identity), sql::blob(root_tag)});
  if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
  return *found != 0;
}

std::expected<bool, StoreError> check_local_only_effect_root_identity(
    Reconciler& reconciler, const RootKey& root_key, const LocalOnlyEffectTurnRequest& request,
    std::span<const std::uint8_t, 32> root_directory_identity, std::span<const std::uint8_t, 16> root_tag) {
  if (!issue_local_only_effect_turn(reconciler, root_key, request)) return false;
  return effect_root_identity_current(reconciler.store(), root_key, request.authority_generation,
                                      root_directory_identity, root_tag);
}

}  // namespace velmora::core

#include "store/echo/observed_content_supersession.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "store/operation_store/stored_payload_envelopes.h"
#include "store/attempts/planning_failures.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/local_objects/upload_lineage.h"
#include "store/roots/echo_lineage_checks.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

namespace {

using Failure = std::unexpected<LocalPlanningFailure>;

Failure invalid() { return Failure(planning_failure(LocalPlanningFailureKind::invalid_input)); }

// ?1 root key, ?2 object, ?3 sequence. Several uploads may share a save (a
// stale save and its replacement): the first by id keeps the answer stable.
constexpr std::string_view upload_of_sequence_sql =
    "SELECT operation_id FROM mutation_echo_expectations WHERE root_key=?1 AND local_object_id=?2 AND sequence=?3 "
    "ORDER BY operation_id";


// ?8 the candidate upload, ?9 the copy's authority generation: NULL never
// equals, so a copy sealed without one is never taken as captured.
constexpr std::string_view superseded_snapshot_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots snapshot JOIN mutation_echo_expectations echo "
    "ON echo.root_key=snapshot.root_key AND echo.local_object_id=snapshot.local_object_id "
    "AND echo.sequence=snapshot.sequence WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 "
    "AND snapshot.sequence=?3 AND snapshot.platform_key=?4 AND snapshot.platform_identity_generation=?5 "
    "AND snapshot.size=?6 AND snapshot.checksum=?7 AND snapshot.snapshot_state='superseded' "
    "AND echo.operation_id=?8 AND echo.authority_generation=?9)";

// The object's upload whose source was superseded: the lineage's running
// upload of the current save first, else the upload of the copy's sequence
// when the store shows its source superseded.
std::expected<std::optional<std::string>, LocalPlanningFailure> find_candidate(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const SealedUploadSource& source) {
  auto lineage = find_content_observation_upload(store.connection(), root_key.view(), source.local_object_id,
                                                 std::nullopt, UploadLineageAdmissions{});
  if (!lineage) return Failure(planning_failure_of(lineage.error()));
  if (*lineage) return std::move(*lineage);
  if (source.sequence < 0) return invalid();

  auto operation = sql::optional_row(store.connection().query_single_row(
      upload_of_sequence_sql, {root_key.view(), source.local_object_id.bytes(), source.sequence},
      [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached));
  if (!operation) return Failure(planning_read_failure(operation.error()));
  if (!*operation) return std::optional<std::string>{};
  auto superseded = upload_source_supersession_state(store, root_key, **operation);
  if (!superseded) return Failure(planning_failure_of(superseded.error()));
  if (!*superseded) return std::optional<std::string>{};
  return std::move(*operation);
}

// The provenance the copy claims; none when a number in it is negative.
std::optional<UploadSnapshotProvenance> provenance_of(const SealedUploadSource& source) {
  if (source.platform_identity_generation < 0 || source.sequence < 0) return std::nullopt;
  UploadSnapshotProvenance p;
  p.local_object_id = source.local_object_id;
  p.platform_key = source.platform_key;
  p.platform_identity_generation = static_cast<std::uint64_t>(source.platform_identity_generation);
  p.sequence = static_cast<std::uint64_t>(source.sequence);
  p.observation_commitment = source.observation_commitment;
  return p;
}

// An unlinked create is captured when the candidate's own upload document is
// this very request and copy, and the follow-up check vouches for it.
std::expected<bool, LocalPlanningFailure> unlinked_create_captured(StateStore& store, const RootKey& root_key,
                                                                  const std::string& candidate,
                                                                  const SealedUploadSource& source) {
  auto payload = store.connection().query_single_row(operation_read_sql::payload, {root_key.view(), candidate},
                                                     &read_first_text, sql::Caching::uncached);
  if (!payload) return Failure(planning_read_failure(payload.error()));
  auto decoded = read_payload_envelope_json(*payload, PayloadEnvelopeName::envelope);
  if (!decoded) return invalid();
  const auto* upload = std::get_if<UploadContentPayloadV1>(&*decoded);
  if (upload == nullptr) return false;
  auto followup = check_namespace_content_followup_upload(store.connection(), root_key.view(), candidate);
  if (!followup) return Failure(planning_failure_of(followup.error()));
  if (!*followup) return false;
  return upload->unlinked_create_request_components == source.unlinked_create_request &&
         std::optional<UploadSnapshotProvenance>(upload->snapshot_provenance) == provenance_of(source) &&
         source.snapshot_size >= 0 && upload->snapshot_size == static_cast<std::uint64_t>(source.snapshot_size) &&
         upload->snapshot_md5 == source.snapshot_md5;
}

std::expected<bool, LocalPlanningFailure> snapshot_captured(StateStore& store, const RootKey& root_key,
                                                           const std::string& candidate,
                                                           const SealedUploadSource& source) {
  for (std::int64_t value : {source.sequence, source.platform_identity_generation, source.snapshot_size}) {
    if (value < 0) return invalid();
  }
  if (source.authority_generation && *source.authority_generation < 0) return invalid();
  auto exists = store.connection().query_i64(
      superseded_snapshot_sql,
      {root_key.view(), source.local_object_id.bytes(), source.sequence, source.platform_key.bytes(),
       source.platform_identity_generation, source.snapshot_size, source.snapshot_md5, candidate,
       source.authority_generation},
      sql::Caching::uncached);
  if (!exists) return Failure(planning_read_failure(exists.error()));
  return *exists != 0;
}

}  // namespace

std::expected<bool, LocalPlanningFailure> observed_content_already_superseded(StateStore& store,
                                                                             const RootKey& root_key,
                                                                             const SealedUploadSource& source) {
  auto candidate = find_candidate(store, root_key, source);
  if (!candidate) return Failure(std::move(candidate.error()));
  if (!*candidate) return false;
  if (source.unlinked_create_request) return unlinked_create_captured(store, root_key, **candidate, source);
  return snapshot_captured(store, root_key, **candidate, source);
}

}  // namespace velmora::core

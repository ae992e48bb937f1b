#include "store/operation_tasks/content_identity_checks.h"

#include "store/db/sql.h"
#include "store/db/store_predicate.h"
#include "store/observations/placement_comparison.h"

namespace velmora::core {

namespace {

constexpr std::string_view canonical_fingerprint_kind = "canonical_fingerprint_v1";

constexpr std::string_view identity_current_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3"
    " AND object.platform_identity_generation=?4 AND object.creation_evidence=?5 AND object.kind=?6"
    " AND object.current_placement=?7 AND object.journal_id=?8 AND object.lifecycle='present'"
    " AND object.observed_usn>0 AND object.observed_usn<=?9 AND authority.active_authority_generation=?10"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND link.last_validated_usn=object.observed_usn)";

using BaseCheck = std::expected<std::optional<CheckedBaseFingerprint>, InvalidBaseFingerprint>;

BaseCheck invalid_base() { return std::unexpected(InvalidBaseFingerprint{}); }

BaseCheck check_raw(const RawBaseFingerprintBinding& raw, std::int64_t revision,
                    const std::vector<std::uint8_t>& observed, std::int64_t content_version) {
  if (raw.canonical_fingerprint.size() != 32 || observed.size() != 32 || observed != raw.canonical_fingerprint ||
      raw.base_revision != revision || raw.base_content_version != content_version) {
    return invalid_base();
  }
  return CheckedBaseFingerprint{revision, content_version, BaseFingerprintAlgorithm::raw_canonical,
                                raw.canonical_fingerprint};
}

BaseCheck check_typed(const TypedBaseFingerprintBinding& typed, std::int64_t revision,
                      std::int64_t content_version) {
  if (typed.kind != canonical_fingerprint_kind || typed.base_revision != revision ||
      typed.base_content_version != content_version) {
    return invalid_base();
  }
  if (typed.algorithm == "sha256" && typed.digest.size() == 32) {
    return CheckedBaseFingerprint{revision, content_version, BaseFingerprintAlgorithm::sha256, typed.digest};
  }
  if (typed.algorithm == "md5" && typed.digest.size() == 16) {
    return CheckedBaseFingerprint{revision, content_version, BaseFingerprintAlgorithm::md5, typed.digest};
  }
  return invalid_base();
}

std::string_view kind_word(ObservedObjectKind kind) { return kind == ObservedObjectKind::file ? "file" : "folder"; }

}  // namespace

std::expected<std::optional<CheckedBaseFingerprint>, InvalidBaseFingerprint> check_canonical_base_fingerprint(
    const std::optional<BaseFingerprintBinding>& binding, bool base_expected, std::int64_t base_revision,
    const std::optional<std::vector<std::uint8_t>>& observed_fingerprint, std::int64_t base_content_version) {
  if (!base_expected) {
    if (binding || observed_fingerprint) return invalid_base();
    return std::optional<CheckedBaseFingerprint>{};
  }
  if (base_revision < 1 || !binding || !observed_fingerprint) return invalid_base();
  if (const auto* raw = std::get_if<RawBaseFingerprintBinding>(&*binding)) {
    return check_raw(*raw, base_revision, *observed_fingerprint, base_content_version);
  }
  return check_typed(std::get<TypedBaseFingerprintBinding>(*binding), base_revision, base_content_version);
}

std::expected<std::int64_t, StoreError> read_data_version(StateStore& store) {
  auto version = store.connection().query_i64("PRAGMA data_version", {}, sql::Caching::uncached);
  if (!version) return std::unexpected(store_db_failure(StoreOperation::load, version.error()));
  if (*version < 0) return std::unexpected(StoreError::invalid_stored_data("negative data version"));
  return *version;
}

bool is_temporary_file_rename(std::string_view mutation_kind, std::string_view item_kind,
                              std::string_view source_placement,
                              std::optional<std::string_view> destination_placement) {
  return mutation_kind == "rename" && item_kind == "file" && destination_placement &&
         is_temporary_file_rename(source_placement, *destination_placement);
}

std::expected<bool, StoreError> local_object_identity_is_current(StateStore& store, const RootKey& root_key,
                                                                 const LocalObjectId& local_object_id,
                                                                 const ObservedIdentityFacts& f) {
  if (!f.complete) return false;
  if (f.identity_generation < 0 || f.creation_evidence < 0 || f.observed_usn < 0 || f.authority_generation < 0) {
    return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  }
  return ask_store_predicate(store, identity_current_sql,
                             {root_key.view(), sql::blob(local_object_id.view()), sql::blob(f.platform_key.view()),
                              f.identity_generation, f.creation_evidence, kind_word(f.kind), f.placement,
                              sql::blob(f.journal_id), f.observed_usn, f.authority_generation});
}

}  // namespace velmora::core

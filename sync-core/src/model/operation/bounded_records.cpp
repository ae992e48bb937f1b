#include "model/operation/bounded_records.h"

#include <algorithm>
#include <utility>

namespace velmora::core {

namespace {

bool length_within(std::string_view text, std::size_t min, std::size_t max) noexcept {
  return text.size() >= min && text.size() <= max;
}

bool name_fits(std::string_view name) noexcept {
  if (!length_within(name, 1, 1024)) return false;
  // Bytes of multi-byte UTF-8 sequences are never ASCII, so a byte-wise search
  // for the three forbidden characters is exact once the text is valid.
  if (!utf16_length(name)) return false;
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

}  // namespace

std::expected<RemoteApplyCheckpointRecord, RemoteApplyFactsRefusal> new_remote_apply_checkpoint(
    std::string operation_id, std::string idempotency_key, std::uint64_t attempt_number, std::string item_id,
    std::uint64_t revision, const LinkToken& link_token, std::uint64_t identity_generation, RemoteApplyEffect effect,
    ContentPresence expected_prior_presence) {
  RemoteApplyCheckpointRecord record;
  record.operation_id = std::move(operation_id);
  record.idempotency_key = std::move(idempotency_key);
  record.item_id = std::move(item_id);
  record.attempt_number = attempt_number;
  record.revision = revision;
  record.link_token = link_token;
  record.identity_generation = identity_generation;
  record.effect = effect;
  record.expected_prior_presence = expected_prior_presence;
  record.phase = RemoteApplyPhase::running_lease;
  return build_remote_apply_checkpoint(std::move(record));
}

std::expected<RemoteApplyCheckpointRecord, RemoteApplyFactsRefusal> new_remote_apply_checkpoint(
    std::string_view operation_id, std::string_view idempotency_key, std::uint64_t attempt_number,
    std::string_view item_id, std::uint64_t revision, const LinkToken& link_token, std::uint64_t identity_generation,
    RemoteApplyEffect effect, ContentPresence expected_prior_presence) {
  return new_remote_apply_checkpoint(std::string(operation_id), std::string(idempotency_key), attempt_number,
                                     std::string(item_id), revision, link_token, identity_generation, effect,
                                     expected_prior_presence);
}

std::expected<NamedBindingRecord, ModelRefusal> build_named_binding_record(NamedBindingRecord record) {
  if (!name_fits(record.name)) return std::unexpected(ModelRefusal::invalid_value);
  if (!length_within(record.second_id, 1, 1024)) return std::unexpected(ModelRefusal::invalid_value);
  if (record.third_id && !length_within(*record.third_id, 1, 1024)) return std::unexpected(ModelRefusal::invalid_value);
  if (record.numbers[0] == 0 || record.numbers[2] == 0 || record.numbers[3] == 0)
    return std::unexpected(ModelRefusal::invalid_value);
  return record;
}

std::optional<RemoteApplyOutcomeRecord> attach_replacement_facts(RemoteApplyOutcomeRecord outcome,
                                                                 std::span<const std::uint8_t> replacement_key,
                                                                 std::uint64_t replacement_number) {
  if (replacement_key.size() != 32 || outcome.removal) return std::nullopt;
  ReplacementFacts facts;
  std::copy(replacement_key.begin(), replacement_key.end(), facts.replacement_key.begin());
  facts.replacement_number = replacement_number;
  outcome.replacement = facts;
  return outcome;
}

std::optional<RemoteApplyOutcomeRecord> set_replacement_placement(RemoteApplyOutcomeRecord outcome,
                                                                  ReplacementPlacementFacts placement_facts) {
  if (!outcome.operation_id) return std::nullopt;
  // Only these effects leave a new local object whose placement the store
  // observes; the others keep their facts without placement.
  const bool replaces_object = outcome.effect == RemoteApplyEffect::update_online_only ||
                               outcome.effect == RemoteApplyEffect::refresh_resident ||
                               outcome.effect == RemoteApplyEffect::relocate_same_link;
  if (!replaces_object || !outcome.replacement) return std::nullopt;
  if (outcome.replacement->replacement_number == 0 ||
      outcome.replacement->replacement_number != placement_facts.replacement_number)
    return std::nullopt;
  outcome.replacement->placement_facts = std::move(placement_facts);
  return outcome;
}

}  // namespace velmora::core

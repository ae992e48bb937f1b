#include "model/operation/local_mutation_plan_digest.h"

#include "model/json/codec.h"

namespace velmora::core {

namespace {

// The tag, then the section word (or a record label) length-prefixed.
Sha256Writer plan_writer(std::string_view section) {
  Sha256Writer w;
  w.tag(local_mutation_plan_tag).framed_be(section);
  return w;
}

}  // namespace

std::array<std::uint8_t, 8> be64_part(std::uint64_t value) noexcept {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(value >> ((7 - i) * 8));
  return out;
}

Digest32 local_mutation_plan_digest(std::string_view section, DigestPart first, DigestPart second,
                                    DigestPart third) {
  auto w = plan_writer(section);
  w.framed_be(first).framed_be(second).framed_be(third);
  return w.finish();
}

Digest32 local_mutation_plan_stability_proof(const LocalObjectId& local_object_id, std::uint64_t first_sequence,
                                             std::uint64_t terminal_sequence) {
  const auto first = be64_part(first_sequence);
  const auto terminal = be64_part(terminal_sequence);
  return local_mutation_plan_digest("stability", local_object_id.bytes(), first, terminal);
}

Digest32 local_mutation_plan_reservation_digest(const std::array<DigestPart, 5>& parts) {
  auto w = plan_writer("reservation");
  for (const DigestPart part : parts) w.framed_be(part);
  return w.finish();
}

Digest32 local_mutation_plan_ancestry_digest(const std::array<DigestPart, 6>& parts) {
  auto w = plan_writer("directory-delete-ancestry");
  for (const DigestPart part : parts) w.framed_be(part);
  return w.finish();
}

Digest32 local_mutation_plan_dependencies_digest(std::span<const std::string> dependency_ids) {
  auto w = plan_writer("dependencies");
  for (const std::string& id : dependency_ids) w.framed_be(std::string_view(id));
  return w.finish();
}

Digest32 local_mutation_plan_sources_digest(std::span<const std::string> event_ids,
                                            std::optional<std::uint64_t> source_authority_generation) {
  auto w = plan_writer("sources");
  for (const std::string& id : event_ids) w.framed_be(std::string_view(id));
  if (source_authority_generation) w.framed_be(be64_part(*source_authority_generation));
  return w.finish();
}

std::string local_mutation_plan_idempotency_key(std::string_view root_key, const EncodedPayload& plan,
                                                std::span<const std::string> event_ids,
                                                std::span<const std::string> dependency_ids) {
  const std::string body = json::write(plan);
  auto w = plan_writer("idempotency");
  w.framed_be(root_key).framed_be(std::string_view(body));
  for (const std::string& id : event_ids) w.framed_be(std::string_view(id));
  for (const std::string& id : dependency_ids) w.framed_be(std::string_view(id));
  return hex_lower(w.finish());
}

Digest32 digest_store_record_a(std::string_view label, DigestPart first, DigestPart second) {
  auto w = plan_writer(label);
  w.framed_be(first).framed_be(second);
  return w.finish();
}

Digest32 digest_store_record_b(std::string_view label, DigestPart part) {
  auto w = plan_writer(label);
  w.framed_be(part);
  return w.finish();
}

}  // namespace velmora::core

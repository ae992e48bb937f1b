#include "store/local_conflict_retirement/retirement_documents.h"

namespace velmora::core {

template struct json::ShapeCodec<RetirementFacts>;
template struct json::ShapeCodec<GuardCertificate>;

void write_retirement_facts_json(const RetirementFacts& facts, std::string& out) {
  out += json::write(facts);
}

void write_guard_certificate_json(const GuardCertificate& certificate, std::string& out) {
  out += json::write(certificate);
}

json::Result<RetirementFacts> read_retirement_facts_json(std::string_view text) {
  return json::read<RetirementFacts>(text);
}

json::Result<GuardCertificate> read_guard_certificate_json(std::string_view text) {
  return json::read<GuardCertificate>(text);
}

Digest32 encode_retirement_facts_digest(const RetirementFacts& facts) {
  std::string text;
  write_retirement_facts_json(facts, text);
  Sha256 sha;
  sha.update(text);
  return sha.finish();
}

}  // namespace velmora::core

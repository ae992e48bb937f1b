#include "store/operation_store/retirement_json_texts.h"

namespace velmora::core {
namespace {

constexpr std::size_t initial_text_capacity = 128;

}  // namespace

std::string encode_retirement_facts_json(const RetirementFacts& facts) {
  std::string text;
  text.reserve(initial_text_capacity);
  write_retirement_facts_json(facts, text);
  return text;
}

std::string encode_guard_certificate_json(const GuardCertificate& certificate) {
  std::string text;
  text.reserve(initial_text_capacity);
  write_guard_certificate_json(certificate, text);
  return text;
}

}  // namespace velmora::core

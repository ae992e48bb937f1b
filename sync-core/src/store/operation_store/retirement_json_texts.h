#pragma once

// The texts the store binds for a retirement's facts and guard certificate:
// exactly what the retirement's own writers produce, in a fresh buffer, so
// a statement comparing a stored text with one of these matches only the
// stored form.

#include <string>

#include "store/local_conflict_retirement/retirement_documents.h"

namespace velmora::core {

std::string encode_retirement_facts_json(const RetirementFacts& facts);
std::string encode_guard_certificate_json(const GuardCertificate& certificate);

}  // namespace velmora::core

#pragma once

// The stored documents of an original's retirement: the frozen facts the
// retirement relies on and the guard certificate that pins them when the
// release is authorised. The written text is the stored form: completion
// statements compare stored texts byte for byte with a newly written one, and
// observation digests are taken over it, so field order, compact output and
// escaping must never change. Readers take either the object form (keys in
// any order, unknown or repeated keys refused) or the array form of every
// value in field order; only the link token and the native identity may be
// null or, in the object form, absent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/digest.h"
#include "model/json/shape.h"

namespace velmora::core {

// Byte sequences carry no length check here: a reader compares the record
// with facts loaded afresh from the store, which catches any odd length.
struct RetirementFacts {
  std::uint64_t authority = 0;
  std::vector<std::uint8_t> root_directory;
  std::vector<std::uint8_t> root_tag;
  std::uint64_t provider_version = 0;
  std::vector<std::uint8_t> object;
  std::vector<std::uint8_t> key;
  std::uint64_t identity_generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t creation = 0;
  std::vector<std::uint8_t> journal;
  std::uint64_t usn = 0;
  std::string placement;  // minified JSON, carried as a string
  std::string canonical;  // minified JSON, carried as a string
  std::string item;
  std::string scope;
  std::optional<std::vector<std::uint8_t>> link_token;
  std::vector<std::uint8_t> copy_key;
  std::uint64_t copy_creation = 0;
  std::vector<std::uint8_t> copy_parent;
  std::uint64_t copy_parent_creation = 0;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> sha256;
  std::vector<std::uint8_t> md5;
  std::string preserve;
  std::string business;
  std::vector<std::uint8_t> marker;
  std::uint64_t registration_generation = 0;
  std::uint16_t ordinal = 0;
  std::uint8_t marker_version = 0;
  std::string copy_component;

  bool operator==(const RetirementFacts&) const = default;
};

constexpr auto json_shape(std::type_identity<RetirementFacts>) {
  using T = RetirementFacts;
  return json::record<T>(
             "Facts", json::field<&T::authority>("authority"), json::field<&T::root_directory>("root_directory"),
             json::field<&T::root_tag>("root_tag"), json::field<&T::provider_version>("provider_version"),
             json::field<&T::object>("object"), json::field<&T::key>("key"),
             json::field<&T::identity_generation>("identity_generation"), json::field<&T::sequence>("sequence"),
             json::field<&T::creation>("creation"), json::field<&T::journal>("journal"), json::field<&T::usn>("usn"),
             json::field<&T::placement>("placement"), json::field<&T::canonical>("canonical"),
             json::field<&T::item>("item"), json::field<&T::scope>("scope"),
             json::field<&T::link_token>("link_token"), json::field<&T::copy_key>("copy_key"),
             json::field<&T::copy_creation>("copy_creation"), json::field<&T::copy_parent>("copy_parent"),
             json::field<&T::copy_parent_creation>("copy_parent_creation"), json::field<&T::size>("size"),
             json::field<&T::sha256>("sha256"), json::field<&T::md5>("md5"), json::field<&T::preserve>("preserve"),
             json::field<&T::business>("business"), json::field<&T::marker>("marker"),
             json::field<&T::registration_generation>("registration_generation"),
             json::field<&T::ordinal>("ordinal"), json::field<&T::marker_version>("marker_version"),
             json::field<&T::copy_component>("copy_component"))
      .strict();
}
extern template struct json::ShapeCodec<RetirementFacts>;

struct GuardCertificate {
  std::uint8_t version = 1;
  RetirementFacts facts;
  std::uint64_t turn = 0;
  std::array<std::uint8_t, 32> incarnation{};
  std::uint64_t provider = 0;
  std::uint64_t session = 0;
  std::uint64_t membership = 0;
  std::uint64_t modified = 0;  // the original's last-modified time, 100 ns units
  std::array<std::uint8_t, 32> parent{};
  std::uint64_t parent_creation = 0;  // may be 0 only under the root anchor
  bool parent_is_root = false;
  // The placeholder identity blob the original carried when the release was
  // prepared; any length reads, and the verification refuses a wrong one.
  std::optional<std::vector<std::uint8_t>> native_identity;

  bool operator==(const GuardCertificate&) const = default;
};

constexpr auto json_shape(std::type_identity<GuardCertificate>) {
  using T = GuardCertificate;
  return json::record<T>("GuardCertificate", json::field<&T::version>("version"), json::field<&T::facts>("facts"),
                         json::field<&T::turn>("turn"), json::field<&T::incarnation>("incarnation"),
                         json::field<&T::provider>("provider"), json::field<&T::session>("session"),
                         json::field<&T::membership>("membership"), json::field<&T::modified>("modified"),
                         json::field<&T::parent>("parent"), json::field<&T::parent_creation>("parent_creation"),
                         json::field<&T::parent_is_root>("parent_is_root"),
                         json::field<&T::native_identity>("native_identity"))
      .strict();
}
extern template struct json::ShapeCodec<GuardCertificate>;

// Append the stored text form to `out`.
void write_retirement_facts_json(const RetirementFacts& facts, std::string& out);
void write_guard_certificate_json(const GuardCertificate& certificate, std::string& out);

// The whole text must be one document; callers turn a failure into
// {load, invalid_stored_data} and drop the message.
json::Result<RetirementFacts> read_retirement_facts_json(std::string_view text);
json::Result<GuardCertificate> read_guard_certificate_json(std::string_view text);

// Plain SHA-256 of the written facts text: no tag, no length prefix.
Digest32 encode_retirement_facts_digest(const RetirementFacts& facts);

}  // namespace velmora::core

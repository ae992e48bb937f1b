#include "model/operation/namespace_restoration_digests.h"

#include "model/json/codec.h"

namespace velmora::core {
namespace {

// Backslash and "0" are two visible characters of each tag, kept literal.
constexpr std::string_view restoration_id_tag = "sync-client/namespace-permission-restoration-id/v1\\0";
constexpr std::string_view facts_tag = "sync-client/namespace-permission-restoration/v1\\0";
constexpr std::string_view platform_proof_tag = "sync-client/namespace-restoration-platform-proof/v1\\0";

static_assert(restoration_id_tag.size() == 52 && facts_tag.size() == 49 && platform_proof_tag.size() == 53);

void framed_integer(Sha256Writer& w, std::uint64_t n) { w.u64_be(8).u64_be(n); }

}  // namespace

Digest32 namespace_restoration_id(std::string_view root_key, std::string_view source_operation_id,
                                  std::string_view restoration_json) {
  Sha256Writer w;
  w.tag(restoration_id_tag).framed_be(root_key).framed_be(source_operation_id).framed_be(restoration_json);
  return w.finish();
}

std::string namespace_restoration_operation_id(std::string_view root_key, std::string_view source_operation_id,
                                               const NamespaceRestorationV1& restoration) {
  return hex_lower(namespace_restoration_id(root_key, source_operation_id, json::write(restoration)));
}

Digest32 namespace_restoration_facts_digest(const NamespaceRestorationV1& f) {
  const std::string_view kind = f.restoration_kind == NamespaceRestorationKind::relocate_same_link
                                   ? "relocate_same_link"
                                   : "restore_existing_exact_link";
  Sha256Writer w;
  w.tag(facts_tag).framed_be(kind).framed_be(f.source_namespace_operation_id);
  framed_integer(w, f.root_authority_generation);
  w.framed_be(f.local_object_id.view()).framed_be(f.link_token.view());
  framed_integer(w, f.identity_generation);
  w.framed_be(f.stable_item_id).framed_be(f.scope_id).framed_be(f.parent_item_id);
  framed_integer(w, f.local_sequence);
  framed_integer(w, f.expected_revision);
  w.framed_be(f.canonical_before_placement).framed_be(f.usn_journal_id);
  framed_integer(w, f.last_validated_usn);
  if (f.preterminal_facts_digest) {
    w.framed_be(*f.preterminal_facts_digest);
  } else {
    w.u64_be(0);
  }
  return w.finish();
}

Digest32 namespace_restoration_platform_proof_digest(std::string_view operation_id, std::uint64_t attempt_number,
                                                     std::uint64_t lease_generation,
                                                     const RestorationCallerGenerations& g,
                                                     const Digest32& facts_digest) {
  Sha256Writer w;
  w.tag(platform_proof_tag).framed_be(operation_id).u64_be(attempt_number).u64_be(lease_generation);
  w.u64_be(g.provider).u64_be(g.session).u64_be(g.plan).u64_be(g.root_authority).bytes(facts_digest);
  return w.finish();
}

}  // namespace velmora::core

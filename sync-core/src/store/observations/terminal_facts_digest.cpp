#include "store/observations/terminal_facts_digest.h"

#include "model/operation/local_mutation_plan_digest.h"

namespace velmora::core {

Digest32 terminal_deletion_facts_digest(const PreterminalFacts& f) {
  Sha256Writer w;
  w.tag(local_mutation_plan_tag).framed_be(std::string_view("terminal-deletion-facts"));
  const auto number = [&w](std::int64_t v) { w.framed_be(be64_part(static_cast<std::uint64_t>(v))); };
  number(f.deletion_sequence);
  number(f.clean);
  w.framed_be(f.lifecycle).framed_be(f.dirty_state);
  number(f.identity_generation);
  w.framed_be(f.linked_item_id.value_or(std::string_view())).framed_be(f.linked_scope_id.value_or(std::string_view()));
  number(f.base_revision.value_or(0));
  number(f.base_content_version.value_or(0));
  w.framed_be(f.base_fingerprint.value_or(std::string_view())).framed_be(f.placement);
  w.framed_be(f.reservation_digest.value_or(std::span<const std::uint8_t>()));
  return w.finish();
}

}  // namespace velmora::core

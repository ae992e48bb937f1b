#include "model/operation/namespace_request_digest.h"

#include <span>

namespace velmora::core {

namespace {

void present_text(Sha256Writer& w, std::string_view text) {
  w.u8(1).framed_be(text);
}

void optional_text(Sha256Writer& w, const std::optional<std::string>& text) {
  if (text) {
    present_text(w, *text);
  } else {
    w.u8(0);
  }
}

void optional_list(Sha256Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.optional_texts_be(std::nullopt);
  } else {
    w.optional_texts_be(std::span<const std::string>(*list));
  }
}

}  // namespace

std::string_view word(NamespaceRequestKind kind) noexcept {
  switch (kind) {
    case NamespaceRequestKind::create_folder: return "create_folder";
    case NamespaceRequestKind::rename: return "rename";
    case NamespaceRequestKind::move: return "move";
    case NamespaceRequestKind::delete_item: return "delete";
  }
  return "create_folder";
}

Digest32 namespace_request_digest(const NamespaceRequest& request) {
  Sha256Writer w;
  w.tag("namespace-request-v1");
  present_text(w, request.operation_id);
  present_text(w, word(request.kind));
  present_text(w, hex_lower(request.client_mutation_id));
  w.i64_be(request.sequence);
  optional_text(w, request.expected_item_id);
  optional_text(w, request.expected_parent_item_id);
  if (request.expected_revision) {
    w.u8(1).u64_be(*request.expected_revision);
  } else {
    w.u8(0);
  }
  optional_text(w, request.selected_name);
  optional_text(w, request.collision_key);
  w.u8(static_cast<std::uint8_t>(request.is_folder + 1)).u8(request.is_folder_delete);
  optional_list(w, request.source_placement);
  optional_list(w, request.target_placement);
  return w.finish();
}

}  // namespace velmora::core

#include "store/observations/kind_digest_id.h"

#include "model/digest.h"

namespace velmora::core {

std::string derive_kind_digest_id(std::string_view kind, std::span<const std::string_view> parts) {
  // The label follows the tag with no prefix or separator; only the parts are
  // framed. Stored ids depend on this exact framing.
  Sha256Writer w;
  w.tag("velmora-sync-r8-v1").text(kind);
  for (const std::string_view part : parts) w.framed_be(part);
  const Digest32 digest = w.finish();
  std::string out(kind);
  out += '-';
  out += hex_lower(digest);
  return out;
}

std::string derive_kind_digest_id(std::string_view kind, std::initializer_list<std::string_view> parts) {
  return derive_kind_digest_id(kind, std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace velmora::core

#include "model/conflict/reservation_record.h"

#include <array>

#include "model/conflict/naming.h"
#include "model/json/canonical.h"
#include "model/json/parse.h"
#include "model/operation/identifier.h"

namespace velmora::core {

namespace {

constexpr std::size_t max_member_bytes = 1024;

// Members in canonical order.
constexpr std::array<std::string_view, 4> member_keys = {"collision_key", "parent_identity", "selected_name",
                                                         "timestamp"};

}  // namespace

std::optional<ConflictReservationNames> decode_conflict_reservation_json(std::optional<std::string_view> text) {
  if (!text || !json::is_canonical_object_text(*text)) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || doc->kind() != json::Kind::object || doc->members().size() != member_keys.size()) return std::nullopt;
  std::array<std::string, 4> values;
  for (std::size_t i = 0; i < member_keys.size(); ++i) {
    const json::Value* member = doc->find(member_keys[i]);
    if (member == nullptr || member->kind() != json::Kind::string) return std::nullopt;
    const std::string& value = member->text();
    if (value.size() > max_member_bytes || is_blank(value)) return std::nullopt;
    values[i] = value;
  }
  if (!parse_local_datetime(values[3])) return std::nullopt;
  return ConflictReservationNames{std::move(values[1]), std::move(values[0]), std::move(values[2])};
}

}  // namespace velmora::core

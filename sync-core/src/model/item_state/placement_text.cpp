#include "model/item_state/placement_text.h"

#include <string>

#include "model/json/parse.h"
#include "model/json/value.h"

namespace velmora::core {

namespace {

bool bounded_text(const json::Value* v, std::size_t min, std::size_t max) {
  return v != nullptr && v->is_string() && v->text().size() >= min && v->text().size() <= max;
}

// Exactly these keys, each once.
bool has_exactly(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.members().size() != keys.size()) return false;
  for (std::string_view key : keys) {
    std::size_t seen = 0;
    for (const json::Member& m : object.members()) seen += m.key == key ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}

bool valid_stable_parent(const json::Value* parent) {
  if (parent == nullptr || !has_exactly(*parent, {"kind", "platform_key", "creation_100ns"})) return false;
  const json::Value* kind = parent->find("kind");
  if (!kind->is_string() || (kind->text() != "root_anchor" && kind->text() != "platform_directory")) return false;
  if (!bounded_text(parent->find("platform_key"), 64, 64)) return false;
  return parent->find("creation_100ns")->kind() == json::Kind::unsigned_integer;
}

}  // namespace

bool validate_placement_json(std::string_view text) {
  if (text.size() < min_placement_text_bytes || text.size() > max_placement_text_bytes) return false;
  auto doc = json::parse(text);
  if (!doc || !has_exactly(*doc, {"version", "stable_parent", "component", "collision_key"})) return false;
  const json::Value* version = doc->find("version");
  if (version->kind() != json::Kind::unsigned_integer || version->as_unsigned() != 1) return false;
  if (!valid_stable_parent(doc->find("stable_parent"))) return false;
  const json::Value* component = doc->find("component");
  if (!bounded_text(component, 1, 1024) || component->text().find_first_of("/\\") != std::string::npos) return false;
  return bounded_text(doc->find("collision_key"), 1, 1024);
}

}  // namespace velmora::core

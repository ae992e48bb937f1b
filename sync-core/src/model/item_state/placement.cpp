#include "model/item_state/placement.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <limits>

#include "model/invariant.h"

namespace velmora::core {

namespace {

// Decodes the scalar value starting at `i` and moves `i` past it; nothing for
// ill-formed UTF-8 (overlong forms, surrogates, values above U+10FFFF and
// truncated sequences included).
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // U+D800..U+DFFF are not scalar values
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return std::nullopt;
    value = (value << 6) | (b & 0x3Fu);
  }
  i += length;
  return value;
}

// Every scalar value of the text, or nothing when it is ill-formed.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = next_scalar(s, i);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

bool is_forbidden_windows_character(char32_t c) {
  if (c < 0x20) return true;
  if (c >= 0x7F && c <= 0x9F) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|':
      return true;
    default:
      return false;
  }
}

// Device names apply to the part before the first "." with trailing dots and
// spaces removed, compared after ASCII-only upper-casing: "con.txt" and
// "Aux .tar.gz" name devices, " CON" and "COM0" do not.
bool is_reserved_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  std::string upper(stem);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  const std::string_view u = upper;
  if (!u.starts_with("COM") && !u.starts_with("LPT")) return false;
  const std::string_view digit = u.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3).
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  invariant(U_SUCCESS(status) && instance != nullptr, "the Unicode normalization data is available");
  return *instance;
}

std::vector<std::string_view> split_keeping_empty(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find_first_of(separators, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

template <class Text>
SerializedPlacement build_placement(PlacementPlatform platform, std::span<const Text> components) {
  SerializedPlacement placement{platform, {}, {}};
  bool first = true;
  for (const auto& component : components) {
    if (!first) {
      placement.relative_path.push_back('/');
      placement.collision_key.push_back('/');
    }
    first = false;
    placement.relative_path.append(component);
    placement.collision_key.append(fold_name_component(component));
  }
  return placement;
}

// The common path of the sequence constructors. Nothing is built unless every
// component passes, and an empty source is not the root.
std::optional<SerializedPlacement> build_checked(PlacementPlatform platform,
                                                 std::span<const std::string_view> components) {
  if (components.empty()) return std::nullopt;
  for (const std::string_view component : components) {
    if (validate_name_component(platform, component)) return std::nullopt;
  }
  return build_placement(platform, components);
}

bool is_blank_or_ill_formed(std::string_view text) {
  const auto scalars = decode_utf8(text);
  if (!scalars) return true;
  for (const char32_t c : *scalars) {
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) return false;
  }
  return true;
}

bool acceptable_pair_text(std::string_view text) {
  return text.size() <= 1024 && !is_blank_or_ill_formed(text);
}

}  // namespace

std::string_view word(PlacementPlatform platform) noexcept {
  switch (platform) {
    case PlacementPlatform::windows:
      return "Windows";
    case PlacementPlatform::mac_os:
      return "MacOs";
  }
  return "unknown";
}

std::string_view word(ModelRefusal refusal) noexcept {
  switch (refusal) {
    case ModelRefusal::invalid_value:
      return "invalid_value";
    case ModelRefusal::invalid_state:
      return "invalid_state";
    case ModelRefusal::missing_part:
      return "missing_part";
  }
  return "unknown";
}

std::string_view word(SyncRootPathRefusal refusal) noexcept {
  switch (refusal) {
    case SyncRootPathRefusal::invalid_path:
      return "invalid_path";
  }
  return "unknown";
}

bool validate_name_component(PlacementPlatform platform, std::string_view name) {
  if (name.empty()) return true;
  if (name == "." || name == "..") return true;
  if (name.find_first_of("/\\") != std::string_view::npos) return true;
  if (name.find('\0') != std::string_view::npos) return true;
  const auto scalars = decode_utf8(name);
  if (!scalars) return true;
  if (platform == PlacementPlatform::mac_os) return false;

  if (name.back() == ' ' || name.back() == '.') return true;
  for (const char32_t c : *scalars) {
    if (is_forbidden_windows_character(c)) return true;
  }
  return is_reserved_device_name(name);
}

std::string fold_name_component(std::string_view component) {
  invariant(component.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
            "a name component fits the Unicode library's length type");
  const icu::Normalizer2& normalizer = nfc();
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(component.data(), static_cast<std::int32_t>(component.size())));
  icu::UnicodeString text = normalizer.normalize(source, status);
  // The root locale gives the full, language-neutral mapping: one character
  // may become several, and a capital sigma ending a word becomes final sigma.
  text.toLower(icu::Locale::getRoot());
  text = normalizer.normalize(text, status);
  invariant(U_SUCCESS(status), "normalizing a name component succeeds");
  std::string folded;
  text.toUTF8String(folded);
  return folded;
}

std::optional<std::size_t> utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto c = next_scalar(utf8, i);
    if (!c) return std::nullopt;
    units += *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

SerializedPlacement placement_from_components(PlacementPlatform platform, std::span<const std::string> components) {
  return build_placement(platform, components);
}

SerializedPlacement placement_from_components(PlacementPlatform platform,
                                              std::span<const std::string_view> components) {
  return build_placement(platform, components);
}

std::optional<SerializedPlacement> placement_from_single_component(PlacementPlatform platform, std::string_view name) {
  const std::string_view components[] = {name};
  return build_checked(platform, components);
}

std::optional<SerializedPlacement> placement_from_optional_component(PlacementPlatform platform,
                                                                     std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  return placement_from_single_component(platform, *name);
}

std::optional<SerializedPlacement> placement_from_component_list(PlacementPlatform platform,
                                                                 std::span<const std::string> components) {
  return placement_from_component_lists(platform, components, std::nullopt);
}

std::optional<SerializedPlacement> placement_from_component_lists(PlacementPlatform platform,
                                                                  std::optional<std::span<const std::string>> first,
                                                                  std::optional<std::span<const std::string>> second) {
  std::vector<std::string_view> components;
  for (const auto& list : {first, second}) {
    if (!list) continue;
    for (const std::string& component : *list) components.push_back(component);
  }
  return build_checked(platform, components);
}

std::optional<SerializedPlacement> placement_from_split_path(PlacementPlatform platform, std::string_view path) {
  return build_checked(platform, split_keeping_empty(path, "/"));
}

std::optional<SerializedPlacement> placement_from_native_path(PlacementPlatform platform, std::string_view path) {
  return build_checked(platform, split_keeping_empty(path, "/\\"));
}

std::optional<SerializedPlacement> placement_join_component(PlacementPlatform platform, std::string_view parent_path,
                                                            std::string_view name) {
  std::vector<std::string_view> components = split_keeping_empty(parent_path, "/");
  components.push_back(name);
  return build_checked(platform, components);
}

std::optional<SerializedPlacement> rebuild_stored_placement(const SerializedPlacement& stored) {
  std::optional<SerializedPlacement> rebuilt = stored.relative_path.empty()
                                                   ? SerializedPlacement{stored.platform, {}, {}}
                                                   : placement_from_split_path(stored.platform, stored.relative_path);
  if (!rebuilt || rebuilt->collision_key != stored.collision_key) return std::nullopt;
  return rebuilt;
}

std::optional<SerializedPlacement> parse_rooted_placement(PlacementPlatform platform, std::string_view text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  if (text == "/") return SerializedPlacement{platform, {}, {}};
  if (text.back() == '/') return std::nullopt;
  return placement_from_split_path(platform, text.substr(1));
}

std::optional<SerializedPlacement> child_placement(PlacementPlatform platform, const SerializedPlacement& parent,
                                                   std::string_view name) {
  if (parent.platform != platform) return std::nullopt;
  if (parent.relative_path.empty()) return placement_from_single_component(platform, name);
  return placement_join_component(platform, parent.relative_path, name);
}

std::expected<std::vector<std::string_view>, SyncRootPathRefusal> split_sync_root_path(std::string_view path) {
  const auto refuse = std::unexpected(SyncRootPathRefusal::invalid_path);
  constexpr std::string_view verbatim_prefix = "\\\\?\\";
  if (path.size() > 3 && path.starts_with(verbatim_prefix)) path.remove_prefix(verbatim_prefix.size());
  if (path.size() < 3 || path.size() > 32768) return refuse;
  const char drive = path[0];
  const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  if (!letter || path[1] != ':' || path[2] != '\\') return refuse;
  if (path.find('/') != std::string_view::npos || path.find('\0') != std::string_view::npos) return refuse;
  if (!decode_utf8(path)) return refuse;
  while (path.back() == '\\') path.remove_suffix(1);  // the drive's ':' stops this

  std::vector<std::string_view> pieces = split_keeping_empty(path, "\\");
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    const std::string_view piece = pieces[k];
    if (piece.empty() || piece == "." || piece == "..") return refuse;
    for (const char ch : piece) {
      if (static_cast<unsigned char>(ch) < 0x20) return refuse;
    }
    if (piece.find_first_of("\":<>|?*") != std::string_view::npos) return refuse;
    if (piece.back() == ' ' || piece.back() == '.') return refuse;
  }
  return pieces;
}

std::expected<DistinctTextPair, ModelRefusal> distinct_text_pair_new(std::string text) {
  if (!acceptable_pair_text(text)) return std::unexpected(ModelRefusal::invalid_value);
  return DistinctTextPair(std::move(text));
}

std::expected<DistinctTextPair, ModelRefusal> distinct_text_pair_with_second(DistinctTextPair pair, std::string text) {
  if (pair.second_.has_value()) return std::unexpected(ModelRefusal::invalid_value);
  if (!acceptable_pair_text(text)) return std::unexpected(ModelRefusal::invalid_value);
  if (text == pair.first_) return std::unexpected(ModelRefusal::invalid_value);
  pair.second_ = std::move(text);
  return pair;
}

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<SerializedPlacement>;

}  // namespace velmora::core

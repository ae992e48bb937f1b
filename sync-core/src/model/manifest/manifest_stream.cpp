#include "model/manifest/manifest_stream.h"

#include <utility>

#include "model/invariant.h"
#include "model/manifest/manifest_record_detail.h"

namespace velmora::core {
namespace {

using Kind = ManifestRecordErrorKind;

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_well_formed_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

ManifestRecordError ManifestStreamReader::fail(ManifestRecordError error) {
  failure_ = error;
  return error;
}

std::expected<std::optional<ManifestStreamRecord>, ManifestRecordError> ManifestStreamReader::accept_line(
    std::string_view line) {
  invariant(partial_.empty(), "a manifest line is given whole only between fed lines");
  return accept(line);
}

std::expected<std::optional<ManifestStreamRecord>, ManifestRecordError> ManifestStreamReader::accept(
    std::string_view line) {
  if (failure_) return std::unexpected(*failure_);
  invariant(!stopped_, "a stopped manifest stream takes no more lines");

  if (line.size() > max_manifest_line_bytes)
    return std::unexpected(fail(ManifestRecordError::from_read(ManifestReadFault::line_too_long)));
  if (!is_well_formed_utf8(line))
    return std::unexpected(fail(ManifestRecordError::from_read(ManifestReadFault::invalid_utf8)));
  if (is_blank_text(line)) return std::nullopt;

  auto parsed = manifest_detail::parse_manifest_line(line);
  if (!parsed) return std::unexpected(fail(std::move(parsed.error())));

  if (std::holds_alternative<ManifestHeaderMark>(parsed->record)) {
    if (generation_) return std::unexpected(fail(ManifestRecordError::of(Kind::duplicate_header)));
    auto header = json::from_value<ManifestHeader>(parsed->value);
    if (!header || header->generation.empty()) {
      return std::unexpected(fail(ManifestRecordError::of(Kind::invalid_header)));
    }
    generation_ = header->generation;
    return ManifestStreamRecord{std::move(*header)};
  }

  if (auto* scope = std::get_if<ManifestScope>(&parsed->record)) {
    if (!generation_) return std::unexpected(fail(ManifestRecordError::of(Kind::record_before_header)));
    if (scope_ids_.size() >= max_manifest_scopes) {
      return std::unexpected(fail(ManifestRecordError::of(Kind::too_many_scopes)));
    }
    if (scope_ids_.contains(scope->scope_id)) {
      return std::unexpected(fail(ManifestRecordError::of(Kind::duplicate_scope)));
    }
    scope_ids_.insert(scope->scope_id);
    current_scope_ = scope->scope_id;
    return ManifestStreamRecord{std::move(*scope)};
  }

  auto& item = std::get<ScopedManifestItem>(parsed->record);
  if (!generation_) return std::unexpected(fail(ManifestRecordError::of(Kind::record_before_header)));
  if (!current_scope_) return std::unexpected(fail(ManifestRecordError::of(Kind::item_before_scope)));
  if (item.scope_id != *current_scope_) {
    return std::unexpected(fail(ManifestRecordError::of(Kind::item_scope_mismatch)));
  }
  ++item_count_;
  return ManifestStreamRecord{std::move(item)};
}

std::expected<ManifestConsumerStep, ManifestRecordError> ManifestStreamReader::feed(
    std::string_view bytes, const ManifestRecordConsumer& consume) {
  if (failure_) return std::unexpected(*failure_);
  if (stopped_) return ManifestConsumerStep::stop;
  const auto too_long = [&] {
    return std::unexpected(fail(ManifestRecordError::from_read(ManifestReadFault::line_too_long)));
  };

  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      // Refused as soon as it cannot fit, so an endless line never piles up.
      if (partial_.size() + bytes.size() > max_manifest_line_bytes) return too_long();
      partial_.append(bytes);
      return ManifestConsumerStep::proceed;
    }
    const std::string_view piece = bytes.substr(0, newline + 1);
    bytes.remove_prefix(newline + 1);

    std::string whole;
    std::string_view line = piece;
    if (!partial_.empty()) {
      if (partial_.size() + piece.size() > max_manifest_line_bytes) return too_long();
      whole = std::move(partial_);
      partial_.clear();
      whole.append(piece);
      line = whole;
    }
    auto record = accept(line);
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record && consume(std::move(**record)) == ManifestConsumerStep::stop) {
      stopped_ = true;
      return ManifestConsumerStep::stop;
    }
  }
  return ManifestConsumerStep::proceed;
}

std::expected<std::optional<ManifestStreamSummary>, ManifestRecordError> ManifestStreamReader::finish(
    const ManifestRecordConsumer& consume) {
  if (failure_) return std::unexpected(*failure_);
  if (stopped_) return std::nullopt;
  if (!partial_.empty()) {
    const std::string last = std::move(partial_);
    partial_.clear();
    auto record = accept(last);
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) {
      invariant(static_cast<bool>(consume), "the last manifest line needs a consumer");
      if (consume(std::move(**record)) == ManifestConsumerStep::stop) {
        stopped_ = true;
        return std::nullopt;
      }
    }
  }
  // A stream without its header is not a manifest, whatever else it held.
  if (!generation_) return std::unexpected(fail(ManifestRecordError::of(Kind::invalid_header)));
  return ManifestStreamSummary{*generation_, scope_ids_.size(), item_count_};
}

std::expected<std::optional<ManifestStreamSummary>, ManifestRecordError> read_manifest_stream(
    std::string_view text, const ManifestRecordConsumer& consume) {
  ManifestStreamReader reader;
  auto step = reader.feed(text, consume);
  if (!step) return std::unexpected(std::move(step.error()));
  return reader.finish(consume);
}

std::expected<SubtreeManifestHeader, ManifestRecordError> check_cached_subtree_manifest_header(
    std::string_view text, const SubtreeManifestRequest& request) {
  const auto invalid = std::unexpected(ManifestRecordError::of(Kind::invalid_header));
  const std::size_t newline = text.find('\n');
  const std::string_view line = newline == std::string_view::npos ? text : text.substr(0, newline + 1);
  if (line.size() > max_cached_header_line_bytes) return invalid;

  auto parsed = manifest_detail::parse_manifest_line(line);
  if (!parsed || !std::holds_alternative<ManifestHeaderMark>(parsed->record)) return invalid;
  auto header = json::from_value<SubtreeManifestHeader>(parsed->value);
  if (!header) return invalid;

  const auto bounded = [](const std::string& s) { return !s.empty() && s.size() <= max_subtree_header_text_bytes; };
  if (header->version != 1 || header->kind != "subtree") return invalid;
  if (!bounded(header->generation) || !bounded(header->root_item_id)) return invalid;
  if (!request.root_item_id || header->root_item_id != *request.root_item_id) return invalid;
  if (!request.manifest_id || header->manifest_id != *request.manifest_id) return invalid;
  if (!request.mutation_id || header->mutation_id != *request.mutation_id) return invalid;
  return std::move(*header);
}

}  // namespace velmora::core

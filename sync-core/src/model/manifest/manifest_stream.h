#pragma once

// The order rules of a manifest stream, applied to the already decompressed
// bytes: a header record first, then each scope record followed directly by
// the items listed under it. The reader is fed whole lines or chunks of
// bytes; downloading, decompressing and caching the stream are the caller's.
// The first bad line fails the whole stream, and nothing after it is handed
// on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "model/manifest/manifest_record.h"

namespace velmora::core {

// A line may take this many bytes, its newline included.
inline constexpr std::size_t max_manifest_line_bytes = 262'144;
// A stream holds at most this many scope records.
inline constexpr std::size_t max_manifest_scopes = 256;
// The first line of a cached subtree manifest may take this many bytes, its
// newline included.
inline constexpr std::size_t max_cached_header_line_bytes = 16'384;
// The longest "generation" and "root_item_id" of a cached subtree header.
inline constexpr std::size_t max_subtree_header_text_bytes = 512;

// An accepted record, as handed on: the header as its generation.
using ManifestStreamRecord = std::variant<ManifestHeader, ManifestScope, ScopedManifestItem>;

// What a whole stream that was read to its end yields.
struct ManifestStreamSummary {
  std::string generation;
  std::uint64_t scope_count = 0;
  std::uint64_t item_count = 0;

  friend bool operator==(const ManifestStreamSummary&, const ManifestStreamSummary&) = default;
};

// A consumer stops the stream when it has what it needs, or has a failure
// of its own to report (which it keeps itself).
enum class ManifestConsumerStep : std::uint8_t { proceed, stop };
using ManifestRecordConsumer = std::function<ManifestConsumerStep(ManifestStreamRecord&&)>;

class ManifestStreamReader {
 public:
  // One whole line, with or without its newline. Gives the accepted record,
  // or nothing for a blank line. Must not be mixed with a partly fed line.
  std::expected<std::optional<ManifestStreamRecord>, ManifestRecordError> accept_line(std::string_view line);

  // Bytes of the stream in any chunking. Every line completed by them is
  // accepted and handed to `consume` in order; an unfinished line waits for
  // the next call. Answers `stop` once the consumer has stopped the stream.
  std::expected<ManifestConsumerStep, ManifestRecordError> feed(std::string_view bytes,
                                                                const ManifestRecordConsumer& consume);

  // End of input: the unterminated last line, if any, is accepted (`consume`
  // may be empty when there is none), then the stream must have had a header.
  // Nothing when the consumer has stopped the stream.
  std::expected<std::optional<ManifestStreamSummary>, ManifestRecordError> finish(
      const ManifestRecordConsumer& consume = {});

 private:
  std::expected<std::optional<ManifestStreamRecord>, ManifestRecordError> accept(std::string_view line);
  ManifestRecordError fail(ManifestRecordError error);

  std::string partial_;  // the bytes of an unfinished line
  std::optional<std::string> generation_;
  std::set<std::string, std::less<>> scope_ids_;
  std::optional<std::string> current_scope_;
  std::uint64_t item_count_ = 0;
  std::optional<ManifestRecordError> failure_;  // once set, every later call answers it
  bool stopped_ = false;
};

// A whole stream held in memory. Nothing when the consumer stopped it.
std::expected<std::optional<ManifestStreamSummary>, ManifestRecordError> read_manifest_stream(
    std::string_view text, const ManifestRecordConsumer& consume);

// ---- the header of a cached subtree manifest ----

// What the manifest cache knows of the request a cached file must answer.
struct SubtreeManifestRequest {
  std::optional<std::string> root_item_id;  // absent: not a subtree request
  std::optional<std::string> manifest_id;
  std::optional<std::string> mutation_id;
};

// Whether a cached subtree manifest answers `request`, judged from its first
// line alone (`text` is the start of the decompressed file; only the bytes up
// to and including its first newline are read). Every mismatch is
// `invalid_header`, and the cached file must not be used.
std::expected<SubtreeManifestHeader, ManifestRecordError> check_cached_subtree_manifest_header(
    std::string_view text, const SubtreeManifestRequest& request);

}  // namespace velmora::core

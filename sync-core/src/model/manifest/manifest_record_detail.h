#pragma once

// Shared by the record reader and the stream: the stream reads the header's
// own keys from the same parsed value, so a line is parsed once.

#include <expected>
#include <string_view>

#include "model/json/value.h"
#include "model/manifest/manifest_record.h"

namespace velmora::core::manifest_detail {

struct ParsedManifestLine {
  ManifestRecord record;
  json::Value value;  // the object, repeated keys reduced to their last occurrence
};

std::expected<ParsedManifestLine, ManifestRecordError> parse_manifest_line(std::string_view line);

}  // namespace velmora::core::manifest_detail

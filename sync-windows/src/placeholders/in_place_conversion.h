#pragma once

// Turns the user's own file or folder into the expected placeholder where it
// stands, keeping its content. The item must be exactly the expected one
// before (parent, file id, name, size, USN), is converted on a handle opened
// without sharing, and is opened twice more afterwards to prove it is still
// that item, now a clean placeholder with the requested identity.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "placeholders/placeholder_handle_service.h"

namespace velmora::windows {

std::expected<InspectionOutcome, ConversionFailure> convert_in_place(PlaceholderHandlePort& service, HandleToken parent,
                                                                     std::string_view name,
                                                                     const std::vector<std::uint8_t>& identity,
                                                                     std::uint8_t kind, std::uint64_t size,
                                                                     const ExpectedItem& expected,
                                                                     std::optional<WriterFacts> writer = std::nullopt);

// The converted item of a replacement request: a clean file placeholder with
// a parent link, the request's identity, size and key, and a USN of at least
// `minimum_usn`; its USN, else (6, 9).
std::expected<std::int64_t, ConversionFailure> check_converted_file(const InspectionOutcome& outcome,
                                                                    const ConversionRequest& request,
                                                                    std::uint64_t minimum_usn);

}  // namespace velmora::windows

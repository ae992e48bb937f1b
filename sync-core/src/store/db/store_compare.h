#pragma once

// Comparisons the store families share when they decide whether two records
// describe the same thing.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/change/echo_records.h"
#include "model/item_state/snapshot_binding_facts.h"
#include "model/scan/scan_entry.h"

namespace velmora::core {

// Two absent fingerprints are equal, one absent and one present are not. Two
// 32-digit hexadecimal fingerprints (MD5 written out) compare without regard
// to letter case, since writers differ in the case they use; any other pair
// must match byte for byte.
bool fingerprints_equal(std::optional<std::string_view> a, std::optional<std::string_view> b) noexcept;

// Whether a file still shows the identity facts a snapshot was bound to, under
// the same relative path. Facts without change-journal facts, or with a zero
// USN, never match: such a file cannot be shown to be unchanged.
bool identity_facts_equal(const SnapshotBindingFacts& stored, std::string_view stored_path,
                          const SnapshotBindingFacts& observed, std::string_view observed_path) noexcept;

// Every field of the two entries: the visible columns, the platform key, the
// identity facts and the failure.
bool scan_entry_facts_equal(const LocalScanEntry& a, const LocalScanEntry& b) noexcept;

enum class EchoMatch : std::uint8_t {
  matched = 0,        // the change is the expected echo
  differs = 1,        // the change answers the mutation but not as expected
  other_mutation = 2  // the change carries no client mutation id or another one
};

// Whether `observed` is the echo of the mutation `expected` describes. Which
// parts are compared depends on the mutation's kind; a revision must be above
// the expected base revision (none counts as 0), and a missing expected item
// id counts as empty.
EchoMatch classify_expected_echo(const ExpectedEcho& expected, const ObservedEcho& observed) noexcept;

}  // namespace velmora::core

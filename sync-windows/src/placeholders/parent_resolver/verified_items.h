#pragma once

// Operations on one verified item of the sync root: open it for a later
// change and hand it to the caller, read its USN, check an item the caller
// holds open, move it into a verified folder or rename it in letter case,
// and re-stamp its placeholder identity with a new generation. Each proves
// the item first, as the settle sequence does.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "placeholders/parent_resolver/item_settle.h"

namespace velmora::windows {

struct VerifiedItemRequest {
  std::vector<std::uint8_t> item_key;  // 32 bytes
  std::string name;
  std::vector<std::uint8_t> identity;  // the 64-byte blob
  std::int64_t size = 0;
  std::uint8_t kind = item_kind_file;
  bool expect_placeholder = false;
  std::int64_t usn = 0;          // the exact USN of a dirty placeholder
  std::int64_t minimum_usn = 0;  // the lower bound otherwise
  ParentReference parent = std::string();
};

std::expected<OwnedFileHandle, NativeOutcome> open_verified_item(const ParentResolver& resolver,
                                                                 const VerifiedItemRequest& request,
                                                                 std::optional<std::int64_t> caller_bound = std::nullopt);
std::expected<std::int64_t, NativeOutcome> read_item_usn(const ParentResolver& resolver, const VerifiedItemRequest& request,
                                                         std::int64_t bound);

struct OpenItemExpectation {
  bool exact_name = false;
  std::string name;
  std::vector<std::uint8_t> identity;
  std::uint8_t kind = item_kind_file;
  std::int64_t size = 0;
  std::int64_t minimum_usn = 0;
};
struct OpenItemCheck {
  bool exact = false;
  std::optional<std::int64_t> usn;  // absent when the name is not exact
};
std::expected<OpenItemCheck, NativeOutcome> verify_open_item(OwnedFileHandle& item, const OpenItemExpectation& expected);

struct MoveRequest {
  ParentReference destination;
  std::optional<std::string> current_name;  // a case-only rename names the item's present name
  std::vector<std::uint8_t> item_key;
  std::vector<std::uint8_t> identity;
  std::uint8_t kind = item_kind_file;
  std::int64_t size = 0;
  std::int64_t usn = 0;  // the exact USN of a case-only rename
  std::int64_t minimum_usn = 0;
  std::optional<ModifiedStamp> stamp;
};
std::expected<void, NativeOutcome> move_item_into_parent(const ParentResolver& resolver, OwnedFileHandle& item,
                                                         const MoveRequest& request, const std::string& new_name);

struct RestampRequest {
  VerifiedItemRequest item;   // its identity is the current blob
  bool restamp = true;        // the engine asks for a new generation
  bool link_mode = true;      // the item is held by its exact link
  bool writable = true;       // the new blob may be written
  std::uint64_t new_generation = 0;
  std::vector<std::uint8_t> parent_key;  // the parent link the item must show
};
// The item's current blob with the new generation, when it is the expected one.
std::optional<std::vector<std::uint8_t>> restamp_placeholder_identity_blob(const std::vector<std::uint8_t>& current,
                                                                           const RestampRequest& request);
std::expected<OwnedFileHandle, NativeOutcome> restamp_item_identity(const ParentResolver& resolver,
                                                                    const RestampRequest& request, std::uint8_t mode);
// Re-stamps through a write-data handle, then asks whether the item's data
// lies wholly on disk.
std::expected<bool, NativeOutcome> restamp_item_identity_and_verify(const ParentResolver& resolver,
                                                                    const RestampRequest& request, std::int64_t length);

// Re-stamps an item the caller holds open, under its resolved parent; the
// request's own routine completes the work with the chain and the item.
struct OpenItemRestampRequest {
  RestampRequest restamp;
  std::optional<ParentReference> parent;
  std::function<std::expected<void, NativeOutcome>(const ParentChain&, OwnedFileHandle&)> complete;
};
std::expected<void, NativeOutcome> apply_restamp_to_open_item(const ParentResolver& resolver, OwnedFileHandle& item,
                                                              const OpenItemRestampRequest& request);

// The entry points other subsystems use on one item under a parent: a
// failure code 3 (no reference), 4 (retry later), 5 (absent or refused), or
// a resolution failure passed through (code 0).
struct EntryPointFailure {
  std::uint8_t code = 0;
  ResolutionFailure failure;
};
struct ChildRequest {
  std::optional<ParentReference> parent;
  std::string name;
  std::optional<std::vector<std::uint8_t>> item_key;
};
std::expected<InspectionOutcome, EntryPointFailure> inspect_child_of_parent(const ParentResolver& resolver,
                                                                            const ChildRequest& request);
std::expected<ChildInspection, EntryPointFailure> inspect_exact_child_of_parent(const ParentResolver& resolver,
                                                                                const ChildRequest& request);
std::expected<InspectionOutcome, EntryPointFailure> probe_item_of_request(const ParentResolver& resolver,
                                                                          const ChildRequest& request);

struct OnceConversionRequest {
  std::atomic<bool> done{false};
  std::optional<ParentReference> parent;
  ConversionRequest conversion;
};
struct OnceConversionFailure {
  std::uint8_t code = 0;  // 0 a conversion or resolution failure below
  std::optional<ConversionFailure> conversion;
  std::optional<ResolutionFailure> resolution;
};
std::expected<std::int64_t, OnceConversionFailure> convert_under_parent_once(const ParentResolver& resolver,
                                                                              OnceConversionRequest& request);

}  // namespace velmora::windows

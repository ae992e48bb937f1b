#pragma once

// Brings up to 512 items under one folder of the sync root into existence as
// placeholders: each is created, found already present, or bound where it
// stands when the request allows it, and gets one outcome. Nothing in the
// way is ever deleted or overwritten; it is reported.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "placeholders/native_diagnostics.h"
#include "placeholders/parent_resolver/parent_resolver.h"

namespace velmora::windows {

enum class EntryTag : std::uint8_t { created = 0, present = 1, refused = 2, failed = 3 };

struct EntryOutcome {
  EntryTag tag = EntryTag::failed;
  std::uint8_t reason = 0;
  std::optional<PlatformLinkRecord> link;  // created and present only
};

struct PlaceholderBatch {
  std::vector<PlaceholderItemRequest> requests;  // 1 to 512
  ParentReference parent;
};

struct BatchFailure {
  enum class Kind : std::uint8_t {
    invalid_request,          // 3
    internal_inconsistency,   // 5
    creation_refused,         // 5
    creation_not_made,        // 4
    parent_not_resolved,      // refusal 1 or 2 with the resolver's code
    resolution_failed,        // passed through
  };
  Kind kind = Kind::internal_inconsistency;
  std::uint8_t refusal = 0;
  ResolutionFailure failure;
  std::uint8_t code() const;
};

struct BatchOutcomes {
  std::vector<EntryOutcome> outcomes;
  // (entry index, parent folder path) of created entries that asked for it.
  std::vector<std::pair<std::size_t, std::u16string>> notifications;
};

std::expected<std::vector<EntryOutcome>, BatchFailure> create_placeholder_batch(const ParentResolver& resolver,
                                                                               const PlaceholderBatch& batch);
std::expected<BatchOutcomes, BatchFailure> create_placeholder_batch_with_notifications(const ParentResolver& resolver,
                                                                                       const PlaceholderBatch& batch);

// What an existing item means for a request.
struct Classification {
  enum class Action : std::uint8_t { create, bind, present, refused, failed };
  Action action = Action::failed;
  std::uint8_t reason = 0;
  std::optional<PlatformLinkRecord> link;
};
// Nothing when the requested identity blob is malformed (invalid request).
std::optional<Classification> classify_existing_placeholder(const PlaceholderItemRequest& request,
                                                            const InspectionOutcome& outcome);

struct CreateResult {
  enum class Kind : std::uint8_t { succeeded, failed, not_attempted };
  Kind kind = Kind::not_attempted;
  std::int64_t usn = 0;
};
// One result per entry sent, or nothing when the answer breaks the
// stop-on-error contract.
std::optional<std::vector<CreateResult>> normalize_create_results(std::size_t sent, const PlaceholderCreateAnswer& answer);

// The names the batch refuses before anything is opened.
bool placeholder_name_allowed(std::string_view name);

}  // namespace velmora::windows

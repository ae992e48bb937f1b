#pragma once

// Probes of settled state other store families rely on: how a hydration
// callback's operation ended, whether an item's relocation still waits on
// its remote-apply checkpoint, and the plain USN advance of an unchanged,
// settled local object seen again by a scan.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/forms/hydration_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/content_identity_checks.h"

namespace velmora::core {

enum class SettledHydrationOutcome : std::uint8_t { none, succeeded, cancelled };

// The link as the hydration left it.
struct HydratedLinkFacts {
  PlatformKey platform_identity;
  std::uint64_t last_validated_usn = 0;
};

// Succeeded when the target's facts fit a succeeded hydration and its
// operation's latest attempt (leased, started, finished at `finished_unix_ms`
// when given, not before its start) succeeded without a failure under the
// active authority generation; otherwise cancelled when they fit a cancelled
// one whose latest attempt was cancelled as "callback_lost"; otherwise none.
// With link facts, the link must still hold that identity at that USN and no
// object linked to the item may disagree with it. A target without an
// operation is none. A generation or USN beyond the signed 64-bit range is
// invalid input; failed reads {load, sqlite}.
std::expected<SettledHydrationOutcome, StoreError> settled_hydration_outcome(
    StateStore& store, const RootKey& root_key, const HydrationRequest& target,
    std::optional<std::int64_t> finished_unix_ms, const std::optional<HydratedLinkFacts>& link);

// True while the item's present placeholder, on a present link, has a
// pending remote action at the revision of an unfinished (or mismatch-
// blocked) "relocate_same_link" checkpoint. A failed read is {write, sqlite}:
// the callers ask it while they write.
std::expected<bool, StoreError> relocation_checkpoint_pending(StateStore& store, const RootKey& root_key,
                                                              std::string_view item_id, std::string_view scope_id);

// True when the item rests exactly where its last remote apply left it: one
// present, clean local file of the item whose committed checkpoint at the
// applied revision (same link token and generation, lease taken under the
// active registration, latest attempt succeeded) matches the tree row and the
// object, with no proposal, echo, bind obligation, lane or terminal absence
// still open, no stable snapshot unless a relocation's resident echo covers
// it, no native acknowledgement outstanding and no provable file-update echo
// pending. Failed reads {load, sqlite}; the called checks' failures pass
// through.
std::expected<bool, StoreError> item_settled_after_remote_apply(StateStore& store, const RootKey& root_key,
                                                                std::string_view item_id);

// A scan observation the caller classified as a plain USN advance.
struct ScanUsnObservation {
  bool plain_usn_advance = false;
  ObservedObjectKind kind = ObservedObjectKind::file;
  PlatformKey platform_key;
  std::int64_t creation_evidence = 0;
  std::int64_t identity_generation = 0;  // 0 when unknown
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t usn = 0;
  std::string placement;  // EchoPlacement text
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
};

// True when the observation is the single settled, linked object of that key
// and creation evidence, unchanged but for a USN that did not go back; a
// newer USN is recorded on the object and its link. False: not such an
// object, the caller takes its general path. Negative creation evidence is
// {load, invalid_stored_data}, a negative new USN {write,
// invalid_stored_data}; a guarded update that misses is invalid input and the
// caller abandons its transaction. Failed reads {load, sqlite}, failed
// updates {write, sqlite}.
std::expected<bool, StoreError> absorb_usn_only_observation(StateStore& store, const RootKey& root_key,
                                                            const ScanUsnObservation& observation);

}  // namespace velmora::core

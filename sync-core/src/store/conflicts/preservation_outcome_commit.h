#pragma once

// The result of one preservation work step, as the application hands it
// back after running the step outside the store, and the commit that moves
// the stored work on from it (the checkpoint, the recovery registration, the
// conflict family and the work item, in one transaction).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/stored_words.h"
#include "model/preservation_identity/preservation_copy.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The kind of request that was executed; its number is the leading field of
// an outcome.
enum class PreservationRequestForm : std::uint8_t { registration = 0, finalization = 1, preservation = 2, cleanup = 3 };

// What names the executed request: a preservation request also carries the
// phase it was dispatched for.
struct PreservationRequestRef {
  PreservationRequestForm form = PreservationRequestForm::preservation;
  std::optional<PreservationPhase> dispatched_phase;
  Digest32 work_id{};
  std::int64_t work_revision = 0;
  Digest32 instance_token{};  // the reconciler run that issued the request
};

// What a copy step learned about its destination.
struct PreservationDestinationFacts {
  Digest32 operation_creation_token{};
  std::string temporary_component;
  Digest32 destination_parent_identity{};
  Digest32 destination_identity{};
  std::optional<std::string> destination_fingerprint;
  std::optional<Digest32> new_local_object_identity;
};

struct RegistrationActivated {
  std::int64_t registration_generation = 0;
  Digest32 marker_token{};
  std::uint8_t marker_version = 0;
  std::uint16_t candidate_ordinal = 0;
  std::string recovery_area_path;
  PlatformKey directory_identity;
};
struct CandidateRejected {};
struct PhaseReached {
  PreservationPhase phase = PreservationPhase::preserving_local;
  std::string operation_id;
  std::string family_id;
  std::int64_t attempt_number = 0;
  std::int64_t family_generation = 0;
  std::int64_t operation_revision = 0;
  std::int64_t lease_generation = 0;
  std::vector<std::uint8_t> frozen_source_identity;
  std::string frozen_fingerprint;
  std::optional<PreservationDestinationFacts> destination;
};
struct PhaseConfirmed {};
struct CleanupSettled {
  std::uint8_t result_code = 0;  // 2: the half-made copy was kept, its state uncertain
};
// The step was not run; for a registration or finalization request the
// reason is the platform's status of the native step: 0 it succeeded, 1 one
// class of platform failure, 2 any other failure.
struct NotPerformed {
  std::uint8_t reason = 0;
};
struct PreservationStepFailed {
  PreservationFailureCategory category = PreservationFailureCategory::cancelled;
};
struct FinalizePreservation {};

using PreservationOutcomeForm = std::variant<RegistrationActivated, CandidateRejected, PhaseReached, PhaseConfirmed,
                                             CleanupSettled, NotPerformed, PreservationStepFailed,
                                             FinalizePreservation>;

struct PreservationWorkOutcome {
  PreservationRequestRef request;
  PreservationOutcomeForm form;
};

enum class PreservationOutcomeEvent : std::uint8_t {
  registration_activated,
  phase_reached,
  cleanup_settled,
  failure,
  finalized,
};

struct RegisteredRecoveryArea {
  std::string recovery_area_path;
  PlatformKey directory_identity;
};

struct PreservationOutcomeReport {
  std::optional<PreservationOutcomeEvent> event;  // none in the empty reports
  std::uint8_t disposition = 0;
  std::optional<std::string> task_descriptor;
  bool generation_moved = false;
  std::optional<std::variant<RegisteredRecoveryArea, PreservationDestinationFacts>> result;
};

// Codes as the reconciler reports them.
enum class PreservationOutcomeErrorKind : std::uint8_t {
  stale = 1,              // the stored work no longer matches the outcome
  instance_mismatch = 2,  // issued by another reconciler run
  invalid = 3,            // the outcome cannot be right for its work item
  store = 4,              // a statement failed (`store_error` set when the database reported it)
};
std::string_view word(PreservationOutcomeErrorKind kind) noexcept;

struct PreservationOutcomeError {
  PreservationOutcomeErrorKind kind = PreservationOutcomeErrorKind::store;
  std::optional<StoreError> store_error;
};

// An outcome issued under another instance token is refused before anything
// is read. STAND-IN (fails closed): applying an outcome to the stored work
// is not built yet; every other outcome is refused as stale and nothing is
// written, so the work item stays started and is offered again.
std::expected<PreservationOutcomeReport, PreservationOutcomeError> commit_preservation_work_outcome(
    StateStore& store, const Digest32& instance_token, const PreservationWorkOutcome& outcome);

}  // namespace velmora::core

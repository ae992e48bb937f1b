#include "preservation/preservation_writer.h"

#include "preservation/preservation_step.h"

namespace velmora::windows {

namespace {

using namespace preservation_code;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

PreservationWriterOutcome dispatch(const PreservationRoot& root, PreservationRequest& request,
                                   const PreservationStepWatch& watch) {
  using Result = decltype(PreservationWriterOutcome::result);
  Result result = std::visit(
      Overloaded{
          [&](RegisterRecoveryArea& r) -> Result {
            auto ready = establish_recovered_files_folder(root, r.registration);
            if (ready) return RecoveryAreaReady{std::move(*ready)};
            if (ready.error() == destination_collision) return RecoveryAreaCandidateOccupied{};
            return Failed{ready.error()};
          },
          [&](AdvancePreservation& r) -> Result {
            auto next = advance_preservation_watched(root, r.step, watch);
            if (next) return StepCompleted{std::move(*next)};
            return Failed{next.error()};
          },
          [&](CleanUpDestination& r) -> Result {
            auto cleaned = clean_up_step_destination(root, r.step);
            if (cleaned) return DestinationCleanedUp{*cleaned};
            return Failed{cleaned.error()};
          },
          [&](FinalizePreservation& r) -> Result {
            auto finalized = finalize_preserved_copy(root, r.step);
            if (finalized) return Finalized{std::move(*finalized)};
            return Failed{finalized.error()};
          },
          [&](RevealPreserved& r) -> Result {
            const std::uint8_t code = std::visit(
                Overloaded{[&](const RevealRecordedFolder& t) { return reveal_preserved_item(root, t.folder, t.binding); },
                           [&](const RevealRecoveredFilesFolder& t) {
                             return reveal_recovered_files_folder(root, t.binding, t.folder_path, t.expected_key);
                           }},
                r.target);
            if (code == success) return RevealResult::revealed;
            return code == platform_unavailable ? RevealResult::platform_unavailable : RevealResult::failed;
          },
      },
      request.work);
  return PreservationWriterOutcome{request.correlation, std::move(result)};
}

}  // namespace

PreservationWriterOutcome execute_preservation_request(const PreservationRoot& root, PreservationRequest request) {
  return dispatch(root, request, PreservationStepWatch{});
}

PreservationWriterOutcome execute_preservation_request_gated(const PreservationRoot& root, PreservationRequest request,
                                                             const CancellationToken& token,
                                                             const std::function<bool()>& gate_open,
                                                             const std::shared_ptr<SnapshotHook>& hook) {
  // Only an advance of the snapshot form honours the token and the gate;
  // a cancelled one ends before any file is opened.
  if (const auto* advance = std::get_if<AdvancePreservation>(&request.work); advance && !advance->step.digest_form()) {
    const auto go_on = [&] { return !token.is_set() && gate_open && gate_open(); };
    if (!go_on()) return PreservationWriterOutcome{request.correlation, Failed{cancelled}};
    return dispatch(root, request, PreservationStepWatch{go_on, hook});
  }
  return dispatch(root, request, PreservationStepWatch{});
}

std::expected<ContentDigests, std::uint8_t> content_digests_gated(win::HANDLE file, const CancellationToken& token,
                                                                  const std::function<bool()>& gate_open) {
  return content_digests(file, [&] { return !token.is_set() && gate_open && gate_open(); });
}

}  // namespace velmora::windows

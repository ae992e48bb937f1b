#include "store/operation_tasks/directory_delete_cancellation_dispatch.h"

namespace velmora::core {

std::expected<CancellationDispatchOutcome, CancellationPageFailure> dispatch_directory_delete_cancellation(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id,
    const std::optional<CancellationResumePosition>& prior_claim) {
  auto page = cancel_directory_delete_page(store, root_key, operation_id, prior_claim);
  if (!page) return std::unexpected(page.error());
  if (std::holds_alternative<CancellationNotApplicable>(*page)) return CancellationNotApplicable{};
  const auto& written = std::get<CancellationPageWritten>(*page);
  return CancellationDispatchResult{static_cast<std::uint64_t>(written.cancelled), written.resume};
}

}  // namespace velmora::core

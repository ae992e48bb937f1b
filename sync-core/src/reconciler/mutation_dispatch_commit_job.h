#pragma once

// The commit of a dispatched upload that must wait for its mutation to be
// reconciled, built on the reconciler's thread and run once by its store
// executor. The job only reads the reconciler: a dispatch that left the
// in-flight map, a record of another dispatch or a reconciler without a root
// is refused before the journal is touched.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "model/operation/journal_values.h"
#include "store/operation_store/journal_upload_failure.h"
#include "store/db/store_error.h"

namespace velmora::core {

class Reconciler;

enum class ReconcilerFailureKind : std::uint8_t {
  not_in_flight = 0,        // the in-flight token is no longer in the map
  stale_dispatch = 1,       // the record names another root, attempt or lease
  root_not_configured = 2,  // the reconciler has no current root
  store = 3,                // a store routine failed; see `store_error`
};

struct ReconcilerFailure {
  ReconcilerFailureKind kind = ReconcilerFailureKind::store;
  std::optional<StoreError> store_error;
};

// What the store executor hands the job: the dispatch as the runtime reports
// it; the attempt number and lease of its context identify the dispatch.
struct MutationDispatchRecord {
  std::string root_key;
  UploadAttemptContext context;
};

class MutationDispatchCommitJob {
 public:
  // `now_unix_ms` goes to the journal unchanged.
  static std::unique_ptr<MutationDispatchCommitJob> make(Reconciler& reconciler, std::string root_key,
                                                         const InFlightToken& in_flight_key,
                                                         std::uint64_t attempt_number,
                                                         std::uint64_t lease_generation, std::int64_t now_unix_ms);

  MutationDispatchCommitJob(const MutationDispatchCommitJob&) = delete;
  MutationDispatchCommitJob& operator=(const MutationDispatchCommitJob&) = delete;

  // Runs once: the job gives up its captured root key whatever the answer.
  std::expected<ParkedUpload, ReconcilerFailure> run(const MutationDispatchRecord& record) &&;

 private:
  MutationDispatchCommitJob(Reconciler& reconciler, std::string root_key, const InFlightToken& in_flight_key,
                            std::uint64_t attempt_number, std::uint64_t lease_generation,
                            std::int64_t now_unix_ms);

  std::expected<ParkedUpload, ReconcilerFailure> commit(const MutationDispatchRecord& record) const;

  Reconciler* reconciler_;
  std::string root_key_;
  InFlightToken in_flight_key_;
  std::uint64_t attempt_number_;
  std::uint64_t lease_generation_;
  std::int64_t now_unix_ms_;
};

}  // namespace velmora::core

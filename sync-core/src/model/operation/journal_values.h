#pragma once

// The values the reconciler and the operation journal hand each other for a
// running upload or namespace mutation: the attempt as the reconciler keeps
// it in flight, and the reports of what the remote service answered. Both
// sides include this one header so neither restates the other's fields.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/payload_bodies.h"

namespace velmora::core {

// The random value under which the reconciler keeps one dispatched attempt
// in its in-flight map; it enters the upload attempt binding, so an outcome
// of an earlier dispatch of the same attempt does not bind.
struct InFlightToken : Bytes32Identity<InFlightToken> {
  using Bytes32Identity::Bytes32Identity;
};

// One upload attempt as the executor and the reconciler hold it.
struct UploadAttemptContext {
  UploadContentPayloadV1 upload;
  std::string operation_id;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  InFlightToken in_flight_token;

  friend bool operator==(const UploadAttemptContext&, const UploadAttemptContext&) = default;
};

// The caller's own record of the upload attempt a report belongs to.
struct UploadAttemptBinding {
  std::string operation_id;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  InFlightToken in_flight_token;

  friend bool operator==(const UploadAttemptBinding&, const UploadAttemptBinding&) = default;
};

// An acknowledged folder creation, rename, move or delete, as the reconciler
// hands it to the journal under the attempt's lease.
struct NamespaceMutationRequest {
  std::string operation_id;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  Digest32 client_mutation_id{};
  std::uint64_t sequence = 0;  // of the source echo expectation
  Digest32 request_fingerprint{};

  friend bool operator==(const NamespaceMutationRequest&, const NamespaceMutationRequest&) = default;
};

// A finished upload as the reconciler hands it to the journal: the upload
// description the runtime sent, under which attempt and lease, the content
// version the service gave it and the de-duplication request digest that
// went with the request.
struct UploadMutationOutcome {
  UploadContentPayloadV1 upload;
  std::string operation_id;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  std::uint64_t content_version = 0;
  Digest32 dedup_request_digest{};

  friend bool operator==(const UploadMutationOutcome&, const UploadMutationOutcome&) = default;
};

// A multipart MD5 with the number of parts it was taken over.
struct PartCountedMd5 {
  Digest16 md5{};
  std::uint32_t part_count = 0;

  friend bool operator==(const PartCountedMd5&, const PartCountedMd5&) = default;
};

using UploadResponseChecksum = std::variant<Digest16, PartCountedMd5, Digest32>;

// What the upload API answered for a completed upload.
struct UploadResponseFacts {
  std::optional<UploadResponseChecksum> checksum;
  std::uint64_t content_version = 0;
  std::uint64_t size = 0;
  bool awaits_server_scan = false;

  friend bool operator==(const UploadResponseFacts&, const UploadResponseFacts&) = default;
};

}  // namespace velmora::core

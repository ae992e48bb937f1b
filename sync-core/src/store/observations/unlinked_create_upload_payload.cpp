#include "store/observations/unlinked_create_upload_payload.h"

#include <utility>

#include "model/operation/payload_checks.h"

namespace velmora::core {

std::optional<UploadContentPayloadV1> build_unlinked_create_upload_payload(
    const UnlinkedCreateUploadRequest& request, std::string_view expected_parent_item_id,
    std::vector<std::string> request_components, const Digest32& client_mutation_id, std::uint64_t modified_100ns,
    std::uint64_t creation_evidence, std::optional<std::uint64_t> observed_usn) {
  UploadContentPayloadV1 p;
  p.snapshot_provenance = request.provenance;
  p.expected_parent_item_id = std::string(expected_parent_item_id);
  p.expected_revision = 0;
  p.client_mutation_id = client_mutation_id;
  p.snapshot_size = request.snapshot_size;
  p.snapshot_md5 = request.snapshot_md5;
  p.creation_evidence = creation_evidence;
  p.modified_100ns = modified_100ns;
  p.observed_usn = observed_usn;
  p.unlinked_file_create = true;
  p.unlinked_create_request_components = std::move(request_components);
  if (!validate_upload_content_payload(p)) return std::nullopt;
  return p;
}

}  // namespace velmora::core

#include "stable_snapshot/sealed_upload.h"

#include "broken_invariant.h"

namespace velmora::windows {

bool contract_has_exact_geometry(const core::OrderedMultipartMd5V1& contract, std::uint64_t size) {
  const std::uint64_t parts = size / multipart_part_bytes + (size % multipart_part_bytes != 0 ? 1 : 0);
  return size > single_request_upload_limit && contract.part_bytes == multipart_part_bytes &&
         contract.part_count == parts && contract.size == size;
}

SealedUpload into_sealed_upload(MaterialisedUpload record) {
  ensure(!record.writer_permit || !record.confirmation,
         "internal error: entered unreachable code: one writer permit has one sealed purpose");
  if (record.checksum_contract)
    ensure(contract_has_exact_geometry(*record.checksum_contract, record.source.size),
           "protected seal has exact geometry");
  SealedUpload sealed{std::move(record.source), record.checksum_contract, std::monostate{}};
  if (record.writer_permit)
    sealed.purpose = std::move(*record.writer_permit);
  else if (record.confirmation)
    sealed.purpose = std::move(*record.confirmation);
  return sealed;
}

}  // namespace velmora::windows

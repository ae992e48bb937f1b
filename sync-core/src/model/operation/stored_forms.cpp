#include "model/operation/stored_forms.h"

namespace velmora::core {

json::Result<UploadChecksumContractKind> read_upload_checksum_contract_kind(const json::Value& contract) {
  const auto& names = json::shape_of<UploadChecksumContractKind>.names;
  auto index = json::read_internal_tag(contract, upload_checksum_contract_tag, "UploadChecksumContract", names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<UploadChecksumContractKind>(*index);
}

}  // namespace velmora::core

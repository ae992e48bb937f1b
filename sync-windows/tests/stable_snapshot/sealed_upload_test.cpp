#include "stable_snapshot/sealed_upload.h"

#include <gtest/gtest.h>

#include "broken_invariant.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

core::OrderedMultipartMd5V1 contract_of(std::uint64_t size, std::uint64_t part_bytes, std::uint32_t parts) {
  core::OrderedMultipartMd5V1 contract;
  contract.size = size;
  contract.part_bytes = part_bytes;
  contract.part_count = parts;
  return contract;
}

TEST(SealedUploadDescriptor, a_multipart_contract_must_cut_the_size_exactly_as_the_sender_does) {
  constexpr std::uint64_t limit = 524'288'000;
  constexpr std::uint64_t part = 262'144'000;
  struct Case {
    std::uint64_t size;
    core::OrderedMultipartMd5V1 contract;
    bool exact;
  };
  const Case cases[] = {
      {limit + 1, contract_of(limit + 1, part, 3), true},   // one byte into a third part
      {3 * part, contract_of(3 * part, part, 3), true},      // parts end on the size
      {3 * part + 1, contract_of(3 * part + 1, part, 4), true},
      {limit, contract_of(limit, part, 2), false},           // one request carries it
      {limit + 1, contract_of(limit + 1, part, 2), false},   // a part short
      {limit + 1, contract_of(limit + 1, part, 4), false},
      {limit + 1, contract_of(limit + 1, 8'388'608, 63), false},
      {limit + 1, contract_of(limit + 2, part, 3), false},   // the contract's size is another
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(contract_has_exact_geometry(c.contract, c.size), c.exact);
    MaterialisedUpload record;
    record.source.size = c.size;
    record.checksum_contract = c.contract;
    if (c.exact) {
      EXPECT_EQ(into_sealed_upload(record).checksum_contract, c.contract);
    } else {
      try {
        into_sealed_upload(record);
        ADD_FAILURE() << "an inexact contract was sealed";
      } catch (const BrokenInvariant& broken) {
        EXPECT_STREQ(broken.what(), "protected seal has exact geometry");
      }
    }
  }
}

TEST(SealedUploadDescriptor, a_writer_permit_is_the_uploads_only_purpose) {
  MaterialisedUpload record;
  record.source.size = 10;
  record.source.upload_id = "upload-1";
  EXPECT_TRUE(std::holds_alternative<std::monostate>(into_sealed_upload(record).purpose));

  record.writer_permit = WriterPermit{};
  record.writer_permit->end = 10;
  const SealedUpload sending = into_sealed_upload(record);
  ASSERT_TRUE(std::holds_alternative<WriterPermit>(sending.purpose));
  EXPECT_EQ(std::get<WriterPermit>(sending.purpose).end, 10u);
  EXPECT_EQ(sending.source.upload_id, "upload-1");

  record.confirmation = ConfirmationPermit{};
  try {
    into_sealed_upload(record);
    ADD_FAILURE() << "a permit with two purposes was sealed";
  } catch (const BrokenInvariant& broken) {
    EXPECT_STREQ(broken.what(), "internal error: entered unreachable code: one writer permit has one sealed purpose");
  }
  record.writer_permit.reset();
  EXPECT_TRUE(std::holds_alternative<ConfirmationPermit>(into_sealed_upload(record).purpose));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

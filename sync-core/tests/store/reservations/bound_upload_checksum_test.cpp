#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/reservations/bind_classification.h"
#include "support/fresh_store.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

class BoundUploadChecksum : public test::FreshStoreTest {};

// The promised checksum a replacement bind compares the remote content hash
// with, for each shape the upload's task can have. A multipart upload
// promises its storage checksum: the contract is an object whose "contract"
// member names the rule, so the rule word is read from that member.
TEST_F(BoundUploadChecksum, each_task_shape_promises_its_own_checksum) {
  const std::string statement = "SELECT " + std::string(std::string_view(bound_upload_checksum_sql)) +
                                " FROM (SELECT ?1 AS operation_id, ?2 AS payload) AS upload,"
                                " (SELECT X'00FF10' AS checksum) AS snapshot";
  struct Case {
    const char* name;
    std::optional<std::string> operation_id;
    std::string payload;
    std::optional<std::string> promised;
  };
  const Case cases[] = {
      {"no upload task", std::nullopt, R"({"payload":{"UploadContent":{}}})", std::nullopt},
      {"no contract", "op-1", R"({"payload":{"UploadContent":{"storage_checksum":"abc"}}})", "00ff10"},
      {"null contract", "op-1", R"({"payload":{"UploadContent":{"checksum_contract":null}}})", "00ff10"},
      {"ordered multipart", "op-1",
       R"({"payload":{"UploadContent":{"checksum_contract":{"contract":"ordered_multipart_md5_v1"},)"
       R"("storage_checksum":"9f86d081-3"}}})",
       "9f86d081-3"},
      {"multipart without storage checksum", "op-1",
       R"({"payload":{"UploadContent":{"checksum_contract":{"contract":"ordered_multipart_md5_v1"}}}})", std::nullopt},
      {"unknown contract", "op-1",
       R"({"payload":{"UploadContent":{"checksum_contract":{"contract":"other"},"storage_checksum":"x"}}})",
       std::nullopt},
      {"contract word without its object", "op-1",
       R"({"payload":{"UploadContent":{"checksum_contract":"ordered_multipart_md5_v1","storage_checksum":"x"}}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = conn().query_single_row(statement, {c.operation_id, c.payload}, [](const sql::Row& row) { return row.opt_text(0); });
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(*got, c.promised);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

#include "model/operation/child_definition.h"

#include <gtest/gtest.h>

#include <string>

#include "model/json/codec.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(ChildDefinition, is_written_compact_with_its_keys_in_stored_order) {
  ChildDefinitionV1 d;
  d.task_id = "child-1";
  d.causes = {"ev-1"};
  d.affected = {"item-1", "copy-1"};
  d.preconditions = {"p"};
  d.intent = OperationIntent::upload_content;
  d.idempotency_key = "key-1";
  EXPECT_EQ(encode_child_definition(d),
            "{\"version\":1,\"task_id\":\"child-1\",\"causes\":[\"ev-1\"],\"affected\":[\"item-1\",\"copy-1\"],"
            "\"revision\":null,\"preconditions\":[\"p\"],\"intent\":\"upload_content\",\"payload\":\"None\","
            "\"guards\":[],\"idempotency_key\":\"key-1\"}");
  d.revision = 7;
  const std::string text = encode_child_definition(d);
  EXPECT_NE(text.find("\"revision\":7,"), std::string::npos);
  auto back = json::read<ChildDefinitionV1>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

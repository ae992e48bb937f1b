#include "store/operation_store/stored_payload_envelopes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/json/codec.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

const std::string handoff = "{\"MutationEchoHandoffV1\":{\"version\":1,\"source_operation_id\":\"plan-op\"}}";
const std::string full = "{\"payload\":" + handoff + ",\"guards\":[],\"execution_binding\":\"durable\"}";

// The reader's message, or nothing when the text reads.
template <class E>
std::optional<std::string> refusal(std::string_view text) {
  auto r = json::read<E>(text);
  if (r) return std::nullopt;
  return r.error().message;
}

enum class Envelope : std::uint8_t { operation, stored, conflict, plain, source, task };

std::optional<std::string> read_as(Envelope e, std::string_view text) {
  switch (e) {
    case Envelope::operation: return refusal<StoredOperationPayloadEnvelope>(text);
    case Envelope::stored: return refusal<StoredPayloadEnvelope>(text);
    case Envelope::conflict: return refusal<StoredConflictPayloadEnvelope>(text);
    case Envelope::plain: return refusal<PayloadEnvelope>(text);
    case Envelope::source: return refusal<SourceEnvelope>(text);
    case Envelope::task: return refusal<TaskEnvelope>(text);
  }
  return "unreachable";
}

TEST(StoredPayloadEnvelopes, accept_and_refuse_table) {
  struct Case {
    const char* name;
    Envelope envelope;
    std::string text;
    const char* refused_with;  // nullptr: reads
  };
  const std::vector<Case> cases = {
      {"full document, one member", Envelope::operation, full, nullptr},
      {"full document, source", Envelope::source, full, nullptr},
      {"full document, three-member Envelope", Envelope::task, full, nullptr},
      {"fourth member skipped", Envelope::stored, full.substr(0, full.size() - 1) + ",\"extra\":{\"a\":[1]}}",
       nullptr},
      {"fourth member refused", Envelope::source, full.substr(0, full.size() - 1) + ",\"extra\":1}",
       "unknown field `extra`, expected one of `payload`, `guards`, `execution_binding`"},
      {"fourth member refused, Envelope", Envelope::task, full.substr(0, full.size() - 1) + ",\"extra\":1}",
       "unknown field `extra`"},
      {"no execution binding", Envelope::source, "{\"payload\":" + handoff + ",\"guards\":[]}",
       "missing field `execution_binding`"},
      {"no guards reported before no binding", Envelope::source, "{\"payload\":" + handoff + "}",
       "missing field `guards`"},
      {"no payload", Envelope::conflict, "{\"guards\":[]}", "missing field `payload`"},
      {"payload twice", Envelope::source, "{\"payload\":" + handoff + ",\"payload\":" + handoff + "}",
       "duplicate field `payload`"},
      {"array of the payload", Envelope::plain, "[" + handoff + "]", nullptr},
      {"array of three", Envelope::source, "[" + handoff + ",[],\"process_local_callback\"]", nullptr},
      {"empty array", Envelope::stored, "[]", "invalid length 0, expected struct StoredPayloadEnvelope with 1 element"},
      {"short array", Envelope::source, "[" + handoff + ",[]]",
       "invalid length 2, expected struct SourceEnvelope with 3 elements"},
      {"short array, Envelope", Envelope::task, "[" + handoff + "]",
       "invalid length 1, expected struct Envelope with 3 elements"},
      // An element beyond the members is refused, not skipped.
      {"over-long array", Envelope::operation, "[" + handoff + ",1]", "trailing characters"},
      {"wrong type", Envelope::conflict, "\"abc\"", "expected struct StoredConflictPayloadEnvelope"},
      {"wrong type, one-member Envelope", Envelope::plain, "5", "expected struct Envelope"},
      {"wrong type, source", Envelope::source, "null", "expected struct SourceEnvelope"},
      {"second value after the document", Envelope::operation, full + " {}", "trailing characters"},
      {"white space after the document", Envelope::operation, " \t" + full + "\r\n ", nullptr},
      {"empty text", Envelope::operation, "", "EOF while parsing a value"},
      // Every payload variant carries a body: a bare name never reads.
      {"bare variant name", Envelope::operation, "{\"payload\":\"MutationEchoHandoffV1\"}",
       "invalid type: unit variant, expected newtype variant"},
      {"unknown variant", Envelope::stored, "{\"payload\":{\"Nope\":1}}", "unknown variant `Nope`"},
      {"unknown binding", Envelope::source, "{\"payload\":" + handoff + ",\"guards\":[],\"execution_binding\":\"x\"}",
       "unknown variant `x`"},
      {"malformed guard", Envelope::source,
       "{\"payload\":" + handoff + ",\"guards\":[\"ExpectedRevision\"],\"execution_binding\":\"durable\"}",
       "invalid type"},
      {"metadata, three-member Envelope", Envelope::task,
       "{\"payload\":{\"Metadata\":\"None\"},\"guards\":[],\"execution_binding\":\"durable\"}", nullptr},
      {"metadata without guards, Envelope", Envelope::task,
       "{\"payload\":{\"Metadata\":\"None\"},\"execution_binding\":\"durable\"}", "missing field `guards`"},
      {"metadata with a version, Envelope", Envelope::task,
       "{\"payload\":{\"Metadata\":\"None\"},\"guards\":[],\"execution_binding\":\"durable\",\"version\":1}",
       "unknown field `version`"},
      {"binding in another case, Envelope", Envelope::task,
       "{\"payload\":" + handoff + ",\"guards\":[],\"execution_binding\":\"Durable\"}", "unknown variant `Durable`"},
      {"two guards, Envelope", Envelope::task,
       "{\"payload\":" + handoff + ",\"guards\":[\"ItemActive\",{\"ExpectedRevision\":42}],"
       "\"execution_binding\":\"durable\"}",
       nullptr},
      {"array of three, Envelope", Envelope::task, "[{\"Metadata\":\"None\"},[],\"durable\"]", nullptr},
      {"array of two, Envelope", Envelope::task, "[{\"Metadata\":\"None\"},[]]", "invalid length 2"},
      {"deep nesting in a skipped member", Envelope::operation,
       "{\"payload\":" + handoff + ",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = read_as(c.envelope, c.text);
    if (c.refused_with == nullptr) {
      EXPECT_FALSE(message) << *message;
    } else {
      ASSERT_TRUE(message);
      EXPECT_NE(message->find(c.refused_with), std::string::npos) << *message;
    }
  }
}

TEST(StoredPayloadEnvelopes, the_named_readers_report_their_record_name) {
  struct Case {
    PayloadEnvelopeName name;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {PayloadEnvelopeName::stored_operation_payload_envelope,
       "invalid length 0, expected struct StoredOperationPayloadEnvelope with 1 element"},
      {PayloadEnvelopeName::stored_payload_envelope,
       "invalid length 0, expected struct StoredPayloadEnvelope with 1 element"},
      {PayloadEnvelopeName::envelope, "invalid length 0, expected struct Envelope with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto read = read_payload_envelope_json(full, c.name);
    ASSERT_TRUE(read.has_value()) << read.error().describe();
    EXPECT_TRUE(std::holds_alternative<MutationEchoHandoffV1>(*read));
    auto refused = read_payload_envelope_json("[]", c.name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find(c.expected), std::string::npos) << refused.error().message;
  }
}

TEST(StoredPayloadEnvelopes, the_whole_document_defaults_its_binding_and_counts_three_elements) {
  auto without_binding = read_stored_payload_json("{\"payload\":" + handoff + ",\"guards\":[],\"extra\":1}");
  ASSERT_TRUE(without_binding.has_value()) << without_binding.error().describe();
  EXPECT_EQ(without_binding->execution_binding, OperationDurability::durable);
  auto pair = read_stored_payload_json("[" + handoff + ",[]]");
  ASSERT_TRUE(pair.has_value()) << pair.error().describe();
  auto single = read_stored_payload_json("[" + handoff + "]");
  ASSERT_FALSE(single.has_value());
  EXPECT_NE(single.error().message.find("invalid length 1, expected struct StoredPayload with 3 elements"),
            std::string::npos)
      << single.error().message;
  auto twice = read_stored_payload_json("{\"payload\":" + handoff + ",\"guards\":[],\"guards\":[]}");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message.find("duplicate field `guards`"), std::string::npos);
}

TEST(StoredPayloadEnvelopes, source_envelope_keeps_guards_and_binding) {
  auto e = json::read<SourceEnvelope>("{\"execution_binding\":\"process_local_callback\",\"guards\":[\"ItemActive\"],"
                                      "\"payload\":" + handoff + "}");
  ASSERT_TRUE(e) << e.error().describe();
  EXPECT_EQ(e->execution_binding, OperationDurability::process_local_callback);
  ASSERT_EQ(e->guards.size(), 1u);
  ASSERT_EQ(e->payload.kind(), OperationPayloadVariant::mutation_echo_handoff_v1);
  EXPECT_EQ(std::get<MutationEchoHandoffV1>(e->payload).source_operation_id, "plan-op");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

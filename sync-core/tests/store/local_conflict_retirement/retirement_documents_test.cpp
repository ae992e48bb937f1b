#include "store/local_conflict_retirement/retirement_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/operation_store/retirement_json_texts.h"
#include "support/fresh_store.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// Short byte sequences keep the known texts readable; the documents carry no
// length rule of their own.
RetirementFacts sample_facts() {
  RetirementFacts f;
  f.authority = 3;
  f.root_directory = {1, 2};
  f.root_tag = {3};
  f.provider_version = 4;
  f.object = {5};
  f.key = {6};
  f.identity_generation = 7;
  f.sequence = 8;
  f.creation = 0;
  f.journal = {9};
  f.usn = 18446744073709551615ULL;
  f.placement = R"({"component":"a.txt"})";
  f.canonical = std::string("x\x01y\n/\xc3\xa9", 7);
  f.item = "item-1";
  f.scope = "scope-1";
  f.copy_key = {10};
  f.copy_creation = 11;
  f.copy_parent = {};
  f.copy_parent_creation = 12;
  f.size = 13;
  f.sha256 = {14};
  f.md5 = {15};
  f.preserve = "op-preserve";
  f.business = "op-apply";
  f.marker = {16};
  f.registration_generation = 17;
  f.ordinal = 1024;
  f.marker_version = 2;
  f.copy_component = "a (copy).txt";
  return f;
}

// Written out by hand: the stored form every comparison and digest relies on.
const std::string sample_facts_text =
    R"({"authority":3,"root_directory":[1,2],"root_tag":[3],"provider_version":4,"object":[5],"key":[6],)"
    R"("identity_generation":7,"sequence":8,"creation":0,"journal":[9],"usn":18446744073709551615,)"
    R"("placement":"{\"component\":\"a.txt\"}","canonical":"x\u0001y\n/)"
    "\xc3\xa9"
    R"(","item":"item-1","scope":"scope-1","link_token":null,"copy_key":[10],"copy_creation":11,)"
    R"("copy_parent":[],"copy_parent_creation":12,"size":13,"sha256":[14],"md5":[15],"preserve":"op-preserve",)"
    R"("business":"op-apply","marker":[16],"registration_generation":17,"ordinal":1024,"marker_version":2,)"
    R"("copy_component":"a (copy).txt"})";

GuardCertificate sample_certificate() {
  GuardCertificate c;
  c.facts = sample_facts();
  c.turn = 1;
  c.incarnation.fill(1);
  c.provider = 2;
  c.session = 3;
  c.membership = 4;
  c.modified = 5;
  c.parent.fill(255);
  c.parent_creation = 0;
  c.parent_is_root = true;
  return c;
}

std::string array_of(std::size_t n, const std::string& value) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + value;
  return out + "]";
}

std::string sample_certificate_text(const std::string& native_identity = "null") {
  return R"({"version":1,"facts":)" + sample_facts_text + R"(,"turn":1,"incarnation":)" + array_of(32, "1") +
         R"(,"provider":2,"session":3,"membership":4,"modified":5,"parent":)" + array_of(32, "255") +
         R"(,"parent_creation":0,"parent_is_root":true,"native_identity":)" + native_identity + "}";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RetirementDocuments, facts_are_written_in_the_stored_form_and_read_back) {
  const RetirementFacts facts = sample_facts();
  EXPECT_EQ(encode_retirement_facts_json(facts), sample_facts_text);
  const auto back = read_retirement_facts_json(sample_facts_text);
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_EQ(*back, facts);

  RetirementFacts with_token = facts;
  with_token.link_token = std::vector<std::uint8_t>{7, 8};
  const std::string token_text = replaced(sample_facts_text, "\"link_token\":null", "\"link_token\":[7,8]");
  EXPECT_EQ(encode_retirement_facts_json(with_token), token_text);
  EXPECT_EQ(read_retirement_facts_json(token_text).value(), with_token);

  // The digest is the plain SHA-256 of the written text, so the token's
  // presence alone changes it.
  EXPECT_EQ(encode_retirement_facts_digest(facts), sha256(std::string_view(sample_facts_text)));
  EXPECT_NE(encode_retirement_facts_digest(with_token), encode_retirement_facts_digest(facts));
}

TEST(RetirementDocuments, facts_reader_accepts_and_refuses) {
  const std::string no_token_key = replaced(sample_facts_text, "\"link_token\":null,", "");
  const std::string first_key = "\"authority\":3,";
  const std::string reordered = "{" + sample_facts_text.substr(1 + first_key.size(),
                                                              sample_facts_text.size() - 2 - first_key.size()) +
                                "," + first_key.substr(0, first_key.size() - 1) + "}";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"link token key left out", no_token_key, true},
      {"keys in another order", reordered, true},
      {"surrounded by whitespace", " \n" + sample_facts_text + "\t\r ", true},
      {"byte of 256", replaced(sample_facts_text, "\"object\":[5]", "\"object\":[256]"), false},
      {"negative integer", replaced(sample_facts_text, "\"size\":13", "\"size\":-1"), false},
      {"integer with a fraction", replaced(sample_facts_text, "\"size\":13", "\"size\":13.0"), false},
      {"ordinal of 65536", replaced(sample_facts_text, "\"ordinal\":1024", "\"ordinal\":65536"), false},
      {"marker version of 256", replaced(sample_facts_text, "\"marker_version\":2", "\"marker_version\":256"),
       false},
      {"null for a required text", replaced(sample_facts_text, "\"item\":\"item-1\"", "\"item\":null"), false},
      {"repeated key", replaced(sample_facts_text, "{", "{\"authority\":3,"), false},
      {"unknown key", replaced(sample_facts_text, "{", "{\"extra\":1,"), false},
      {"missing required key", replaced(sample_facts_text, "\"size\":13,", ""), false},
      {"trailing character", sample_facts_text + "x", false},
      {"a bare string", "\"facts\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_retirement_facts_json(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << (read ? std::string() : read.error().describe());
    if (read) EXPECT_EQ(*read, sample_facts());
  }
  // A reordered text reads as the same record but is not the stored form.
  EXPECT_NE(sha256(std::string_view(reordered)), encode_retirement_facts_digest(sample_facts()));
}

TEST(RetirementDocuments, facts_array_form_holds_exactly_thirty_values) {
  const std::string thirty =
      R"([3,[1,2],[3],4,[5],[6],7,8,0,[9],18446744073709551615,"{\"component\":\"a.txt\"}","x\u0001y\n/)"
      "\xc3\xa9"
      R"(","item-1","scope-1",null,[10],11,[],12,13,[14],[15],"op-preserve","op-apply",[16],17,1024,2,)"
      R"("a (copy).txt"])";
  const auto read = read_retirement_facts_json(thirty);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(*read, sample_facts());
  EXPECT_FALSE(read_retirement_facts_json(replaced(thirty, ",\"a (copy).txt\"]", "]")));
  EXPECT_FALSE(read_retirement_facts_json(replaced(thirty, "\"a (copy).txt\"]", "\"a (copy).txt\",1]")));
}

TEST(RetirementDocuments, certificate_nests_the_facts_object_and_reads_back) {
  GuardCertificate certificate = sample_certificate();
  EXPECT_EQ(encode_guard_certificate_json(certificate), sample_certificate_text());
  EXPECT_EQ(read_guard_certificate_json(sample_certificate_text()).value(), certificate);

  certificate.native_identity = std::vector<std::uint8_t>(63, 0);
  const std::string with_identity = sample_certificate_text(array_of(63, "0"));
  EXPECT_EQ(encode_guard_certificate_json(certificate), with_identity);
  // Any length reads; it is the verification that refuses a short blob.
  EXPECT_EQ(read_guard_certificate_json(with_identity).value(), certificate);
}

TEST(RetirementDocuments, certificate_reader_accepts_and_refuses) {
  const std::string text = sample_certificate_text();
  const std::string twelve = "[1," + sample_facts_text + ",1," + array_of(32, "1") + ",2,3,4,5," +
                             array_of(32, "255") + ",0,true,null]";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"native identity key left out", replaced(text, ",\"native_identity\":null", ""), true},
      {"array form of twelve values", twelve, true},
      {"array form of eleven values", replaced(twelve, ",null]", "]"), false},
      {"incarnation of 31 bytes", replaced(text, array_of(32, "1"), array_of(31, "1")), false},
      {"parent of 33 bytes", replaced(text, array_of(32, "255"), array_of(33, "255")), false},
      {"version 256", replaced(text, "\"version\":1", "\"version\":256"), false},
      {"facts that do not read", replaced(text, "\"usn\":18446744073709551615", "\"usn\":18446744073709551616"),
       false},
      {"unknown key", replaced(text, "{\"version\"", "{\"extra\":0,\"version\""), false},
      {"boolean as a number", replaced(text, "\"parent_is_root\":true", "\"parent_is_root\":1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_guard_certificate_json(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << (read ? std::string() : read.error().describe());
    if (read) EXPECT_EQ(*read, sample_certificate());
  }
  // Version 2 reads (the verification is what refuses it).
  EXPECT_TRUE(read_guard_certificate_json(replaced(text, "\"version\":1", "\"version\":2")));
}

class RetirementDocumentsStoreTest : public test::FreshStoreTest {};

// The stored columns accept a text only in SQLite's own minified rendering.
TEST_F(RetirementDocumentsStoreTest, written_texts_equal_their_sqlite_rendering) {
  GuardCertificate certificate = sample_certificate();
  certificate.native_identity = std::vector<std::uint8_t>{1, 2, 3};
  for (const std::string& text : {encode_retirement_facts_json(sample_facts()), encode_guard_certificate_json(certificate)}) {
    auto same = conn().query_i64("SELECT json_valid(?1) AND json(?1)=?1", {text});
    ASSERT_TRUE(same) << same.error().describe();
    EXPECT_EQ(*same, 1) << text;
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

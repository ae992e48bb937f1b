#include "model/operation/local_mutation_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/payload_checks.h"
#include "model/operation/samples.h"
#include "support/json_checks.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::expect_refused;
using test::expect_round_trip;
using test::read_ok;
using namespace test::op;

// A linked namespace change carrying every optional member that may go with it.
EncodedPayload namespace_plan() {
  EncodedPayload p = linked_plan();
  p.draft_intent = LocalMutationKind::namespace_change;
  p.lane = LinkedLane{"created-item"};
  p.content_followup = true;
  p.supersession = LocalMutationSupersessionV1{"older-plan", "older-mutation"};
  p.namespace_after_create = NamespaceAfterCreateV1{"create-plan", "created-item", "echo-source", 0};
  return p;
}

EncodedPayload observed_delete_plan() {
  EncodedPayload p = linked_plan();
  p.draft_intent = LocalMutationKind::deletion;
  p.base.reset();
  p.observed_delete = ObservedDeleteProofV1{seq(10), seq(20)};
  return p;
}

TEST(LocalMutationPlan, plans_write_their_stored_text_and_read_back) {
  const std::string namespace_text =
      "{\"version\":1,\"draft_intent\":\"namespace\",\"object_kind\":\"file\","
      "\"lane\":{\"kind\":\"linked\",\"stable_item_id\":\"created-item\"},\"local_object_id\":" +
      seq_json(1) +
      ",\"first_sequence\":4,\"terminal_sequence\":6,\"identity_generation\":2,"
      "\"source_authority_generation\":3,\"source_facts_digest\":" +
      seq_json(40) + ",\"stability_proof\":" + seq_json(80) +
      ",\"base\":{\"revision\":5,\"content_version\":1,\"fingerprint\":\"abcd\"},"
      "\"reservation_binding_digest\":null,\"suppression_expectation\":" +
      seq_json(120) + ",\"dependency_digest\":" + seq_json(160) +
      ",\"content_followup\":true,"
      "\"supersession\":{\"source_operation_id\":\"older-plan\",\"mutation_operation_id\":\"older-mutation\"},"
      "\"namespace_after_create\":{\"create_source_operation_id\":\"create-plan\",\"created_item_id\":"
      "\"created-item\",\"predecessor_echo_source_operation_id\":\"echo-source\",\"predecessor_echo_revision\":0}}";
  EXPECT_EQ(json::write(namespace_plan()), namespace_text);
  EXPECT_EQ(read_ok<EncodedPayload>(namespace_text), namespace_plan());

  // An unlinked lane names the object again; no base is written as null.
  EncodedPayload unlinked = linked_plan();
  unlinked.draft_intent = LocalMutationKind::create_folder;
  unlinked.object_kind = ItemKind::folder;
  unlinked.lane = UnlinkedLane{object_id(1)};
  unlinked.base.reset();
  unlinked.source_authority_generation.reset();
  const std::string unlinked_text = json::write(unlinked);
  EXPECT_NE(unlinked_text.find("\"lane\":{\"kind\":\"unlinked\",\"local_object_id\":" + seq_json(1) + "}"),
            std::string::npos);
  EXPECT_NE(unlinked_text.find("\"base\":null"), std::string::npos);
  EXPECT_EQ(unlinked_text.find("source_authority_generation"), std::string::npos);
  EXPECT_EQ(read_ok<EncodedPayload>(unlinked_text), unlinked);

  expect_round_trip<EncodedPayload>(json::write(observed_delete_plan()));
}

TEST(LocalMutationPlan, member_forms_that_read_alike) {
  std::string text = linked_plan_json();
  // The lane's tag may stand anywhere, and the lane may be an array.
  const std::string lane = "{\"kind\":\"linked\",\"stable_item_id\":\"item-1\"}";
  for (const std::string other : {"{\"stable_item_id\":\"item-1\",\"kind\":\"linked\"}", "[\"linked\",\"item-1\"]"}) {
    std::string variant = text;
    variant.replace(variant.find(lane), lane.size(), other);
    EXPECT_EQ(read_ok<EncodedPayload>(variant), linked_plan()) << other;
  }
  // A supersession without its mutation id, with it null, or as a one-element
  // array has none; written back, the key is left out.
  for (const std::string form : {"{\"source_operation_id\":\"old\"}",
                                 "{\"source_operation_id\":\"old\",\"mutation_operation_id\":null}", "[\"old\"]"}) {
    auto s = read_ok<LocalMutationSupersessionV1>(form);
    ASSERT_TRUE(s.has_value()) << form;
    EXPECT_EQ(*s, (LocalMutationSupersessionV1{"old", std::nullopt}));
    EXPECT_EQ(json::write(*s), "{\"source_operation_id\":\"old\"}");
  }
  // A base left out reads as none, like null.
  EncodedPayload no_base = linked_plan();
  no_base.base.reset();
  std::string without = text;
  const std::string base = "\"base\":{\"revision\":5,\"content_version\":1,\"fingerprint\":\"abcd\"},";
  without.erase(without.find(base), base.size());
  EXPECT_EQ(read_ok<EncodedPayload>(without), no_base);
}

TEST(LocalMutationPlan, cross_member_rules_refuse_a_plan_on_reading) {
  using Edit = std::function<void(EncodedPayload&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool valid;
  };
  const Case cases[] = {
      {"as sampled", [](EncodedPayload&) {}, true},
      {"version 2", [](EncodedPayload& p) { p.version = 2; }, false},
      {"first sequence 0", [](EncodedPayload& p) { p.first_sequence = 0; }, false},
      {"terminal before first", [](EncodedPayload& p) { p.terminal_sequence = 3; }, false},
      {"terminal equal to first", [](EncodedPayload& p) { p.terminal_sequence = 4; }, true},
      {"identity generation 0", [](EncodedPayload& p) { p.identity_generation = 0; }, false},
      {"authority generation 0", [](EncodedPayload& p) { p.source_authority_generation = 0; }, false},
      {"authority generation absent", [](EncodedPayload& p) { p.source_authority_generation.reset(); }, true},
      {"blank linked item", [](EncodedPayload& p) { p.lane = LinkedLane{" \t\xE3\x80\x80"}; }, false},
      {"linked item of 1024 bytes", [](EncodedPayload& p) { p.lane = LinkedLane{std::string(1024, 'i')}; }, true},
      {"linked item of 1025 bytes", [](EncodedPayload& p) { p.lane = LinkedLane{std::string(1025, 'i')}; }, false},
      {"unlinked lane of the plan's object", [](EncodedPayload& p) { p.lane = UnlinkedLane{object_id(1)}; }, true},
      {"unlinked lane of another object", [](EncodedPayload& p) { p.lane = UnlinkedLane{object_id(2)}; }, false},
      {"create file of a file", [](EncodedPayload& p) { p.draft_intent = LocalMutationKind::create_file; }, true},
      {"create folder of a file", [](EncodedPayload& p) { p.draft_intent = LocalMutationKind::create_folder; }, false},
      {"create file of a folder",
       [](EncodedPayload& p) {
         p.draft_intent = LocalMutationKind::create_file;
         p.object_kind = ItemKind::folder;
       },
       false},
      {"base content version 0", [](EncodedPayload& p) { p.base->content_version = 0; }, false},
      {"base revision 0", [](EncodedPayload& p) { p.base->revision = 0; }, true},
      {"blank base fingerprint", [](EncodedPayload& p) { p.base->fingerprint = "  "; }, false},
      {"content follow-up of a content update", [](EncodedPayload& p) { p.content_followup = true; }, false},
      {"supersession without mutation",
       [](EncodedPayload& p) { p.supersession = LocalMutationSupersessionV1{"old", std::nullopt}; }, true},
      {"supersession of a blank source",
       [](EncodedPayload& p) { p.supersession = LocalMutationSupersessionV1{"   ", std::nullopt}; }, false},
      {"supersession mutation equal to source",
       [](EncodedPayload& p) { p.supersession = LocalMutationSupersessionV1{"old", "old"}; }, false},
      {"observed delete of a content update",
       [](EncodedPayload& p) { p.observed_delete = ObservedDeleteProofV1{seq(10), seq(20)}; }, false},
  };
  auto check = [](const char* name, const EncodedPayload& plan, bool valid) {
    SCOPED_TRACE(name);
    EXPECT_EQ(validate_encoded_payload(plan), valid);
    const std::string text = json::write(plan);
    if (valid) {
      EXPECT_EQ(read_ok<EncodedPayload>(text), plan);
    } else {
      const json::Error e = expect_refused<EncodedPayload>(text, "invalid operation task");
      EXPECT_EQ(e.kind, json::ErrorKind::custom);
      EXPECT_EQ(e.message, "invalid operation task");
    }
  };
  for (const auto& c : cases) {
    EncodedPayload plan = linked_plan();
    c.edit(plan);
    check(c.name, plan, c.valid);
  }

  const Case namespace_cases[] = {
      {"namespace plan as sampled", [](EncodedPayload&) {}, true},
      {"follow-up without base", [](EncodedPayload& p) { p.base.reset(); }, false},
      {"follow-up of a folder", [](EncodedPayload& p) { p.object_kind = ItemKind::folder; }, false},
      {"follow-up on an unlinked lane",
       [](EncodedPayload& p) {
         p.lane = UnlinkedLane{object_id(1)};
         p.namespace_after_create.reset();
       },
       false},
      {"after create on an unlinked lane",
       [](EncodedPayload& p) {
         p.lane = UnlinkedLane{object_id(1)};
         p.content_followup = false;
       },
       false},
      {"after create of another item", [](EncodedPayload& p) { p.lane = LinkedLane{"other-item"}; }, false},
      {"after create without authority generation", [](EncodedPayload& p) { p.source_authority_generation.reset(); },
       false},
      {"after create with a blank text", [](EncodedPayload& p) { p.namespace_after_create->create_source_operation_id = ""; },
       false},
      {"after create of a content update",
       [](EncodedPayload& p) {
         p.draft_intent = LocalMutationKind::update_content;
         p.content_followup = false;
       },
       false},
  };
  for (const auto& c : namespace_cases) {
    EncodedPayload plan = namespace_plan();
    c.edit(plan);
    check(c.name, plan, c.valid);
  }

  const Case delete_cases[] = {
      {"observed delete as sampled", [](EncodedPayload&) {}, true},
      {"observed delete on an unlinked lane", [](EncodedPayload& p) { p.lane = UnlinkedLane{object_id(1)}; }, false},
      {"observed delete without authority generation", [](EncodedPayload& p) { p.source_authority_generation.reset(); },
       false},
      {"observed delete with a supersession",
       [](EncodedPayload& p) { p.supersession = LocalMutationSupersessionV1{"old", std::nullopt}; }, false},
      {"observed delete with after-create",
       [](EncodedPayload& p) { p.namespace_after_create = NamespaceAfterCreateV1{"c", "item-1", "e", 1}; }, false},
  };
  for (const auto& c : delete_cases) {
    EncodedPayload plan = observed_delete_plan();
    c.edit(plan);
    check(c.name, plan, c.valid);
  }
}

TEST(LocalMutationPlan, structural_faults_are_the_reader_errors) {
  auto plan_with = [](const std::string& from, const std::string& to) {
    std::string text = linked_plan_json();
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"unknown plan member", plan_with("\"version\":1,", "\"version\":1,\"extra\":0,"),
       "unknown field `extra`, expected one of `version`, `draft_intent`, `object_kind`, `lane`, `local_object_id`, "
       "`first_sequence`, `terminal_sequence`, `identity_generation`, `source_authority_generation`, "
       "`source_facts_digest`, `stability_proof`, `base`, `reservation_binding_digest`, `suppression_expectation`, "
       "`dependency_digest`, `content_followup`, `supersession`, `namespace_after_create`, `observed_delete`"},
      {"base with an extra key", plan_with("\"fingerprint\":\"abcd\"}", "\"fingerprint\":\"abcd\",\"size\":1}"),
       "unknown field `size`, expected one of `revision`, `content_version`, `fingerprint`"},
      {"unknown draft intent", plan_with("\"update_content\"", "\"rename\""),
       "unknown variant `rename`, expected one of `create_file`, `create_folder`, `update_content`, `namespace`, "
       "`delete`, `residency`"},
      {"object kind in capitals", plan_with("\"object_kind\":\"file\"", "\"object_kind\":\"File\""),
       "unknown variant `File`, expected `file` or `folder`"},
      {"unknown lane kind", plan_with("\"kind\":\"linked\"", "\"kind\":\"remote\""),
       "unknown variant `remote`, expected `linked` or `unlinked`"},
      {"lane with an extra member", plan_with("\"stable_item_id\":\"item-1\"}", "\"stable_item_id\":\"item-1\",\"x\":1}"),
       "unknown field `x`, expected `stable_item_id`"},
      {"lane without its item", plan_with(",\"stable_item_id\":\"item-1\"", ""), "missing field `stable_item_id`"},
      {"digest as hex", plan_with("\"dependency_digest\":" + seq_json(160), "\"dependency_digest\":\"a0a1\""),
       "invalid type: string \"a0a1\", expected an array of length 32"},
      {"digest of 33 bytes", plan_with("\"dependency_digest\":" + seq_json(160), "\"dependency_digest\":" + seq_json(160, 33)),
       "invalid length 33, expected an array of length 32"},
      {"digest element 1.0", plan_with("\"dependency_digest\":[160,", "\"dependency_digest\":[1.0,"),
       "invalid type: floating point `1.0`, expected u8"},
      {"null content follow-up", plan_with("\"version\":1,", "\"version\":1,\"content_followup\":null,"),
       "invalid type: null, expected a boolean"},
      {"missing dependency digest", plan_with(",\"dependency_digest\":" + seq_json(160), ""),
       "missing field `dependency_digest`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expect_refused<EncodedPayload>(c.text, c.message).message, c.message);
  }
  expect_refused<ObservedDeleteProofV1>("{\"absence_digest\":" + seq_json(1) + ",\"membership_digest\":" + seq_json(2) +
                                            ",\"extra\":1}",
                                        "unknown field `extra`");
  expect_refused<NamespaceAfterCreateV1>("{\"create_source_operation_id\":\"a\",\"created_item_id\":\"b\"}",
                                         "missing field `predecessor_echo_source_operation_id`");
}

// ---- cancellation ----

std::vector<DirectoryDeleteCancelledChildV1> children(std::size_t n) {
  std::vector<DirectoryDeleteCancelledChildV1> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = std::to_string(10000 + i);  // fixed width, so byte order is numeric order
    // Objects stay clear of the witness head (90), so no witness repeats a neighbour.
    out.push_back(cancelled_child("child-" + id, 1 + static_cast<unsigned>(i % 80)));
  }
  return out;
}

TEST(LocalMutationPlan, cancellation_writes_its_stored_text_and_reads_back) {
  EXPECT_EQ(json::write(cancellation()), cancellation_json());
  EXPECT_EQ(read_ok<EncodedCancellation>(cancellation_json()), cancellation());

  // Every optional member present.
  EncodedCancellation full = cancellation();
  full.scan_predecessor_operation_id = "previous-pass";
  full.page_after_source_operation_id = "child-0";
  full.children[0].mutation_operation_id = "child-a-mutation";
  full.children[0].terminal_deletion_facts_digest = seq(7);
  full.children[0].terminal_linked = DirectoryDeleteTerminalLinkedV1{"seal", "member", "proposal", "event", seq(9)};
  full.children[1].namespace_content_followup = followup();
  expect_round_trip<EncodedCancellation>(json::write(full));
  EXPECT_EQ(read_ok<EncodedCancellation>(json::write(full)), full);

  // The array forms: all seven values of the cancellation, the first seven of a child.
  const std::string as_array = "[1,\"parent-delete\",12,2,null,null,[[\"child-a\",null," + seq_json(1) + ",3," +
                               seq_json(100) + "," + seq_json(140) + ",[" + seq_json(90) + "," + seq_json(1) +
                               "]]," + cancelled_child_json("child-b", 2) + "]]";
  EXPECT_EQ(read_ok<EncodedCancellation>(as_array), cancellation());
  expect_refused<EncodedCancellation>("[1,\"parent-delete\",12,2,null,null]",
                                      "invalid length 6, expected struct EncodedCancellation with 7 elements");
}

TEST(LocalMutationPlan, cancellation_rules_refuse_on_reading) {
  using Edit = std::function<void(EncodedCancellation&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool valid;
  };
  auto first = [](EncodedCancellation& c) -> DirectoryDeleteCancelledChildV1& { return c.children[0]; };
  const Case cases[] = {
      {"as sampled", [](EncodedCancellation&) {}, true},
      {"version 2", [](EncodedCancellation& c) { c.version = 2; }, false},
      {"parent sequence 0", [](EncodedCancellation& c) { c.parent_sequence = 0; }, false},
      {"authority generation 0", [](EncodedCancellation& c) { c.authority_generation = 0; }, false},
      {"parent id of 1024 bytes", [](EncodedCancellation& c) { c.parent_source_operation_id = std::string(1024, 'p'); },
       true},
      {"parent id of 1025 bytes", [](EncodedCancellation& c) { c.parent_source_operation_id = std::string(1025, 'p'); },
       false},
      {"empty parent id", [](EncodedCancellation& c) { c.parent_source_operation_id.clear(); }, false},
      {"white-space parent id", [](EncodedCancellation& c) { c.parent_source_operation_id = " \n"; }, false},
      {"scan predecessor is the parent", [](EncodedCancellation& c) { c.scan_predecessor_operation_id = "parent-delete"; },
       false},
      {"page after is the parent", [](EncodedCancellation& c) { c.page_after_source_operation_id = "parent-delete"; },
       false},
      {"page after another id", [](EncodedCancellation& c) { c.page_after_source_operation_id = "child-0"; }, true},
      {"no children", [](EncodedCancellation& c) { c.children.clear(); }, false},
      {"one child", [](EncodedCancellation& c) { c.children.resize(1); }, true},
      {"512 children", [](EncodedCancellation& c) { c.children = children(512); }, true},
      {"513 children", [](EncodedCancellation& c) { c.children = children(513); }, false},
      {"children in decreasing order", [](EncodedCancellation& c) { std::swap(c.children[0], c.children[1]); }, false},
      {"repeated child", [](EncodedCancellation& c) { c.children[1].source_operation_id = "child-a"; }, false},
      {"upper case sorts first",
       [](EncodedCancellation& c) {
         c.children[0].source_operation_id = "B";
         c.children[1].source_operation_id = "a";
       },
       true},
      {"a prefix sorts first",
       [](EncodedCancellation& c) {
         c.children[0].source_operation_id = "a";
         c.children[1].source_operation_id = "ab";
       },
       true},
      {"child named as the parent", [&](EncodedCancellation& c) { c.children[1].source_operation_id = "parent-delete"; },
       false},
      {"child mutation is the parent", [&](EncodedCancellation& c) { first(c).mutation_operation_id = "parent-delete"; },
       false},
      {"child mutation is its own source", [&](EncodedCancellation& c) { first(c).mutation_operation_id = "child-a"; },
       false},
      {"child sequence 0", [&](EncodedCancellation& c) { first(c).sequence = 0; }, false},
      {"zero placement digest", [&](EncodedCancellation& c) { first(c).placement_digest = {}; }, false},
      {"zero object", [&](EncodedCancellation& c) { first(c).local_object_id = LocalObjectId(); }, false},
      {"witness A B A", [&](EncodedCancellation& c) { first(c).ancestry_witness = {object_id(1), object_id(2), object_id(1)}; },
       true},
      {"witness A A", [&](EncodedCancellation& c) { first(c).ancestry_witness = {object_id(1), object_id(1)}; }, false},
      {"empty witness", [&](EncodedCancellation& c) { first(c).ancestry_witness.clear(); }, false},
      {"witness ending elsewhere", [&](EncodedCancellation& c) { first(c).ancestry_witness = {object_id(2)}; }, false},
      {"witness with a zero entry",
       [&](EncodedCancellation& c) { first(c).ancestry_witness = {LocalObjectId(), object_id(1)}; }, false},
      {"witness of 128",
       [&](EncodedCancellation& c) {
         auto& w = first(c).ancestry_witness;
         w.clear();
         for (unsigned i = 0; i < 128; ++i) w.push_back(object_id(i % 2 == 0 ? 2 : 1));
       },
       true},
      {"witness of 129",
       [&](EncodedCancellation& c) {
         auto& w = first(c).ancestry_witness;
         w.clear();
         for (unsigned i = 0; i < 129; ++i) w.push_back(object_id(i % 2 == 0 ? 1 : 2));
       },
       false},
      {"terminal create with its digest",
       [&](EncodedCancellation& c) {
         first(c).terminal_deletion_facts_digest = seq(5);
         first(c).terminal_create = DirectoryDeleteTerminalCreateV1{"item", "scope", "parent", seq(6)};
       },
       true},
      {"terminal create without a digest",
       [&](EncodedCancellation& c) { first(c).terminal_create = DirectoryDeleteTerminalCreateV1{"item", "scope", "parent", seq(6)}; },
       false},
      {"digest without a terminal record", [&](EncodedCancellation& c) { first(c).terminal_deletion_facts_digest = seq(5); },
       false},
      {"both terminal records",
       [&](EncodedCancellation& c) {
         first(c).terminal_deletion_facts_digest = seq(5);
         first(c).terminal_create = DirectoryDeleteTerminalCreateV1{"item", "scope", "parent", seq(6)};
         first(c).terminal_linked = DirectoryDeleteTerminalLinkedV1{"seal", "member", "proposal", "event", seq(9)};
       },
       false},
      {"terminal create with a zero digest",
       [&](EncodedCancellation& c) {
         first(c).terminal_deletion_facts_digest = seq(5);
         first(c).terminal_create = DirectoryDeleteTerminalCreateV1{"item", "scope", "parent", {}};
       },
       false},
      {"terminal linked with a blank id",
       [&](EncodedCancellation& c) {
         first(c).terminal_deletion_facts_digest = seq(5);
         first(c).terminal_linked = DirectoryDeleteTerminalLinkedV1{"seal", " ", "proposal", "event", seq(9)};
       },
       false},
      {"follow-up", [&](EncodedCancellation& c) { first(c).namespace_content_followup = followup(); }, true},
      {"follow-up with a mutation id",
       [&](EncodedCancellation& c) {
         first(c).namespace_content_followup = followup();
         first(c).mutation_operation_id = "mutation";
       },
       false},
      {"invalid follow-up",
       [&](EncodedCancellation& c) {
         first(c).namespace_content_followup = followup();
         first(c).namespace_content_followup->echoed_revision = 0;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedCancellation cancellation_value = cancellation();
    c.edit(cancellation_value);
    EXPECT_EQ(validate_encoded_cancellation(cancellation_value), c.valid);
    const std::string text = json::write(cancellation_value);
    if (c.valid) {
      EXPECT_EQ(read_ok<EncodedCancellation>(text), cancellation_value);
    } else {
      EXPECT_EQ(expect_refused<EncodedCancellation>(text, "invalid directory delete cancellation").message,
                "invalid directory delete cancellation");
    }
  }
}

TEST(LocalMutationPlan, cancellation_records_refuse_unknown_members_and_bad_values) {
  auto with = [](const std::string& from, const std::string& to) {
    std::string text = cancellation_json();
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string terminal = "\"terminal_deletion_facts_digest\":" + seq_json(5) + ",\"terminal_create\":";
  const Case cases[] = {
      {"extra cancellation member", with("\"version\":1,", "\"version\":1,\"pages\":1,"), "unknown field `pages`"},
      {"extra child member", with("\"sequence\":3,", "\"sequence\":3,\"note\":\"x\","), "unknown field `note`"},
      {"extra terminal member",
       with("\"sequence\":3,", terminal + "{\"created_item_id\":\"i\",\"created_scope_id\":\"s\","
                                          "\"created_parent_item_id\":\"p\",\"reservation_binding_digest\":" +
                                          seq_json(6) + ",\"x\":1},\"sequence\":3,"),
       "unknown field `x`"},
      {"version 256", with("\"version\":1,", "\"version\":256,"), "invalid value: integer `256`, expected u8"},
      {"version -1", with("\"version\":1,", "\"version\":-1,"), "invalid value: integer `-1`, expected u8"},
      {"null children", with("\"children\":[", "\"children\":null,\"x\":["), "invalid type: null, expected a sequence"},
      {"child object id of 31", with("\"local_object_id\":" + seq_json(1), "\"local_object_id\":" + seq_json(1, 31)),
       "invalid length 31, expected an array of length 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused<EncodedCancellation>(c.text, c.message);
  }
  // An optional member given as null reads as none.
  auto nulls = read_ok<EncodedCancellation>(with("\"children\":", "\"scan_predecessor_operation_id\":null,\"children\":"));
  EXPECT_EQ(nulls, cancellation());
}

TEST(LocalMutationPlan, cancelled_children_compare_member_by_member) {
  const auto a = cancellation().children;
  auto b = a;
  EXPECT_TRUE(cancelled_children_equal(a, b));
  b[1].mutation_operation_id = "m";
  EXPECT_FALSE(cancelled_children_equal(a, b));
  b = a;
  b[0].ancestry_witness.push_back(object_id(1));
  EXPECT_FALSE(cancelled_children_equal(a, b));
  b = a;
  b[0].terminal_deletion_facts_digest = seq(0);
  EXPECT_FALSE(cancelled_children_equal(a, b));
  EXPECT_FALSE(cancelled_children_equal(a, std::span(a).first(1)));
}

TEST(LocalMutationPlan, building_blocks_answer_in_their_own_sense) {
  // True means invalid here.
  EXPECT_FALSE(supersession_is_invalid({"old", std::nullopt}));
  EXPECT_FALSE(supersession_is_invalid({"old", "new"}));
  EXPECT_TRUE(supersession_is_invalid({"", std::nullopt}));
  EXPECT_TRUE(supersession_is_invalid({std::string(1025, 'o'), std::nullopt}));
  EXPECT_TRUE(supersession_is_invalid({"old", "\t"}));
  EXPECT_TRUE(supersession_is_invalid({"old", "old"}));

  const std::vector<std::string_view> increasing = {"B", "a", "ab", "b", "\xC3\xA9"};
  EXPECT_TRUE(texts_strictly_increasing(increasing));
  EXPECT_TRUE(texts_strictly_increasing({}));
  const std::vector<std::string_view> repeated = {"a", "a"};
  EXPECT_FALSE(texts_strictly_increasing(repeated));
  const std::vector<std::string_view> decreasing = {"ab", "a"};
  EXPECT_FALSE(texts_strictly_increasing(decreasing));

  // True means a neighbour repeats.
  const std::vector<LocalObjectId> aba = {object_id(1), object_id(2), object_id(1)};
  const std::vector<LocalObjectId> abb = {object_id(1), object_id(2), object_id(2)};
  EXPECT_FALSE(adjacent_values_repeat(aba));
  EXPECT_TRUE(adjacent_values_repeat(abb));
  EXPECT_FALSE(adjacent_values_repeat({}));
}

// ---- namespace restoration ----

TEST(LocalMutationPlan, restoration_completeness_follows_its_kind) {
  using Edit = std::function<void(NamespaceRestorationV1&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool complete;
  };
  auto exact = [](NamespaceRestorationV1& r) {
    r.restoration_kind = NamespaceRestorationKind::restore_existing_exact_link;
    r.preterminal_facts_digest = seq(3);
  };
  const Case cases[] = {
      {"relocation", [](NamespaceRestorationV1&) {}, true},
      {"exact link with preterminal facts", exact, true},
      {"exact link without preterminal facts",
       [](NamespaceRestorationV1& r) { r.restoration_kind = NamespaceRestorationKind::restore_existing_exact_link; },
       false},
      {"exact link with zero preterminal facts",
       [&](NamespaceRestorationV1& r) {
         exact(r);
         r.preterminal_facts_digest = Digest32{};
       },
       false},
      {"relocation with preterminal facts", [](NamespaceRestorationV1& r) { r.preterminal_facts_digest = seq(3); }, false},
      {"relocation with an undo snapshot", [](NamespaceRestorationV1& r) { r.selected_undo_snapshot = seq(5); }, true},
      {"zero undo snapshot", [](NamespaceRestorationV1& r) { r.selected_undo_snapshot = Digest32{}; }, false},
      {"exact link with an undo snapshot",
       [&](NamespaceRestorationV1& r) {
         exact(r);
         r.selected_undo_snapshot = seq(5);
       },
       false},
      {"version 2", [](NamespaceRestorationV1& r) { r.version = 2; }, false},
      {"blank source", [](NamespaceRestorationV1& r) { r.source_namespace_operation_id = " "; }, false},
      {"blank scope", [](NamespaceRestorationV1& r) { r.scope_id = ""; }, false},
      {"parent of 1025 bytes", [](NamespaceRestorationV1& r) { r.parent_item_id = std::string(1025, 'p'); }, false},
      {"authority generation 0", [](NamespaceRestorationV1& r) { r.root_authority_generation = 0; }, false},
      {"identity generation 0", [](NamespaceRestorationV1& r) { r.identity_generation = 0; }, false},
      {"local sequence 0", [](NamespaceRestorationV1& r) { r.local_sequence = 0; }, false},
      {"zero object", [](NamespaceRestorationV1& r) { r.local_object_id = LocalObjectId(); }, false},
      {"zero link token", [](NamespaceRestorationV1& r) { r.link_token = LinkToken(); }, false},
      {"zero facts digest", [](NamespaceRestorationV1& r) { r.canonical_facts_digest = Digest32{}; }, false},
      {"expected revision 0 and usn 0",
       [](NamespaceRestorationV1& r) {
         r.expected_revision = 0;
         r.last_validated_usn = 0;
         r.usn_journal_id = {};
       },
       true},
      {"placement with a space after a colon",
       [](NamespaceRestorationV1& r) { r.canonical_before_placement = "{\"collision_key\": \"a.txt\"}"; }, false},
      {"placement members out of order",
       [](NamespaceRestorationV1& r) {
         r.canonical_before_placement = "{\"relative_path\":\"A.txt\",\"collision_key\":\"a.txt\"}";
       },
       false},
      {"nested members out of order",
       [](NamespaceRestorationV1& r) { r.canonical_before_placement = "{\"a\":{\"z\":1,\"b\":2}}"; }, false},
      {"placement repeating a key",
       [](NamespaceRestorationV1& r) { r.canonical_before_placement = "{\"a\":1,\"a\":1}"; }, false},
      {"placement as an array", [](NamespaceRestorationV1& r) { r.canonical_before_placement = "[\"a.txt\"]"; }, false},
      {"placement not JSON", [](NamespaceRestorationV1& r) { r.canonical_before_placement = "{"; }, false},
      {"placement of 65536 bytes",
       [](NamespaceRestorationV1& r) { r.canonical_before_placement = "{\"a\":\"" + std::string(65536 - 8, 'x') + "\"}"; },
       true},
      {"placement of 65537 bytes",
       [](NamespaceRestorationV1& r) { r.canonical_before_placement = "{\"a\":\"" + std::string(65537 - 8, 'x') + "\"}"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceRestorationV1 r = relocation();
    c.edit(r);
    EXPECT_EQ(namespace_restoration_is_complete(r), c.complete);
    // Completeness is not the reader's business: every one of them reads.
    EXPECT_EQ(read_ok<NamespaceRestorationV1>(json::write(r)), r);
  }
}

TEST(LocalMutationPlan, new_restoration_is_version_one_without_undo_snapshot) {
  auto built = new_namespace_restoration(
      NamespaceRestorationKind::restore_existing_exact_link, "rename-1", 2, object_id(1), LinkToken(seq(40)), 3,
      "item-1", "scope-1", "parent-1", 9, 0, "{\"collision_key\":\"a.txt\",\"relative_path\":\"A.txt\"}", seq<8>(250),
      4096, seq(3), seq(80));
  ASSERT_TRUE(built.has_value());
  NamespaceRestorationV1 expected = relocation();
  expected.restoration_kind = NamespaceRestorationKind::restore_existing_exact_link;
  expected.preterminal_facts_digest = seq(3);
  EXPECT_EQ(*built, expected);

  auto incomplete = new_namespace_restoration(
      NamespaceRestorationKind::restore_existing_exact_link, "rename-1", 2, object_id(1), LinkToken(seq(40)), 3,
      "item-1", "scope-1", "parent-1", 9, 0, "{}", seq<8>(250), 4096, std::nullopt, seq(80));
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(word(incomplete.error()), "incomplete");
}

TEST(LocalMutationPlan, restoration_reader_forms) {
  EXPECT_EQ(json::write(relocation()), relocation_json());
  EXPECT_EQ(read_ok<NamespaceRestorationV1>(relocation_json()), relocation());
  auto with = [](const std::string& from, const std::string& to) {
    std::string text = relocation_json();
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Both optional digests null read as none.
  EXPECT_EQ(read_ok<NamespaceRestorationV1>(with("\"canonical_facts_digest\"",
                                                 "\"preterminal_facts_digest\":null,\"selected_undo_snapshot\":null,"
                                                 "\"canonical_facts_digest\"")),
            relocation());
  // The array form: 17 elements stop before the undo snapshot; 16 are too few.
  const std::string seventeen = "[1,\"relocate_same_link\",\"rename-1\",2," + seq_json(1) + "," + seq_json(40) +
                                ",3,\"item-1\",\"scope-1\",\"parent-1\",9,0,"
                                "\"{\\\"collision_key\\\":\\\"a.txt\\\",\\\"relative_path\\\":\\\"A.txt\\\"}\"," +
                                seq_json(250, 8) + ",4096,null," + seq_json(80) + "]";
  EXPECT_EQ(read_ok<NamespaceRestorationV1>(seventeen), relocation());
  std::string sixteen = seventeen;
  sixteen.replace(sixteen.rfind(",null," + seq_json(80)), std::string(",null," + seq_json(80)).size(), ",null");
  expect_refused<NamespaceRestorationV1>(sixteen,
                                         "invalid length 16, expected struct NamespaceRestorationV1 with 18 elements");

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a nineteenth member", with("\"version\":1,", "\"version\":1,\"note\":1,"),
       "unknown field `note`, expected one of `version`, `restoration_kind`, `source_namespace_operation_id`, "
       "`root_authority_generation`, `local_object_id`, `link_token`, `identity_generation`, `stable_item_id`, "
       "`scope_id`, `parent_item_id`, `local_sequence`, `expected_revision`, `canonical_before_placement`, "
       "`usn_journal_id`, `last_validated_usn`, `preterminal_facts_digest`, `canonical_facts_digest`, "
       "`selected_undo_snapshot`"},
      {"scope twice", with("\"scope_id\":\"scope-1\",", "\"scope_id\":\"scope-1\",\"scope_id\":\"scope-1\","),
       "duplicate field `scope_id`"},
      {"version 256", with("\"version\":1,", "\"version\":256,"), "invalid value: integer `256`, expected u8"},
      {"negative generation", with("\"root_authority_generation\":2", "\"root_authority_generation\":-1"),
       "invalid value: integer `-1`, expected u64"},
      {"fractional generation", with("\"root_authority_generation\":2", "\"root_authority_generation\":1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {"kind in other case", with("\"relocate_same_link\"", "\"Relocate_Same_Link\""),
       "unknown variant `Relocate_Same_Link`, expected `relocate_same_link` or `restore_existing_exact_link`"},
      {"journal id of 7", with("\"usn_journal_id\":" + seq_json(250, 8), "\"usn_journal_id\":" + seq_json(250, 7)),
       "invalid length 7, expected an array of length 8"},
      {"null text", with("\"scope_id\":\"scope-1\"", "\"scope_id\":null"), "invalid type: null, expected a string"},
      {"not an object", "\"restoration\"", "invalid type: string \"restoration\", expected struct NamespaceRestorationV1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expect_refused<NamespaceRestorationV1>(c.text, c.message).message, c.message);
  }
  // The largest 64-bit generation reads.
  EXPECT_TRUE(read_ok<NamespaceRestorationV1>(
                  with("\"root_authority_generation\":2", "\"root_authority_generation\":18446744073709551615"))
                  .has_value());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

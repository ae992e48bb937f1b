#include "store/operation_tasks/terminal_fact_validation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/digest.h"
#include "store/db/state_store.h"
#include "store/observations/terminal_facts_digest.h"
#include "support/schema_db.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

std::string unquoted(const std::string& literal) { return literal.substr(1, literal.size() - 2); }
std::string quoted_or_null(const std::optional<std::string>& t) { return t ? "'" + *t + "'" : "NULL"; }
std::string number_or_null(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "NULL"; }

const std::string here = unquoted(placement("a.txt"));
const std::string elsewhere = unquoted(placement("b.txt"));

// The facts a delete recorded; the digest is computed over them unless a
// case stores another.
struct Fact {
  std::int64_t sequence = 3;
  std::int64_t clean = 1;
  std::string lifecycle = "present";
  std::string dirty = "clean";
  std::int64_t generation = 2;
  std::optional<std::string> item = "item-1";
  std::optional<std::string> scope = "scope-1";
  std::optional<std::int64_t> revision;
  std::optional<std::int64_t> version;
  std::optional<std::string> fingerprint;
  std::string placement = here;
  std::optional<int> reservation_bytes;
  std::optional<std::string> stored_digest;  // hex, in place of the recomputed one

  std::string digest_hex() const {
    if (stored_digest) return *stored_digest;
    const std::vector<std::uint8_t> reservation(static_cast<std::size_t>(reservation_bytes.value_or(0)), 0x44);
    PreterminalFacts f;
    f.deletion_sequence = sequence;
    f.clean = clean;
    f.lifecycle = lifecycle;
    f.dirty_state = dirty;
    f.identity_generation = generation;
    if (item) f.linked_item_id = *item;
    if (scope) f.linked_scope_id = *scope;
    f.base_revision = revision;
    f.base_content_version = version;
    if (fingerprint) f.base_fingerprint = *fingerprint;
    f.placement = placement;
    if (reservation_bytes) f.reservation_digest = reservation;
    return hex_lower(terminal_deletion_facts_digest(f));
  }

  std::string sql() const {
    return "INSERT INTO local_terminal_deletion_facts VALUES ('root-a'," + blob(32, 2) + "," +
           std::to_string(sequence) + "," + std::to_string(clean) + ",'" + lifecycle + "','" + dirty + "'," +
           std::to_string(generation) + "," + quoted_or_null(item) + "," + quoted_or_null(scope) + "," +
           number_or_null(revision) + "," + number_or_null(version) + "," + quoted_or_null(fingerprint) + ",'" +
           placement + "'," + (reservation_bytes ? blob(*reservation_bytes, 0x44) : std::string("NULL")) + ",X'" +
           digest_hex() + "');";
  }
};

// The object as it is now.
struct Object {
  std::string lifecycle = "missing";
  std::string dirty = "delete_pending";
  std::int64_t generation = 2;
  std::optional<std::string> item = "item-1";
  std::optional<std::string> scope = "scope-1";
  std::optional<std::int64_t> revision;
  std::optional<std::int64_t> version;
  std::optional<std::string> fingerprint;
  std::string placement = here;

  std::string sql() const {
    return "INSERT INTO local_objects VALUES ('root-a'," + blob(32, 2) + ",X'564C574B01010000" +
           std::string(48, '0') + "'," + std::to_string(generation) + ",100,NULL,NULL,'file','" + lifecycle +
           "','" + dirty + "'," + quoted_or_null(item) + "," + quoted_or_null(scope) + ",'" + placement + "',5,0,3," +
           number_or_null(revision) + "," + (revision ? "5" : "NULL") + "," + quoted_or_null(fingerprint) + "," +
           number_or_null(version) + ",'ev-1',0,1);";
  }
};

// An echoed delete echo of the object at sequence 3.
std::string echoed_delete_echo(std::int64_t authoritative_revision) {
  return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,"
         "'del-1'," + blob(32, 3) + "," + blob(32, 2) + ",3,'delete','file','item-1',4,'responded','observed',"
         "'echoed'," + std::to_string(authoritative_revision) + ",0);";
}

// The object's observed delete at sequence 3, a member of its parent
// folder's observed delete whose delete echo came back at `echoed_revision`.
std::string parent_observed_delete(const std::string& child_phase, std::int64_t echoed_revision) {
  // Members join a parent's delete before it leaves the candidates.
  const std::string facts = "{\"object\":2}";
  return "INSERT INTO observed_local_delete_members VALUES ('root-a'," + blob(32, 7) + ",'item-1','{\"local\":" +
         facts + "}');"
         "INSERT INTO observed_local_deletes VALUES ('root-a'," + blob(32, 2) + ",'ev-d',3,1,'pass-1','" + facts +
         "'," + blob(32, 9) + ",'" + child_phase + "'," + blob(32, 7) + ",'child-del'," + blob(32, 8) + ");"
         "INSERT INTO observed_local_deletes VALUES ('root-a'," + blob(32, 7) + ",'ev-p',4,1,'pass-1','{}'," +
         blob(32, 9) + ",'echoed'," + blob(32, 6) + ",'parent-del'," + blob(32, 8) + ");"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,"
         "'parent-del'," + blob(32, 4) + "," + blob(32, 7) + ",4,'delete','folder','folder-1',6,'responded',"
         "'observed','echoed'," + std::to_string(echoed_revision) + ",0);";
}

// The runtime row of the item the object is linked to.
const std::string linked_item = replaced(item_runtime_row("root-a", "item-1"), "'s1'", "'scope-1'") + ";";

class TerminalFactValidation : public WrittenRowsStoreTest {
 protected:
  std::expected<void, StoreError> validate() {
    auto c = sql::Connection::open(path(), sql::OpenMode::read_only);
    EXPECT_TRUE(c);
    return validate_terminal_deletion_fact_rows(*c);
  }

  struct Case {
    const char* name;
    Fact fact;
    Object object;
    std::string more_rows;
    bool valid;
  };
  // Each case on a fresh store. A refused fact also refuses the open, at the
  // stage of the local mutation records, and leaves the file as it was.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SetUp();
      write(linked_item + c.object.sql() + c.fact.sql() + c.more_rows);
      auto r = validate();
      if (c.valid) {
        EXPECT_TRUE(r) << r.error().describe();
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().database.kind, StoreErrorKind::incompatible_schema) << r.error().describe();
      EXPECT_EQ(r.error().database.operation, StoreOperation::migration);
      if (!c.more_rows.empty()) continue;
      const auto before = file_bytes(path());
      auto opened = create_state_store_file(path());
      ASSERT_FALSE(opened) << "store was accepted";
      const auto fields = log_fields(opened.error());
      ASSERT_TRUE(fields);
      EXPECT_EQ(fields->validation_stage, std::string_view("local_mutation")) << opened.error().describe();
      EXPECT_EQ(file_bytes(path()), before);
    }
  }
};

Fact with_base(Fact f, std::int64_t revision, std::int64_t version) {
  f.revision = revision;
  f.version = version;
  f.fingerprint = "fp";
  return f;
}
Object with_base(Object o, std::int64_t revision, std::int64_t version) {
  o.revision = revision;
  o.version = version;
  o.fingerprint = "fp";
  return o;
}
template <class T, class F>
T changed(T value, F change) {
  change(value);
  return value;
}

TEST_F(TerminalFactValidation, a_fact_is_well_formed_and_its_digest_recomputes) {
  const Fact fact;
  const Object object;
  check({
      {"unchanged missing object", fact, object, {}, true},
      {"unchanged replaced clean object", fact, changed(object, [](Object& o) { o.dirty = "clean"; o.lifecycle = "replaced"; }), {}, true},
      {"unlinked facts", changed(fact, [](Fact& f) { f.item.reset(); f.scope.reset(); }),
       changed(object, [](Object& o) { o.item.reset(); o.scope.reset(); }), {}, true},
      {"base at revision 0 and content version 1", with_base(fact, 0, 1), with_base(object, 0, 1), {}, true},
      {"reservation digest of 32 bytes", changed(fact, [](Fact& f) { f.reservation_bytes = 32; }), object, {}, true},
      {"each dirty state of the vocabulary", changed(fact, [](Fact& f) { f.dirty = "awaiting_server_scan"; }), object,
       {}, true},
      {"content version 0", with_base(fact, 0, 0), with_base(object, 0, 0), {}, false},
      {"revision without the rest", changed(fact, [](Fact& f) { f.revision = 4; }),
       changed(object, [](Object& o) { o.revision = 4; }), {}, false},
      {"reservation digest of 31 bytes", changed(fact, [](Fact& f) { f.reservation_bytes = 31; }), object, {}, false},
      {"lifecycle missing before the delete", changed(fact, [](Fact& f) { f.lifecycle = "missing"; }), object, {},
       false},
      {"dirty state outside the vocabulary", changed(fact, [](Fact& f) { f.dirty = "gone"; }), object, {}, false},
      {"clean flag 2", changed(fact, [](Fact& f) { f.clean = 2; }), object, {}, false},
      {"generation 0", changed(fact, [](Fact& f) { f.generation = 0; }),
       changed(object, [](Object& o) { o.generation = 0; }), {}, false},
      {"item without its scope", changed(fact, [](Fact& f) { f.scope.reset(); }),
       changed(object, [](Object& o) { o.scope.reset(); }), {}, false},
      {"blank placement", changed(fact, [](Fact& f) { f.placement = ""; }),
       changed(object, [](Object& o) { o.placement = ""; }), {}, false},
      {"digest of other facts", changed(fact, [](Fact& f) { f.stored_digest = hex(32, 0x7d); }), object, {}, false},
  });
}

// A fact changed in one field without its digest recomputed is refused.
TEST_F(TerminalFactValidation, one_field_changed_without_its_digest_is_refused) {
  const Fact fact;
  const std::string digest = fact.digest_hex();
  const auto stale = [&](auto change) {
    Fact f = fact;
    change(f);
    f.stored_digest = digest;
    return f;
  };
  const Object object;
  check({
      {"sequence", stale([](Fact& f) { f.sequence = 4; }), object, {}, false},
      {"clean flag", stale([](Fact& f) { f.clean = 0; }), object, {}, false},
      {"dirty state", stale([](Fact& f) { f.dirty = "dirty"; }), object, {}, false},
      {"reservation digest", stale([](Fact& f) { f.reservation_bytes = 32; }), object, {}, false},
  });
}

TEST_F(TerminalFactValidation, a_deletion_is_justified_by_the_store) {
  const Fact fact;
  const Object object;
  const Fact based = with_base(fact, 4, 2);
  const Object echoed_object = changed(object, [](Object& o) { o.dirty = "clean"; });
  const Object dirty_replaced = changed(object, [](Object& o) { o.lifecycle = "replaced"; o.dirty = "dirty"; });
  check({
      {"object present and clean without a restoration",
       fact, changed(object, [](Object& o) { o.lifecycle = "present"; o.dirty = "clean"; }), {}, false},
      {"object moved since", fact, changed(object, [](Object& o) { o.placement = elsewhere; }), {}, false},
      {"object of a newer generation", fact, changed(object, [](Object& o) { o.generation = 3; }), {}, false},
      {"object base changed", fact, with_base(object, 4, 2), {}, false},
      {"echoed delete of a based file", based, echoed_object, echoed_delete_echo(5), true},
      {"echoed delete not yet echoed past zero", based, echoed_object, echoed_delete_echo(0), false},
      {"missing clean object unchanged", fact, echoed_object, {}, true},
      {"replaced dirty object alone", fact, dirty_replaced, {}, false},
      {"replaced dirty object under an echoed parent delete", fact, dirty_replaced,
       parent_observed_delete("echoed", 7), true},
      {"parent delete echoed at its expected revision", fact, dirty_replaced, parent_observed_delete("echoed", 6),
       false},
      {"own observed delete only planned", fact, dirty_replaced, parent_observed_delete("planned", 7), false},
  });
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "store/db/sql.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::blob;
using test::exec_ok;
using test::exec_refused;
using test::expect_accepted;
using test::expect_refused;
using test::fk;
using test::hex;
using test::mutation_task_row;
using test::placement;
using test::RowSql;
using test::run_steps;
using test::wide_text;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A clean, online-only item with no local content.
RowSql item_row() {
  return RowSql("item_runtime_states", {{"root_key", "'r1'"},
                                        {"item_id", "'i1'"},
                                        {"scope_id", "'s1'"},
                                        {"applied_revision", "0"},
                                        {"content_version", "NULL"},
                                        {"content_bound_revision", "NULL"},
                                        {"content_fingerprint", "NULL"},
                                        {"remote_lifecycle", "'active'"},
                                        {"placeholder_presence", "'present'"},
                                        {"content_presence", "'online_only'"},
                                        {"local_mutation_state", "'clean'"},
                                        {"pending_remote_action", "'none'"},
                                        {"conflict_state", "'none'"},
                                        {"pin_intent", "'unspecified'"},
                                        {"base_revision", "NULL"},
                                        {"base_content_version", "NULL"},
                                        {"base_content_fingerprint", "NULL"},
                                        {"pending_revision", "NULL"},
                                        {"pending_content_version", "NULL"},
                                        {"pending_content_fingerprint", "NULL"},
                                        {"local_change_sequence", "NULL"},
                                        {"platform_identity_generation", "NULL"},
                                        {"observed_placeholder_presence", "NULL"},
                                        {"observed_pin_intent", "NULL"}});
}

RowSql resident(RowSql row) {
  return row.with("content_version", "2")
      .with("content_bound_revision", "3")
      .with("content_fingerprint", "'cf'")
      .with("content_presence", "'resident'");
}

RowSql dirty(RowSql row) {
  return row.with("local_mutation_state", "'dirty'")
      .with("base_revision", "0")
      .with("base_content_version", "1")
      .with("base_content_fingerprint", "'bf'")
      .with("local_change_sequence", "1");
}

RowSql conflicted(RowSql row) {
  return row.with("conflict_state", "'detected'")
      .with("pending_remote_action", "'content'")
      .with("pending_revision", "5");
}

RowSql link_row() {
  return RowSql("platform_item_links", {{"root_key", "'r1'"},
                                        {"item_id", "'i1'"},
                                        {"scope_id", "'s1'"},
                                        {"link_token", blob(32, 0x71)},
                                        {"identity_generation", "1"},
                                        {"platform_local_identity", blob(32, 0xb1)},
                                        {"last_validated_usn", "5"},
                                        {"link_state", "'present'"}});
}

RowSql range_row() {
  return RowSql("resident_ranges", {{"root_key", "'r1'"},
                                    {"item_id", "'i1'"},
                                    {"content_revision", "0"},
                                    {"range_start", "0"},
                                    {"range_end_exclusive", "10"},
                                    {"committed", "1"},
                                    {"checkpoint_revision", "0"}});
}

RowSql authorization_row() {
  return RowSql("placeholder_effect_authorizations", {{"root_key", "'r1'"},
                                                      {"authorization_token", blob(32, 0x81)},
                                                      {"operation_ids_json", "'[\"op1\",\"op2\"]'"},
                                                      {"plan_generation", "1"},
                                                      {"provider_generation", "1"},
                                                      {"state", "'authorized'"}});
}

RowSql reservation_row() {
  return RowSql("namespace_reservations", {{"root_key", "'r1'"},
                                           {"scope_id", "'s1'"},
                                           {"parent_identity", "'parent'"},
                                           {"collision_key", "'a.txt'"},
                                           {"reservation_owner_kind", "'item'"},
                                           {"reservation_owner_id", "'i1'"},
                                           {"reservation_local_object_id", "NULL"},
                                           {"selected_name", "'A.txt'"}});
}

// Owned by local object a1, named by its lower-case hex.
RowSql object_reservation_row() {
  return reservation_row()
      .with("collision_key", "'b.txt'")
      .with("reservation_owner_kind", "'local_object'")
      .with("reservation_owner_id", "'" + hex(32, 0xa1) + "'")
      .with("reservation_local_object_id", blob(32, 0xa1));
}

std::string history_row(const std::string& op) {
  return "INSERT INTO local_mutation_plan_reservation_history VALUES ('r1', '" + op + "', " + blob(32, 0x91) + ")";
}

std::string local_object(const std::string& root, std::uint8_t id, const std::string& linked_item) {
  return "INSERT INTO local_objects (root_key, local_object_id, platform_key, platform_identity_generation, "
         "creation_evidence, kind, lifecycle, dirty_state, linked_item_id, current_placement, current_size, "
         "current_modified_100ns, local_change_sequence, last_event_id, last_event_unix_ms, last_order) VALUES ('" +
         root + "', " + blob(32, id) + ", " + blob(32, id) + ", 1, 0, 'file', 'present', 'clean', " + linked_item +
         ", " + placement("a.txt") + ", 0, 0, 1, 'e1', 0, 1)";
}

class SchemaItemRuntime : public test::SchemaTest {
 protected:
  void SetUp() override {
    exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r1'), ('r2')");
    for (const char* op : {"op1", "op2"}) exec_ok(db_, mutation_task_row("r1", op));
    exec_ok(db_, local_object("r1", 0xa1, "NULL"));
  }
};

TEST_F(SchemaItemRuntime, valid_rows_of_each_table_are_accepted) {
  exec_ok(db_, item_row().insert());
  // Bounds in characters: 1024 two-byte characters fit.
  exec_ok(db_, item_row().with("item_id", wide_text(2048)).with("scope_id", wide_text(2048)).insert());
  exec_ok(db_, resident(item_row().with("item_id", "'i2'"))
                   .with("content_presence", "'partially_resident'")
                   .with("pin_intent", "'pinned'")
                   .with("platform_identity_generation", "1")
                   .with("observed_placeholder_presence", "'present'")
                   .with("observed_pin_intent", "'unpinned'")
                   .insert());
  exec_ok(
      db_,
      dirty(resident(item_row().with("item_id", "'i3'"))).with("local_mutation_state", "'delete_pending'").insert());
  exec_ok(db_, conflicted(item_row().with("item_id", "'i4'"))
                   .with("conflict_state", "'blocked_preserving_original'")
                   .with("pending_content_version", "6")
                   .with("pending_content_fingerprint", "'pf'")
                   .insert());
  // A tombstoned item may still wait for content while it has local changes.
  exec_ok(db_, dirty(item_row().with("item_id", "'i5'"))
                   .with("remote_lifecycle", "'tombstoned'")
                   .with("pending_remote_action", "'content'")
                   .with("placeholder_presence", "'missing'")
                   .insert());

  exec_ok(db_, link_row().insert());
  exec_ok(db_, link_row()
                   .with("item_id", "'i2'")
                   .with("link_token", blob(32, 0x72))
                   .with("platform_local_identity", "NULL")
                   .with("last_validated_usn", "NULL")
                   .with("link_state", "'planned'")
                   .insert());

  // Overlapping ranges are allowed.
  exec_ok(db_, range_row().insert());
  exec_ok(db_, range_row().with("range_start", "5").with("range_end_exclusive", "6").with("committed", "0").insert());

  exec_ok(db_, authorization_row().insert());
  exec_ok(db_, authorization_row()
                   .with("root_key", "'r2'")
                   .with("authorization_token", blob(32, 0x82))
                   .with("operation_ids_json", "'[]'")
                   .with("state", "'executing'")
                   .insert());

  exec_ok(db_, reservation_row().insert());
  exec_ok(db_, object_reservation_row().insert());
  // Other kinds may share an owner and a name; only the slot is unique.
  exec_ok(
      db_,
      reservation_row().with("collision_key", wide_text(8192)).with("reservation_owner_kind", "'recovery'").insert());

  exec_ok(db_, history_row("op1"));
  EXPECT_EQ(count("SELECT count(*) FROM namespace_reservations"), 3);
}

TEST_F(SchemaItemRuntime, constraints_refuse_bad_item_runtime_rows) {
  const RowSql ok = item_row();
  expect_accepted(db_, ok.insert());
  expect_accepted(db_, dirty(resident(ok)).insert());
  expect_accepted(db_, conflicted(ok).insert());
  constexpr const char* content_together = "CHECK constraint failed: (content_version IS NULL AND";
  constexpr const char* presence =
      "CHECK constraint failed: (content_presence = 'online_only') = (content_version IS NULL)";
  constexpr const char* base = "CHECK constraint failed: local_mutation_state = 'clean'";
  constexpr const char* conflict = "CHECK constraint failed: conflict_state = 'none' OR";
  constexpr const char* tombstone = "CHECK constraint failed: NOT (remote_lifecycle = 'tombstoned'";
  constexpr const char* missing = "CHECK constraint failed: placeholder_presence <> 'missing'";

  expect_refused(
      db_,
      {
          {"empty item id", ok.with("item_id", "''").insert(),
           "CHECK constraint failed: length(item_id) BETWEEN 1 AND 1024"},
          {"item id of 1025 characters", ok.with("item_id", "'" + std::string(1025, 'i') + "'").insert(),
           "CHECK constraint failed: length(item_id) BETWEEN 1 AND 1024"},
          {"scope id of 1025 characters", ok.with("scope_id", "'" + std::string(1025, 's') + "'").insert(),
           "CHECK constraint failed: length(scope_id) BETWEEN 1 AND 1024"},
          {"negative applied revision", ok.with("applied_revision", "-1").insert(),
           "CHECK constraint failed: applied_revision >= 0"},
          {"negative content version", resident(ok).with("content_version", "-1").insert(),
           "CHECK constraint failed: content_version >= 0"},
          {"negative bound revision", resident(ok).with("content_bound_revision", "-1").insert(),
           "CHECK constraint failed: content_bound_revision >= 0"},
          {"empty content fingerprint", resident(ok).with("content_fingerprint", "''").insert(),
           "CHECK constraint failed: length(content_fingerprint) BETWEEN 1 AND 1024"},
          {"remote lifecycle word", ok.with("remote_lifecycle", "'deleted'").insert(),
           "CHECK constraint failed: remote_lifecycle IN"},
          {"placeholder word", ok.with("placeholder_presence", "'partial'").insert(),
           "CHECK constraint failed: placeholder_presence IN"},
          {"content presence word", ok.with("content_presence", "'hydrated'").insert(),
           "CHECK constraint failed: content_presence IN"},
          {"local mutation word", ok.with("local_mutation_state", "'blocked'").insert(),
           "CHECK constraint failed: local_mutation_state IN"},
          {"pending action word", ok.with("pending_remote_action", "'move'").insert(),
           "CHECK constraint failed: pending_remote_action IN"},
          {"conflict word", conflicted(ok).with("conflict_state", "'conflicted'").insert(),
           "CHECK constraint failed: conflict_state IN"},
          {"pin word", ok.with("pin_intent", "'always'").insert(), "CHECK constraint failed: pin_intent IN"},
          {"negative pending revision", ok.with("pending_revision", "-1").insert(),
           "CHECK constraint failed: pending_revision >= 0"},
          {"negative pending content version", ok.with("pending_content_version", "-1").insert(),
           "CHECK constraint failed: pending_content_version >= 0"},
          {"empty pending fingerprint", ok.with("pending_content_fingerprint", "''").insert(),
           "CHECK constraint failed: length(pending_content_fingerprint) BETWEEN 1 AND 1024"},
          {"empty base fingerprint", ok.with("base_content_fingerprint", "''").insert(),
           "CHECK constraint failed: length(base_content_fingerprint) BETWEEN 1 AND 1024"},
          {"negative base revision on a clean item", ok.with("base_revision", "-1").insert(),
           "CHECK constraint failed: base_revision >= 0"},
          {"negative change sequence on a clean item", ok.with("local_change_sequence", "-1").insert(),
           "CHECK constraint failed: local_change_sequence >= 0"},
          {"identity generation 0", ok.with("platform_identity_generation", "0").insert(),
           "CHECK constraint failed: platform_identity_generation > 0"},
          {"observed placeholder word", ok.with("observed_placeholder_presence", "'gone'").insert(),
           "CHECK constraint failed: observed_placeholder_presence IN"},
          {"observed pin word", ok.with("observed_pin_intent", "'always'").insert(),
           "CHECK constraint failed: observed_pin_intent IN"},
          // 1: local content facts come together.
          {"content version without bound revision", resident(ok).with("content_bound_revision", "NULL").insert(),
           content_together},
          {"content version without fingerprint", resident(ok).with("content_fingerprint", "NULL").insert(),
           content_together},
          {"bound revision alone", ok.with("content_bound_revision", "3").insert(), content_together},
          // 2: online-only exactly when there is no local content.
          {"resident without content version", ok.with("content_presence", "'resident'").insert(), presence},
          {"partially resident without content version", ok.with("content_presence", "'partially_resident'").insert(),
           presence},
          {"online only with a content version", resident(ok).with("content_presence", "'online_only'").insert(),
           presence},
          // 3: a local change carries its whole base.
          {"dirty without base revision", dirty(ok).with("base_revision", "NULL").insert(), base},
          {"dirty without base content version", dirty(ok).with("base_content_version", "NULL").insert(), base},
          {"dirty with base content version 0", dirty(ok).with("base_content_version", "0").insert(), base},
          {"dirty without base fingerprint", dirty(ok).with("base_content_fingerprint", "NULL").insert(), base},
          {"dirty without change sequence", dirty(ok).with("local_change_sequence", "NULL").insert(), base},
          {"dirty with change sequence 0", dirty(ok).with("local_change_sequence", "0").insert(), base},
          {"delete pending without base", ok.with("local_mutation_state", "'delete_pending'").insert(), base},
          // 4: a conflict waits for a remote revision.
          {"conflict with nothing pending", conflicted(ok).with("pending_remote_action", "'none'").insert(), conflict},
          {"conflict without pending revision", conflicted(ok).with("pending_revision", "NULL").insert(), conflict},
          // 5 and 6.
          {"tombstoned clean item waiting for content",
           ok.with("remote_lifecycle", "'tombstoned'").with("pending_remote_action", "'content'").insert(), tombstone},
          {"missing placeholder with resident content", resident(ok).with("placeholder_presence", "'missing'").insert(),
           missing},
          {"missing placeholder partially resident",
           resident(ok)
               .with("placeholder_presence", "'missing'")
               .with("content_presence", "'partially_resident'")
               .insert(),
           missing},
          // Keys.
          {"same item twice", ok.insert() + "; " + ok.insert(),
           "UNIQUE constraint failed: item_runtime_states.root_key, item_runtime_states.item_id"},
          {"unknown root", ok.with("root_key", "'r9'").insert(), fk},
      });
}

TEST_F(SchemaItemRuntime, constraints_refuse_bad_links_ranges_authorizations_and_reservations) {
  exec_ok(db_, item_row().insert());
  exec_ok(db_, item_row().with("item_id", "'i2'").insert());
  const RowSql link = link_row();
  const RowSql range = range_row();
  const RowSql auth = authorization_row();
  const RowSql reservation = reservation_row();
  const RowSql object_reservation = object_reservation_row();
  for (const RowSql* row : {&link, &range, &auth, &reservation, &object_reservation})
    expect_accepted(db_, row->insert());
  constexpr const char* json_rule = "CHECK constraint failed: length(operation_ids_json) BETWEEN 2 AND 65536";
  constexpr const char* owner = "CHECK constraint failed: CASE WHEN reservation_owner_kind = 'local_object'";

  expect_refused(
      db_,
      {
          {"link item id of 1025 characters", link.with("item_id", "'" + std::string(1025, 'i') + "'").insert(),
           "CHECK constraint failed: length(item_id) BETWEEN 1 AND 1024"},
          {"link scope empty", link.with("scope_id", "''").insert(),
           "CHECK constraint failed: length(scope_id) BETWEEN 1 AND 1024"},
          {"link token of 31 bytes", link.with("link_token", blob(31, 0x71)).insert(),
           "CHECK constraint failed: length(link_token) = 32"},
          {"link identity generation 0", link.with("identity_generation", "0").insert(),
           "CHECK constraint failed: identity_generation > 0"},
          {"platform identity of 33 bytes", link.with("platform_local_identity", blob(33, 0xb1)).insert(),
           "CHECK constraint failed: length(platform_local_identity) = 32"},
          {"negative validated usn", link.with("last_validated_usn", "-1").insert(),
           "CHECK constraint failed: last_validated_usn >= 0"},
          {"link state word", link.with("link_state", "'bound'").insert(), "CHECK constraint failed: link_state IN"},
          {"link of an untracked item", link.with("item_id", "'i9'").insert(), fk},
          {"second link of an item", link.insert() + "; " + link.with("link_token", blob(32, 0x72)).insert(),
           "UNIQUE constraint failed: platform_item_links.root_key, platform_item_links.item_id"},
          {"link token used twice", link.insert() + "; " + link.with("item_id", "'i2'").insert(),
           "UNIQUE constraint failed: platform_item_links.root_key, platform_item_links.link_token"},

          {"range ending at its start", range.with("range_end_exclusive", "0").insert(),
           "CHECK constraint failed: range_end_exclusive > range_start"},
          {"range ending before its start", range.with("range_start", "10").with("range_end_exclusive", "5").insert(),
           "CHECK constraint failed: range_end_exclusive > range_start"},
          {"negative range start", range.with("range_start", "-1").insert(),
           "CHECK constraint failed: range_start >= 0"},
          {"negative content revision", range.with("content_revision", "-1").insert(),
           "CHECK constraint failed: content_revision >= 0"},
          {"committed flag 2", range.with("committed", "2").insert(), "CHECK constraint failed: committed IN (0, 1)"},
          {"negative checkpoint revision", range.with("checkpoint_revision", "-1").insert(),
           "CHECK constraint failed: checkpoint_revision >= 0"},
          {"range of an untracked item", range.with("item_id", "'i9'").insert(), fk},

          {"token of 31 bytes", auth.with("authorization_token", blob(31, 0x81)).insert(),
           "CHECK constraint failed: length(authorization_token) = 32"},
          {"empty array with a space", auth.with("operation_ids_json", "'[ ]'").insert(), json_rule},
          {"array with a space after a comma", auth.with("operation_ids_json", "'[\"op1\", \"op2\"]'").insert(),
           json_rule},
          {"an object", auth.with("operation_ids_json", "'{}'").insert(), json_rule},
          {"a string", auth.with("operation_ids_json", "'\"op1\"'").insert(), json_rule},
          {"malformed text", auth.with("operation_ids_json", "'[\"op1\"'").insert(), json_rule},
          {"one character", auth.with("operation_ids_json", "'1'").insert(), json_rule},
          {"over 65536 characters", auth.with("operation_ids_json", "'[\"" + std::string(65534, 'o') + "\"]'").insert(),
           json_rule},
          {"plan generation 0", auth.with("plan_generation", "0").insert(),
           "CHECK constraint failed: plan_generation > 0"},
          {"provider generation 0", auth.with("provider_generation", "0").insert(),
           "CHECK constraint failed: provider_generation > 0"},
          {"state word", auth.with("state", "'done'").insert(), "CHECK constraint failed: state IN"},
          {"second authorization of a root",
           auth.insert() + "; " + auth.with("authorization_token", blob(32, 0x82)).insert(),
           "UNIQUE constraint failed: placeholder_effect_authorizations.root_key"},
          {"token used by another root", auth.insert() + "; " + auth.with("root_key", "'r2'").insert(),
           "UNIQUE constraint failed: placeholder_effect_authorizations.authorization_token"},
          {"authorization of an unknown root", auth.with("root_key", "'r9'").insert(), fk},

          {"empty scope", reservation.with("scope_id", "''").insert(),
           "CHECK constraint failed: length(scope_id) BETWEEN 1 AND 1024"},
          {"parent of 1025 characters",
           reservation.with("parent_identity", "'" + std::string(1025, 'p') + "'").insert(),
           "CHECK constraint failed: length(parent_identity) BETWEEN 1 AND 1024"},
          {"collision key of 4097 characters",
           reservation.with("collision_key", "'" + std::string(4097, 'c') + "'").insert(),
           "CHECK constraint failed: length(collision_key) BETWEEN 1 AND 4096"},
          {"owner kind word", reservation.with("reservation_owner_kind", "'user'").insert(),
           "CHECK constraint failed: reservation_owner_kind IN"},
          {"empty owner id", reservation.with("reservation_owner_id", "''").insert(),
           "CHECK constraint failed: length(reservation_owner_id) BETWEEN 1 AND 1024"},
          {"empty selected name", reservation.with("selected_name", "''").insert(),
           "CHECK constraint failed: length(selected_name) BETWEEN 1 AND 1024"},
          {"owner object id of 31 bytes",
           object_reservation.with("reservation_local_object_id", blob(31, 0xa1)).insert(),
           "CHECK constraint failed: length(reservation_local_object_id) = 32"},
          {"local object owner without its id", object_reservation.with("reservation_local_object_id", "NULL").insert(),
           owner},
          {"local object owner named in upper case",
           object_reservation.with("reservation_owner_id", "'" + upper(hex(32, 0xa1)) + "'").insert(), owner},
          {"local object owner named by another id",
           object_reservation.with("reservation_owner_id", "'" + hex(32, 0xa2) + "'").insert(), owner},
          {"item owner with an object id", reservation.with("reservation_local_object_id", blob(32, 0xa1)).insert(),
           owner},
          {"same slot twice", reservation.insert() + "; " + reservation.with("reservation_owner_id", "'i2'").insert(),
           "UNIQUE constraint failed: namespace_reservations.root_key, namespace_reservations.scope_id, "
           "namespace_reservations.parent_identity, namespace_reservations.collision_key"},
          {"second slot of one local object",
           object_reservation.insert() + "; " + object_reservation.with("collision_key", "'c.txt'").insert(),
           "UNIQUE constraint failed: namespace_reservations.root_key, "
           "namespace_reservations.reservation_local_object_id"},
          {"owner object unknown",
           object_reservation.with("reservation_local_object_id", blob(32, 0xa9))
               .with("reservation_owner_id", "'" + hex(32, 0xa9) + "'")
               .insert(),
           fk},
          {"reservation of an unknown root", reservation.with("root_key", "'r9'").insert(), fk},

          {"history digest of 31 bytes",
           "INSERT INTO local_mutation_plan_reservation_history VALUES ('r1', 'op1', " + blob(31, 0x91) + ")",
           "CHECK constraint failed: length(reservation_binding_digest) = 32"},
          {"history of an unknown operation", history_row("op9"), fk},
          {"second history row of an operation", history_row("op1") + "; " + history_row("op1"),
           "UNIQUE constraint failed: local_mutation_plan_reservation_history.root_key, "
           "local_mutation_plan_reservation_history.operation_id"},
      });
}

TEST_F(SchemaItemRuntime, reservation_history_is_append_only) {
  exec_ok(db_, history_row("op1"));
  run_steps(db_, {
                     {"rewritten unchanged", "",
                      "UPDATE local_mutation_plan_reservation_history SET reservation_binding_digest = "
                      "reservation_binding_digest",
                      "local plan reservation history is immutable"},
                     {"re-pointed", "", "UPDATE local_mutation_plan_reservation_history SET operation_id = 'op2'",
                      "local plan reservation history is immutable"},
                     {"deleted", "", "DELETE FROM local_mutation_plan_reservation_history",
                      "local plan reservation history is retained"},
                     {"its operation deleted", "", "DELETE FROM operation_tasks WHERE operation_id = 'op1'", fk},
                 });
}

TEST_F(SchemaItemRuntime, item_and_root_deletes_cascade_to_runtime_rows_but_not_past_local_objects) {
  // Root r2 carries one row of each cascading table.
  auto in_r2 = [](const RowSql& row) { return row.with("root_key", "'r2'").insert(); };
  exec_ok(db_, in_r2(item_row()));
  exec_ok(db_, in_r2(item_row().with("item_id", "'i2'")));
  exec_ok(db_, in_r2(link_row()));
  exec_ok(db_, in_r2(range_row()));
  exec_ok(db_, in_r2(range_row().with("range_start", "10").with("range_end_exclusive", "20")));
  exec_ok(db_, in_r2(authorization_row()));
  exec_ok(db_, in_r2(reservation_row()));
  auto rows_of_r2 = [&] {
    return count(
        "SELECT (SELECT count(*) FROM item_runtime_states WHERE root_key = 'r2') * 10000 + "
        "(SELECT count(*) FROM platform_item_links WHERE root_key = 'r2') * 1000 + "
        "(SELECT count(*) FROM resident_ranges WHERE root_key = 'r2') * 100 + "
        "(SELECT count(*) FROM placeholder_effect_authorizations WHERE root_key = 'r2') * 10 + "
        "(SELECT count(*) FROM namespace_reservations WHERE root_key = 'r2')");
  };
  EXPECT_EQ(rows_of_r2(), 21211);

  // A local object linked to an item holds the item, and through it the root.
  exec_ok(db_, local_object("r2", 0xa2, "'i2'"));
  exec_refused(db_, "DELETE FROM item_runtime_states WHERE root_key = 'r2' AND item_id = 'i2'", fk);
  exec_refused(db_, "DELETE FROM sync_roots WHERE root_key = 'r2'", fk);
  EXPECT_EQ(rows_of_r2(), 21211);

  // The item takes its link and ranges along.
  exec_ok(db_, "DELETE FROM item_runtime_states WHERE root_key = 'r2' AND item_id = 'i1'");
  EXPECT_EQ(rows_of_r2(), 10011);

  // A reservation holds its owning object.
  exec_ok(db_, in_r2(object_reservation_row()
                         .with("reservation_local_object_id", blob(32, 0xa2))
                         .with("reservation_owner_id", "'" + hex(32, 0xa2) + "'")));
  exec_refused(db_, "DELETE FROM local_objects WHERE root_key = 'r2'", fk);

  // Without the object the root goes, with every cascaded row.
  exec_ok(db_, "DELETE FROM namespace_reservations WHERE reservation_owner_kind = 'local_object'");
  exec_ok(db_, "DELETE FROM local_objects WHERE root_key = 'r2'");
  exec_ok(db_, "DELETE FROM sync_roots WHERE root_key = 'r2'");
  EXPECT_EQ(rows_of_r2(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sync_roots"), 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

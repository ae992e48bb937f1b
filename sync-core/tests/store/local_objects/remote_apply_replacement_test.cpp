#include "store/local_objects/remote_apply_replacement.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/remote_apply/settlement.h"
#include "store/operation_store/thread_diagnostics.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::AcknowledgedContentBinding;
using core::AcknowledgedFileFacts;
using core::AcknowledgedRemoteApply;
using core::PlatformKeyKind;
using core::RemoteApplyEffect;
using core::StoredPreparedRemoteApplyContext;
using core::StoreErrorCategory;

constexpr std::uint64_t epoch_100ns = 116444736000000000ULL;

class RefusingRandom : public core::RandomSource {
 public:
  std::expected<void, core::RandomSourceError> fill(std::span<std::uint8_t>) override {
    return std::unexpected(core::RandomSourceError{});
  }
};

// The fixture's file, with its removal replaced by a metadata update
// ("apply-op-1", revision 8, generation 2 -> 3) that the platform has
// acknowledged at USN 600. The file sits directly under the scope root or,
// with `under_folder`, in the folder "docs" on the same volume.
class RemoteApplyReplacementTest : public LocalObjectStoreTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    prepare(false);
  }

  void prepare(bool under_folder) {
    seed(under_folder);
    run("DELETE FROM remote_apply_lease_facts; DELETE FROM remote_apply_checkpoints;"
        "DELETE FROM operation_attempts; DELETE FROM operation_tasks;"
        "INSERT INTO operation_tasks VALUES ('root-a','apply-op-1','plan',1,'apply_remote_placement',"
        "'remote_apply','p2_safety','[]','[\"item-1\"]',8,'[]','{}','idem-apply-op-1',0);"
        "INSERT INTO operation_attempts VALUES ('root-a','apply-op-1',1,'running',4,NULL,1000,NULL,0,NULL,0);"
        "INSERT INTO remote_apply_checkpoints VALUES ('root-a','apply-op-1','idem-apply-op-1',1,'item-1',8," +
        x(token_hex) + ",3,'update_online_only','online_only','platform_acknowledged',NULL,NULL);"
        "INSERT INTO remote_apply_lease_facts VALUES ('root-a','apply-op-1',1," + x(file_key_hex) + ",2,3," +
        x(tag_hex) + ",X'00'," +
        (under_folder ? "'platform_local_identity',NULL," + x(folder_key_hex) + "," + x(folder_identity_hex)
                      : std::string("'scope_root_relative','/',NULL,NULL")) +
        ",'a.txt','file',5,0,500,NULL,NULL);"
        "UPDATE item_runtime_states SET pending_remote_action='metadata' WHERE item_id='item-1';"
        "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
        "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','docs','item','folder-1',NULL,"
        "'docs');"
        "UPDATE local_objects SET journal_id=X'0102030405060709' WHERE kind='folder';");
  }

  static AcknowledgedRemoteApply apply() {
    AcknowledgedFileFacts f;
    f.platform_key = key_of(PlatformKeyKind::file, 0x4b);
    f.protected_component = "a.txt";
    f.creation_evidence = 100;
    f.modified_100ns = epoch_100ns;
    f.logical_size = 5;
    f.journal_id = {1, 2, 3, 4, 5, 6, 7, 9};
    f.observed_usn = 600;
    f.parent_platform_key = key_of(PlatformKeyKind::folder, 0x5a);
    f.parent_creation_evidence = 0;
    f.acknowledged_usn = 600;
    AcknowledgedRemoteApply a;
    a.acknowledged = true;
    a.operation_id = "apply-op-1";
    a.attempt_number = 1;
    a.item_id = "item-1";
    a.revision = 8;
    a.identity_generation = 3;
    a.effect = RemoteApplyEffect::update_online_only;
    a.facts = f;
    return a;
  }

  // Runs the replacement in its own write transaction, committed only on
  // success, as the remote-apply commits do.
  std::expected<void, core::StoreError> replace(const AcknowledgedRemoteApply& a) {
    return replace_in(store(), a);
  }
  // Inside a case's savepoint the call runs in that open transaction.
  std::expected<void, core::StoreError> replace_inside(const AcknowledgedRemoteApply& a) {
    return core::replace_local_object_after_remote_apply(store(), as_root("root-a"), a, 5000);
  }
  static std::expected<void, core::StoreError> replace_in(core::StateStore& s, const AcknowledgedRemoteApply& a) {
    auto tx = s.connection().begin(core::sql::TransactionBehavior::immediate);
    EXPECT_TRUE(tx.has_value());
    auto r = core::replace_local_object_after_remote_apply(s, as_root("root-a"), a, 5000);
    if (r) EXPECT_TRUE(tx->commit().has_value());
    return r;
  }

  std::string new_row(const std::string& columns) {
    return text("SELECT (" + columns + ") || '' FROM local_objects WHERE linked_item_id='item-1' AND lifecycle='present'");
  }
};

TEST_F(RemoteApplyReplacementTest, replaces_the_object_by_a_new_incarnation) {
  auto replaced = replace(apply());
  ASSERT_TRUE(replaced.has_value()) << replaced.error().describe();
  EXPECT_EQ(core::read_thread_diagnostic_word(), 29u);

  EXPECT_EQ(text("SELECT lifecycle || '/' || dirty_state FROM local_objects WHERE local_object_id=" + x(object_id_hex)),
            "replaced/clean");
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM local_objects WHERE linked_item_id='item-1' AND lifecycle='present'"), "1");
  EXPECT_NE(new_row("lower(hex(local_object_id))"), object_id_hex);
  EXPECT_EQ(new_row("lower(hex(platform_key)) || '|' || platform_identity_generation || '|' || creation_evidence ||"
                    " '|' || lower(hex(journal_id)) || '|' || observed_usn || '|' || kind || '|' || dirty_state || '|' ||"
                    " linked_scope_id || '|' || current_size || '|' || current_modified_100ns || '|' ||"
                    " local_change_sequence || '|' || last_event_id || '|' || last_event_unix_ms || '|' || last_order"),
            file_key_hex + "|3|100|0102030405060709|600|file|clean|scope-1|5|" + std::to_string(epoch_100ns) +
                "|1|ev-1|0|1");
  EXPECT_EQ(new_row("current_placement"), object_placement(false));
  // No content bound and no base before: the base stays absent.
  EXPECT_EQ(new_row("quote(base_remote_revision) || quote(base_content_size) || quote(base_fingerprint) ||"
                    " quote(base_content_version)"),
            "NULLNULLNULLNULL");
  EXPECT_EQ(text("SELECT next_local_observation_order || '' FROM sync_roots WHERE root_key='root-a'"), "2");
  EXPECT_EQ(text("SELECT quote(base_revision) FROM item_runtime_states WHERE item_id='item-1'"), "NULL");
}

TEST_F(RemoteApplyReplacementTest, bound_content_becomes_the_base_of_object_and_item) {
  auto a = apply();
  a.content_binding = AcknowledgedContentBinding{"0123456789abcdef0123456789abcdef", 6, 5};
  ASSERT_TRUE(replace(a).has_value());
  EXPECT_EQ(new_row("base_remote_revision || '|' || base_content_size || '|' || base_fingerprint || '|' ||"
                    " base_content_version"),
            "8|5|0123456789abcdef0123456789abcdef|6");
  EXPECT_EQ(text("SELECT base_revision || '|' || base_content_version || '|' || base_content_fingerprint"
                 " FROM item_runtime_states WHERE item_id='item-1'"),
            "8|6|0123456789abcdef0123456789abcdef");
}

TEST_F(RemoteApplyReplacementTest, metadata_update_moves_a_bound_base_forward) {
  run("UPDATE local_objects SET base_remote_revision=7,base_content_size=5,base_fingerprint='fp',"
      "base_content_version=5 WHERE local_object_id=" + x(object_id_hex) + ";"
      "UPDATE item_runtime_states SET applied_revision=7,content_version=5,content_bound_revision=7,"
      "content_fingerprint='fp',content_presence='resident',base_revision=7,base_content_version=5,"
      "base_content_fingerprint='fp' WHERE item_id='item-1';");
  auto a = apply();
  a.advance_base = true;
  ASSERT_TRUE(replace(a).has_value());
  EXPECT_EQ(new_row("base_remote_revision || '|' || base_content_size || '|' || base_fingerprint || '|' ||"
                    " base_content_version"),
            "8|5|fp|5");
  EXPECT_EQ(text("SELECT base_revision || '' FROM item_runtime_states WHERE item_id='item-1'"), "8");
}

TEST_F(RemoteApplyReplacementTest, base_does_not_move_without_its_bound_content) {
  // The object carries a base, but the item holds no bound content.
  run("UPDATE local_objects SET base_remote_revision=7,base_content_size=5,base_fingerprint='fp',"
      "base_content_version=5 WHERE local_object_id=" + x(object_id_hex) + ";");
  const std::string before = snapshot();
  auto a = apply();
  a.advance_base = true;
  auto r = replace(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(core::read_thread_diagnostic_word(), 29u);
  EXPECT_EQ(snapshot(), before);

  a.advance_base = false;
  ASSERT_TRUE(replace(a).has_value());
  EXPECT_EQ(new_row("base_remote_revision"), "7");
}

TEST_F(RemoteApplyReplacementTest, refusals_write_nothing_and_leave_their_stage) {
  struct Case {
    const char* name;
    std::function<void(AcknowledgedRemoteApply&)> change_apply;
    std::string change_store;  // SQL run before the call
    std::uint32_t code;
  };
  auto facts = [](std::function<void(AcknowledgedFileFacts&)> f) {
    return [f](AcknowledgedRemoteApply& a) { f(*a.facts); };
  };
  const std::string old_row = "UPDATE local_objects SET ";
  const std::string this_object = " WHERE local_object_id=" + x(object_id_hex) + ";";
  // A second incarnation of the same file, kept as history.
  const std::string history = "INSERT INTO local_objects SELECT root_key," + x(hex(32, 0x0b)) +
                              ",platform_key,9,creation_evidence,journal_id,observed_usn,kind,'replaced',dirty_state,"
                              "linked_item_id,linked_scope_id,current_placement,current_size,current_modified_100ns,"
                              "local_change_sequence,NULL,NULL,NULL,NULL,last_event_id,last_event_unix_ms,last_order"
                              " FROM local_objects" +
                              this_object;
  // A settled content change of the object, at its current identity.
  const std::string journal = "INSERT INTO local_observation_journal VALUES ('root-a','ev-c'," + x(object_id_hex) +
                              ",1,'cfapi','content_modified'," + x(file_key_hex) +
                              ",2,100,X'0102030405060709',500,5,0,NULL,NULL,NULL,NULL,NULL,'settled',0,100," +
                              x(hex(32, 0x33)) + ");";
  const std::vector<Case> cases = {
      {"no facts", [](auto& a) { a.facts.reset(); }, "", 5},
      {"no operation id", [](auto& a) { a.operation_id.reset(); }, "", 6},
      {"not acknowledged", [](auto& a) { a.acknowledged = false; }, "", 7},
      {"modified time not a whole millisecond", facts([](auto& f) { f.modified_100ns = epoch_100ns + 1; }), "", 8},
      {"modified time before 1970", facts([](auto& f) { f.modified_100ns = epoch_100ns - 10000; }), "", 8},
      {"acknowledged USN 0", facts([](auto& f) { f.acknowledged_usn = 0; }), "", 9},
      {"acknowledged USN differs from the observed one", facts([](auto& f) {
         f.acknowledged_usn = 41;
         f.observed_usn = 42;
       }),
       "", 9},
      {"journal id all zero", facts([](auto& f) { f.journal_id = {}; }), "", 9},
      {"no object with the key", facts([](auto& f) { f.platform_key = key_of(PlatformKeyKind::file, 0x4c); }), "",
       11},
      {"other creation evidence", facts([](auto& f) { f.creation_evidence = 101; }), "", 12},
      {"object dirty", {}, old_row + "dirty_state='dirty'" + this_object, 13},
      {"object USN above the acknowledged one", facts([](auto& f) {
         f.acknowledged_usn = 400;
         f.observed_usn = 400;
       }),
       "", 14},
      {"runtime in conflict", {},
       "UPDATE item_runtime_states SET conflict_state='detected' WHERE item_id='item-1';", 15},
      {"checkpoint at another generation", [](auto& a) { a.identity_generation = 4; }, "", 16},
      {"lease promised another time", {}, "UPDATE remote_apply_lease_facts SET modified_unix_ms=1;", 17},
      {"another apply of the link past its effect", {},
       "INSERT INTO operation_tasks VALUES ('root-a','apply-op-2','plan',1,'apply_remote_placement',"
       "'remote_apply','p2_safety','[]','[]',9,'[]','{}','idem-apply-op-2',0);"
       "INSERT INTO operation_attempts VALUES ('root-a','apply-op-2',1,'running',4,NULL,1000,NULL,0,NULL,0);"
       "INSERT INTO remote_apply_checkpoints VALUES ('root-a','apply-op-2','idem-apply-op-2',1,'item-1',9," +
           x(token_hex) + ",3,'update_online_only','online_only','effect_started',NULL,NULL);",
       18},
      {"unechoed rename of the object", {},
       journal +
           "INSERT INTO operation_tasks VALUES ('root-a','echo-op-1','plan',1,'rename_local','metadata','p2_safety',"
           "'[]','[]',8,'[]','{}','idem-echo-op-1',0);"
           "INSERT INTO mutation_echo_expectations VALUES ('root-a',1,'echo-op-1'," + x(hex(32, 0x44)) + "," +
           x(object_id_hex) + ",1,'rename','file','item-1',NULL,8,NULL,NULL,NULL,'pending','pending','pending',"
           "NULL,NULL,0);",
       21},
      {"stable snapshot under a metadata update", {},
       journal + "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",1," + x(file_key_hex) +
           ",2,5,'md5'," + x(hex(16, 0x55)) + ",100,0,X'0102030405060709',500,'stable',NULL,NULL,0);",
       22},
      {"object is the new end of a lane", {},
       history + "INSERT INTO local_replacement_lanes VALUES ('root-a'," + x(hex(32, 0x0b)) + "," +
           x(object_id_hex) + ",NULL);",
       23},
      {"object is the old end of a lane", {},
       history + "INSERT INTO local_replacement_lanes VALUES ('root-a'," + x(object_id_hex) + "," +
           x(hex(32, 0x0b)) + ",NULL);",
       26},
      {"base only partly present", {},
       old_row + "base_remote_revision=7,base_content_size=5,base_fingerprint='fp'" + this_object, 10},
      {"lease names no parent", {},
       "UPDATE remote_apply_lease_facts SET parent_form='none',parent_relative_path=NULL;", 28},
      {"lease parent is not the scope root", {}, "UPDATE remote_apply_lease_facts SET parent_relative_path='docs';",
       28},
      {"number too large for the store", [](auto& a) { a.revision = 1ULL << 63; }, "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT case_setup;" + c.change_store);
    const std::string before = snapshot();
    auto a = apply();
    if (c.change_apply) c.change_apply(a);
    auto r = replace_inside(a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(core::read_thread_diagnostic_word(), c.code);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO case_setup; RELEASE case_setup;");
  }
  // The untouched fixture still replaces: every case failed for its own reason.
  ASSERT_TRUE(replace(apply()).has_value());
}

class RemoteApplyReplacementInFolderTest : public RemoteApplyReplacementTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    prepare(true);
  }
  static AcknowledgedRemoteApply in_folder() {
    auto a = apply();
    a.facts->parent_platform_key = key_of(PlatformKeyKind::folder, 0x50);
    a.facts->parent_creation_evidence = 555;
    return a;
  }
};

TEST_F(RemoteApplyReplacementInFolderTest, replaces_a_file_whose_parent_folder_is_settled) {
  auto replaced = replace(in_folder());
  ASSERT_TRUE(replaced.has_value()) << replaced.error().describe();
  EXPECT_EQ(new_row("current_placement"), object_placement(true));
  EXPECT_EQ(new_row("platform_identity_generation || '|' || observed_usn"), "3|600");
}

TEST_F(RemoteApplyReplacementInFolderTest, parent_refusals_write_nothing) {
  struct Case {
    const char* name;
    std::string change_store;
    std::function<void(AcknowledgedRemoteApply&)> change_apply;
  };
  const std::vector<Case> cases = {
      {"acknowledged parent is not the leased one", "",
       [](auto& a) { a.facts->parent_platform_key = key_of(PlatformKeyKind::folder, 0x51); }},
      {"parent folder identity moved",
       "UPDATE remote_apply_lease_facts SET parent_expected_identity=" + x(std::string(128, '0')) + ";", {}},
      {"parent folder on another volume", "UPDATE local_objects SET journal_id=X'0102030405060708' WHERE kind='folder';",
       {}},
      {"parent folder of another creation", "", [](auto& a) { a.facts->parent_creation_evidence = 556; }},
      {"parent folder dirty", "UPDATE local_objects SET dirty_state='dirty' WHERE kind='folder';", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT case_setup;" + c.change_store);
    const std::string before = snapshot();
    auto a = in_folder();
    if (c.change_apply) c.change_apply(a);
    auto r = replace_inside(a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(core::read_thread_diagnostic_word(), 28u);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO case_setup; RELEASE case_setup;");
  }
}

TEST_F(RemoteApplyReplacementTest, failed_commit_keeps_the_old_object) {
  {
    auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(core::replace_local_object_after_remote_apply(store(), as_root("root-a"), apply(), 5000).has_value());
    conn().fail_next_commit_for_testing();
    ASSERT_FALSE(tx->commit().has_value());
  }
  EXPECT_EQ(text("SELECT lifecycle FROM local_objects WHERE local_object_id=" + x(object_id_hex)), "present");
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM local_objects WHERE linked_item_id='item-1'"), "1");
  EXPECT_EQ(text("SELECT next_local_observation_order || '' FROM sync_roots"), "1");
  // The same acknowledgement applies once when committed again.
  ASSERT_TRUE(replace(apply()).has_value());
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM local_objects WHERE linked_item_id='item-1'"), "2");
  EXPECT_FALSE(replace(apply()).has_value());
}

TEST_F(RemoteApplyReplacementTest, identity_already_replaced_by_another_key_is_inconsistent) {
  run("INSERT INTO local_objects SELECT root_key," + x(hex(32, 0x0c)) + "," + x(key_hex(PlatformKeyKind::file, 0x4d)) +
      ",1,creation_evidence,journal_id,observed_usn,kind,'present',dirty_state,NULL,NULL,current_placement,"
      "current_size,current_modified_100ns,local_change_sequence,NULL,NULL,NULL,NULL,last_event_id,"
      "last_event_unix_ms,last_order FROM local_objects WHERE local_object_id=" + x(object_id_hex) + ";"
      "INSERT INTO local_replacement_lanes VALUES ('root-a'," + x(object_id_hex) + "," + x(hex(32, 0x0c)) + ",NULL);");
  const std::string before = snapshot();
  auto r = replace(apply());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RemoteApplyReplacementTest, refusing_random_source_fails_before_any_write) {
  // A second handle on the same file whose random source refuses; opened
  // without the open-time checks, which do not accept local objects yet.
  auto raw = core::sql::Connection::open(dir_.file("sync-state.sqlite"), core::sql::OpenMode::read_write);
  ASSERT_TRUE(raw.has_value());
  core::StateStore other(std::move(*raw), 0, std::make_shared<core::StoreChangeCounter>(),
                         std::make_shared<RefusingRandom>());
  const std::string before = snapshot();
  auto r = replace_in(other, apply());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::not_found) << r.error().describe();
  EXPECT_EQ(snapshot(), before);
}

// The same acknowledged update, overtaken meanwhile by revision 9 of the
// item: the checkpoint keeps the context its lease was prepared with.
class RemoteApplyContextReplacementTest : public RemoteApplyReplacementTest {
 protected:
  void SetUp() override {
    RemoteApplyReplacementTest::SetUp();
    run("UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1';"
        "UPDATE item_runtime_states SET pending_revision=9 WHERE item_id='item-1';");
    store_context(context());
  }

  // What the lease of the fixture promised, in its stored form.
  static StoredPreparedRemoteApplyContext context() {
    StoredPreparedRemoteApplyContext c;
    const auto key = key_of(PlatformKeyKind::file, 0x4b);
    c.source_file_key = std::vector<std::uint8_t>(key.view().begin(), key.view().end());
    c.prior_identity_generation = 2;
    c.target_identity_generation = 3;
    c.target_file_identity = {0};
    c.protected_component = "a.txt";
    c.item_kind = core::RemoteItemKind::file;
    c.logical_size = 5;
    c.modified_unix_ms = 0;
    c.expected_usn = 500;
    return c;
  }

  void store_context(const StoredPreparedRemoteApplyContext& c) { store_context_text("'" + core::json::write(c) + "'"); }
  void store_context_text(const std::string& literal) {
    run("UPDATE remote_apply_checkpoints SET prepared_context_json=" + literal + " WHERE operation_id='apply-op-1';");
  }

  std::expected<void, core::StoreError> replace_with(const AcknowledgedRemoteApply& a,
                                                     const StoredPreparedRemoteApplyContext& c) {
    auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
    EXPECT_TRUE(tx.has_value());
    auto r = core::replace_local_object_after_remote_apply(store(), as_root("root-a"), a, c, 5000);
    if (r) EXPECT_TRUE(tx->commit().has_value());
    return r;
  }
};

TEST_F(RemoteApplyContextReplacementTest, overtaken_apply_is_replaced_only_against_its_stored_context) {
  // Without the context the item's newer revision keeps the object.
  const std::string before = snapshot();
  auto plain = replace(apply());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(core::read_thread_diagnostic_word(), 16u);
  EXPECT_EQ(snapshot(), before);

  auto replaced = replace_with(apply(), context());
  ASSERT_TRUE(replaced.has_value()) << replaced.error().describe();
  EXPECT_EQ(core::read_thread_diagnostic_word(), 29u);
  EXPECT_EQ(lifecycle(), "replaced");
  EXPECT_EQ(new_row("platform_identity_generation || '|' || observed_usn || '|' || current_size || '|' ||"
                    " local_change_sequence"),
            "3|600|5|1");
  EXPECT_EQ(new_row("current_placement"), object_placement(false));
  EXPECT_EQ(text("SELECT next_local_observation_order || '' FROM sync_roots WHERE root_key='root-a'"), "2");
  // The newer revision is still what the item waits for.
  EXPECT_EQ(text("SELECT pending_revision || '/' || pending_remote_action FROM item_runtime_states"
                 " WHERE item_id='item-1'"),
            "9/metadata");
}

TEST_F(RemoteApplyContextReplacementTest, bound_content_is_matched_in_either_stored_form) {
  auto a = apply();
  a.content_binding = AcknowledgedContentBinding{std::string(64, 'a'), 6, 5};
  const std::vector<std::uint8_t> digest(32, 0xaa);
  // Stored in the older form, handed over in the newer one.
  auto stored = context();
  stored.exact_content_binding = core::StoredExactRemoteContentBinding(
      core::StoredLegacyExactRemoteContentBinding{6, digest, 5});
  store_context(stored);
  auto supplied = context();
  supplied.exact_content_binding = core::StoredExactRemoteContentBinding(
      core::StoredCanonicalExactRemoteContentBinding{{}, 6, "sha256", digest, 5});
  auto replaced = replace_with(a, supplied);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().describe();
  EXPECT_EQ(new_row("base_remote_revision || '|' || base_content_size || '|' || base_fingerprint || '|' ||"
                    " base_content_version"),
            "8|5|" + std::string(64, 'a') + "|6");
}

TEST_F(RemoteApplyContextReplacementTest, context_mismatches_write_nothing) {
  using Context = StoredPreparedRemoteApplyContext;
  struct Case {
    const char* name;
    std::function<void(Context&)> both;      // stored and supplied alike
    std::function<void(Context&)> supplied;  // the supplied one only
    std::function<void(AcknowledgedRemoteApply&)> change_apply;
    std::string change_store;
    std::uint32_t code = 4;
  };
  auto md5 = [](Context& c) {
    c.exact_content_binding = core::StoredExactRemoteContentBinding(
        core::StoredCanonicalExactRemoteContentBinding{{}, 6, "md5", std::vector<std::uint8_t>(16, 0xaa), 5});
  };
  auto binds = [](std::string fingerprint) {
    return [fingerprint](AcknowledgedRemoteApply& a) { a.content_binding = AcknowledgedContentBinding{fingerprint, 6, 5}; };
  };
  const std::vector<Case> cases = {
      {"supplied context differs from the stored one", {}, [](Context& c) { c.expected_usn = 499; }, {}, ""},
      {"checkpoint keeps no context", {}, {}, {}, "UPDATE remote_apply_checkpoints SET prepared_context_json=NULL;"},
      {"checkpoint not acknowledged", {}, {}, {}, "UPDATE remote_apply_checkpoints SET phase='effect_started';"},
      {"checkpoint already settled", {}, {}, {},
       "UPDATE remote_apply_checkpoints SET terminal_disposition='superseded_newer_revision';"},
      {"apply of another revision", {}, {}, [](auto& a) { a.revision = 9; }, ""},
      {"apply of another effect", {}, {}, [](auto& a) { a.effect = RemoteApplyEffect::invalidate_online_only; }, ""},
      {"apply of another attempt", {}, {}, [](auto& a) { a.attempt_number = 2; }, ""},
      {"context names another file",
       [](Context& c) { c.source_file_key = std::vector<std::uint8_t>(32, 0x4c); }, {}, {}, ""},
      {"context names no file", [](Context& c) { c.source_file_key.reset(); }, {}, {}, ""},
      {"context expects no USN", [](Context& c) { c.expected_usn.reset(); }, {}, {}, ""},
      {"context expects USN 0", [](Context& c) { c.expected_usn = 0; }, {}, {}, ""},
      {"context expects a USN past the acknowledged one", [](Context& c) { c.expected_usn = 601; }, {}, {}, ""},
      {"context protects another name", [](Context& c) { c.protected_component = "b.txt"; }, {}, {}, ""},
      {"context of another size", [](Context& c) { c.logical_size = 6; }, {}, {}, ""},
      {"context of another time", [](Context& c) { c.modified_unix_ms = 1; }, {}, {}, ""},
      {"content bound but none in the context", {}, {}, binds(std::string(32, 'a')), ""},
      {"content of another digest", md5, {}, binds(std::string(32, 'b')), ""},
      {"content of another algorithm", md5, {}, binds(std::string(64, 'a')), ""},
      {"content of another version",
       [](Context& c) {
         c.exact_content_binding = core::StoredExactRemoteContentBinding(core::StoredCanonicalExactRemoteContentBinding{
             {}, 7, "md5", std::vector<std::uint8_t>(16, 0xaa), 5});
       },
       {}, binds(std::string(32, 'a')), ""},
      {"unparsable fingerprint", md5, {}, binds("not a digest"), ""},
      {"object no longer where the acknowledgement puts it", {}, {}, {},
       "UPDATE local_objects SET current_placement='" + placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex) +
           "';",
       27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT case_setup;");
    auto stored = context();
    if (c.both) c.both(stored);
    store_context(stored);
    run(c.change_store);
    auto supplied = stored;
    if (c.supplied) c.supplied(supplied);
    auto a = apply();
    if (c.change_apply) c.change_apply(a);
    const std::string before = snapshot();
    auto r = core::replace_local_object_after_remote_apply(store(), as_root("root-a"), a, supplied, 5000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(core::read_thread_diagnostic_word(), c.code);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO case_setup; RELEASE case_setup;");
  }
  ASSERT_TRUE(replace_with(apply(), context()).has_value());
}

// A relocation of resident, bound content overtaken by revision 9: with no
// refresh depending on it, the base follows the relocation to revision 8
// and the newer revision stays pending.
TEST_F(RemoteApplyContextReplacementTest, overtaken_relocation_advances_the_base_with_its_content) {
  run("UPDATE local_objects SET base_remote_revision=7,base_content_size=5,base_fingerprint='fp',"
      "base_content_version=5 WHERE local_object_id=" + x(object_id_hex) + ";"
      "UPDATE item_runtime_states SET applied_revision=7,content_version=5,content_bound_revision=7,"
      "content_fingerprint='fp',content_presence='resident',base_revision=7,base_content_version=5,"
      "base_content_fingerprint='fp' WHERE item_id='item-1';"
      "UPDATE remote_apply_checkpoints SET effect='relocate_same_link',expected_prior_presence='resident'"
      " WHERE operation_id='apply-op-1';");
  auto a = apply();
  a.effect = RemoteApplyEffect::relocate_same_link;
  a.advance_base = true;

  // A refresh planned from the same events for the same revision still
  // depends on the relocation: the base stays where it is.
  run("SAVEPOINT dependent;"
      "INSERT INTO operation_tasks VALUES ('root-a','refresh-op-1','plan',1,'refresh_resident_content',"
      "'remote_apply','p2_safety','[]','[\"item-1\"]',8,'[]','{}','idem-refresh-op-1',0);");
  auto kept = core::replace_local_object_after_remote_apply(store(), as_root("root-a"), a, context(), 5000);
  ASSERT_TRUE(kept.has_value()) << kept.error().describe();
  EXPECT_EQ(new_row("base_remote_revision || '|' || base_content_size || '|' || base_fingerprint || '|' ||"
                    " base_content_version"),
            "7|5|fp|5");
  EXPECT_EQ(text("SELECT base_revision || '' FROM item_runtime_states WHERE item_id='item-1'"), "7");
  run("ROLLBACK TO dependent; RELEASE dependent;");

  auto replaced = replace_with(a, context());
  ASSERT_TRUE(replaced.has_value()) << replaced.error().describe();
  EXPECT_EQ(lifecycle(), "replaced");
  EXPECT_EQ(new_row("base_remote_revision || '|' || base_content_size || '|' || base_fingerprint || '|' ||"
                    " base_content_version"),
            "8|5|fp|5");
  EXPECT_EQ(text("SELECT base_revision || '/' || base_content_version || '/' || base_content_fingerprint || '/' ||"
                 " pending_revision || '/' || pending_remote_action FROM item_runtime_states WHERE item_id='item-1'"),
            "8/5/fp/9/metadata");
}

TEST_F(RemoteApplyContextReplacementTest, unreadable_stored_context_is_inconsistent) {
  store_context_text("'{\"source_file_key\":null}'");
  const std::string before = snapshot();
  auto r = replace_with(apply(), context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data) << r.error().describe();
  EXPECT_EQ(snapshot(), before);
}

// The settlement of an acknowledgement that a newer revision overtook proves
// the replaced file against the checkpoint's stored context, commits the
// apply at its own revision and leaves the newer one pending.
TEST_F(RemoteApplyContextReplacementTest, overtaken_settlement_records_the_replaced_file) {
  core::RemoteApplyCheckpointRecord checkpoint;
  checkpoint.operation_id = "apply-op-1";
  checkpoint.idempotency_key = "idem-apply-op-1";
  checkpoint.item_id = "item-1";
  checkpoint.attempt_number = 1;
  checkpoint.revision = 8;
  core::LinkToken::Bytes token{};
  token.fill(0x11);  // the fixture's link token
  checkpoint.link_token = core::LinkToken(token);
  checkpoint.identity_generation = 3;
  checkpoint.effect = RemoteApplyEffect::update_online_only;
  checkpoint.expected_prior_presence = core::ContentPresence::online_only;
  checkpoint.phase = core::RemoteApplyPhase::platform_acknowledged;
  core::RemoteApplyOutcome o;
  o.kind = core::RemoteApplyOutcomeKind::acknowledged;
  o.acknowledgement.checkpoint = checkpoint;
  o.acknowledgement.acknowledged = true;
  o.acknowledgement.local_object =
      core::RemoteApplyLocalObjectFacts{key_of(PlatformKeyKind::file, 0x4b), 600, apply().facts};

  auto settled = core::settle_remote_apply_outcome(store(), as_root("root-a"), checkpoint, o, 5000);
  ASSERT_TRUE(settled.has_value()) << settled.error().describe();
  EXPECT_EQ(lifecycle(), "replaced");
  EXPECT_EQ(new_row("platform_identity_generation || '|' || observed_usn"), "3|600");
  EXPECT_EQ(text("SELECT last_validated_usn || '/' || identity_generation FROM platform_item_links"
                 " WHERE item_id='item-1'"),
            "600/3");
  EXPECT_EQ(text("SELECT applied_revision || '/' || pending_revision || '/' || pending_remote_action"
                 " FROM item_runtime_states WHERE item_id='item-1'"),
            "8/9/metadata");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

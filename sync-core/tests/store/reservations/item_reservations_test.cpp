#include "store/reservations/item_reservations.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/open/open_validators.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"
#include "support/written_rows_store.h"
#include "support/attempt_move_watch.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::ReservationRefusal;
using core::StoreErrorCategory;

// Two scopes: "s1" at the sync root ("/") and "s2" at "/Team Docs", each with
// its root folder. In s1: folder "f1" (tree name "Projects Renamed", reserved
// as "Projects"), file "i1" "Report.TXT" inside it, file "i0" "Notes.md"
// directly under the scope root. In s2: file "j1" "Plan.txt" under its root.
// Only f1 holds a reservation at the start.
class ItemReservationTest : public TempDirTest {
 public:
  std::string path() const { return dir_.file(db_name_); }

  void SetUp() override {
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
    exec("INSERT INTO sync_roots (root_key) VALUES ('root-a')");
    exec("INSERT INTO sync_scopes VALUES ('root-a', 's1', '/', 'owner')");
    exec("INSERT INTO sync_scopes VALUES ('root-a', 's2', '/Team Docs', 'collaborator')");
    add_item("root-1", std::nullopt, "s1", "folder", "Root One");
    add_item("root-2", std::nullopt, "s2", "folder", "Root Two");
    exec("INSERT INTO scope_root_identities VALUES ('root-a', 's1', 'root-1')");
    exec("INSERT INTO scope_root_identities VALUES ('root-a', 's2', 'root-2')");
    add_item("f1", "root-1", "s1", "folder", "Projects Renamed");
    reserve("s1", "root-1", "projects", "item", "f1", "Projects");
    add_item("i1", "f1", "s1", "file", "Report.TXT");
    add_item("i0", "root-1", "s1", "file", "Notes.md");
    add_item("j1", "root-2", "s2", "file", "Plan.txt");
  }

  core::StateStore& store() { return *store_; }
  core::sql::Connection& conn() { return store_->connection(); }

  void exec(const std::string& sql) {
    SeedingRows seeding(conn());
    auto r = conn().execute(sql, {}, core::sql::Caching::uncached);
    ASSERT_TRUE(r) << r.error().describe() << " in " << sql;
  }

  void add_item(const std::string& id, std::optional<std::string> parent, const std::string& scope,
                const std::string& kind, const std::string& name) {
    exec("INSERT INTO sync_tree_items VALUES ('root-a', '" + id + "', " + (parent ? "'" + *parent + "'" : "NULL") +
         ", '" + scope + "', '" + kind + "', '" + name + "', 3, 0, 0, 1, NULL, NULL)");
  }

  void reserve(const std::string& scope, const std::string& parent, const std::string& key, const std::string& kind,
               const std::string& owner, const std::string& name) {
    exec("INSERT INTO namespace_reservations VALUES ('root-a', '" + scope + "', '" + parent + "', '" + key + "', '" +
         kind + "', '" + owner + "', NULL, '" + name + "')");
  }

  // The owner's reservations as "scope|parent|key|name", in key order.
  std::vector<std::string> held_by(core::sql::Connection& c, const std::string& owner) {
    auto rows = c.query_rows(
        "SELECT scope_id || '|' || parent_identity || '|' || collision_key || '|' || selected_name FROM "
        "namespace_reservations WHERE root_key='root-a' AND reservation_owner_id=?1 ORDER BY collision_key",
        {owner}, [](const core::sql::Row& row) { return row.text(0); }, core::sql::Caching::uncached);
    EXPECT_TRUE(rows) << rows.error().describe();
    return rows ? *rows : std::vector<std::string>{};
  }
  std::vector<std::string> held_by(const std::string& owner) { return held_by(conn(), owner); }

  std::int64_t total_changes() {
    auto n = conn().query_i64("SELECT total_changes()", {}, core::sql::Caching::uncached);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }

  // Reserves in a transaction of its own and commits.
  void reserve_committed(const std::string& item) {
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto done = core::try_reserve_item_namespace(store(), as_root("root-a"), item);
    ASSERT_TRUE(done) << done.error().error.describe();
    ASSERT_TRUE(tx->commit());
  }

  std::string db_name_ = "sync-state.sqlite";
  std::optional<core::StateStore> store_;
};

TEST_F(ItemReservationTest, reserves_the_folded_path_below_the_sync_root) {
  // A + combining diaeresis: the key is composed and lower-cased, the selected
  // name keeps the tree's text.
  const std::string decomposed = "A\xCC\x88RGER.txt";
  add_item("k1", "f1", "s1", "file", decomposed);
  struct Case {
    const char* name;
    const char* item;
    std::string expected;
  };
  const Case cases[] = {
      {"under the scope root of scope '/': the name alone", "i0", "s1|root-1|notes.md|Notes.md"},
      {"one folder deeper: the parent's reserved name, not its tree name", "i1",
       "s1|f1|projects/report.txt|Report.TXT"},
      {"scope below the sync root: its path comes first", "j1", "s2|root-2|team docs/plan.txt|Plan.txt"},
      {"normalised and lower-cased key", "k1", "s1|f1|projects/\xC3\xA4rger.txt|" + decomposed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reserve_committed(c.item);
    EXPECT_EQ(held_by(c.item), std::vector<std::string>{c.expected});
  }
  EXPECT_EQ(held_by("f1"), std::vector<std::string>{"s1|root-1|projects|Projects"});
}

TEST_F(ItemReservationTest, replaces_the_items_only_reservation) {
  struct Case {
    const char* name;
    std::string parent, key, selected;
  };
  const Case cases[] = {
      {"moved and renamed", "root-1", "old.txt", "Old.txt"},
      {"renamed by case only: same key, new selected name", "f1", "projects/report.txt", "report.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM namespace_reservations WHERE reservation_owner_id='i1'");
    reserve("s1", c.parent, c.key, "item", "i1", c.selected);
    reserve_committed("i1");
    EXPECT_EQ(held_by("i1"), std::vector<std::string>{"s1|f1|projects/report.txt|Report.TXT"});
  }
  EXPECT_EQ(held_by("f1"), std::vector<std::string>{"s1|root-1|projects|Projects"});
}

TEST_F(ItemReservationTest, rerun_with_matching_reservation_writes_nothing) {
  reserve_committed("i1");
  const std::string before = image(conn());
  const auto changes = total_changes();
  reserve_committed("i1");
  EXPECT_EQ(total_changes(), changes);
  EXPECT_EQ(image(conn()), before);
}

TEST_F(ItemReservationTest, refusals_change_nothing) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    const char* item;
    ReservationRefusal refusal;
    StoreErrorCategory category;  // what the StoreError-only entry point reports
    bool writes_before_refusing = false;
  };
  const auto unresolvable = ReservationRefusal::unresolvable_namespace;
  const auto input = StoreErrorCategory::invalid_input;
  const Case cases[] = {
      {"key held by a conflict copy",
       {"INSERT INTO namespace_reservations VALUES ('root-a','s1','root-1','notes.md','conflict','c-1',NULL,"
        "'Notes.md')"},
       "i0", unresolvable, input},
      {"key held by another item whose name differs only in case",
       {"INSERT INTO sync_tree_items VALUES ('root-a','i2','root-1','s1','file','NOTES.MD',3,0,0,1,NULL,NULL)",
        "INSERT INTO namespace_reservations VALUES ('root-a','s1','root-1','notes.md','item','i2',NULL,'NOTES.MD')"},
       "i0", unresolvable, input},
      {"old reservation released, then the key is found taken",
       {"INSERT INTO namespace_reservations VALUES ('root-a','s1','root-1','old.md','item','i0',NULL,'Old.md')",
        "INSERT INTO namespace_reservations VALUES ('root-a','s1','root-1','notes.md','conflict','c-1',NULL,"
        "'Notes.md')"},
       "i0", unresolvable, input, true},
      {"unknown item", {}, "nobody", unresolvable, input},
      {"tombstoned item", {"UPDATE sync_tree_items SET tombstone=1 WHERE item_id='i0'"}, "i0", unresolvable, input},
      {"scope path ending with the separator", {"UPDATE sync_scopes SET virtual_path='/Team Docs/' WHERE scope_id='s2'"},
       "j1", unresolvable, input},
      {"scope path not beginning with the separator",
       {"UPDATE sync_scopes SET virtual_path='Team Docs' WHERE scope_id='s2'"}, "j1", unresolvable, input},
      {"empty scope path", {"UPDATE sync_scopes SET virtual_path='' WHERE scope_id='s2'"}, "j1", unresolvable, input},
      {"scope path with a doubled separator", {"UPDATE sync_scopes SET virtual_path='/Team//Docs' WHERE scope_id='s2'"},
       "j1", unresolvable, input},
      {"scope path component invalid on Windows",
       {"UPDATE sync_scopes SET virtual_path='/Team<Docs' WHERE scope_id='s2'"}, "j1", unresolvable, input},
      {"parent without a reservation", {"DELETE FROM namespace_reservations WHERE reservation_owner_id='f1'"}, "i1",
       unresolvable, input},
      {"tombstoned parent", {"UPDATE sync_tree_items SET tombstone=1 WHERE item_id='f1'"}, "i1", unresolvable, input},
      {"ancestor's reserved name invalid on Windows",
       {"UPDATE namespace_reservations SET selected_name='Pro:jects' WHERE reservation_owner_id='f1'"}, "i1",
       unresolvable, input},
      {"own name invalid on Windows", {"UPDATE sync_tree_items SET name='bad?.md' WHERE item_id='i0'"}, "i0",
       unresolvable, input},
      {"item holding two reservations",
       {"INSERT INTO namespace_reservations VALUES ('root-a','s1','root-1','a.md','item','i0',NULL,'A.md')",
        "INSERT INTO namespace_reservations VALUES ('root-a','s1','f1','projects/b.md','item','i0',NULL,'B.md')"},
       "i0", ReservationRefusal::ambiguous_reservation, StoreErrorCategory::invalid_stored_data},
  };
  int case_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store file per case.
    store_.reset();
    db_name_ = std::string("case-") + std::to_string(++case_number) + ".sqlite";
    SetUp();
    for (const auto& sql : c.setup) exec(sql);
    const std::string before = image(conn());

    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto refused = core::try_reserve_item_namespace(store(), as_root("root-a"), c.item);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().refusal);
    EXPECT_EQ(*refused.error().refusal, c.refusal);
    EXPECT_EQ(refused.error().error.category, c.category);
    // Only a refusal after releasing the old name leaves work for the
    // caller's rollback.
    EXPECT_EQ(image(conn()) == before, !c.writes_before_refusing);
    tx->abandon();
    EXPECT_EQ(image(conn()), before);

    auto tx2 = conn().begin();
    ASSERT_TRUE(tx2);
    auto plain = core::reserve_item_namespace(store(), as_root("root-a"), c.item);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().category, c.category);
    EXPECT_EQ(plain.error().detail, core::word(c.refusal));
    tx2->abandon();
    EXPECT_EQ(image(conn()), before);
  }
}

TEST_F(ItemReservationTest, live_item_without_parent_is_a_load_failure) {
  add_item("orphan", std::nullopt, "s1", "file", "Orphan.txt");
  const std::string before = image(conn());
  auto tx = conn().begin();
  ASSERT_TRUE(tx);
  auto failed = core::try_reserve_item_namespace(store(), as_root("root-a"), "orphan");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().refusal);
  const core::StoreError& e = failed.error().error;
  ASSERT_TRUE(e.is_database()) << e.describe();
  EXPECT_EQ(e.database.operation, core::StoreOperation::load);
  EXPECT_EQ(e.database.kind, core::StoreErrorKind::sqlite);
  EXPECT_FALSE(e.database.sqlite_code);
  tx->abandon();
  EXPECT_EQ(image(conn()), before);
}

TEST_F(ItemReservationTest, bad_arguments_and_missing_transaction_are_refused_before_any_statement) {
  const std::string before = image(conn());
  struct Case {
    const char* name;
    std::string root, item;
    bool in_transaction;
  };
  const Case cases[] = {
      {"blank item id", "root-a", "  ", true},
      {"item id over 1024 bytes", "root-a", std::string(1025, 'x'), true},
      {"blank root key", "", "i0", true},
      {"no open transaction", "root-a", "i0", false},
  };
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank root key never reaches the store: its factory refuses it.
    const auto root = core::RootKey::from(c.root);
    if (!root) {
      ++refused_keys;
      continue;
    }
    std::optional<core::sql::Transaction> tx;
    if (c.in_transaction) {
      auto t = conn().begin();
      ASSERT_TRUE(t);
      tx.emplace(std::move(*t));
    }
    auto refused = core::try_reserve_item_namespace(store(), *root, c.item);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().refusal);
    EXPECT_EQ(refused.error().error.category, StoreErrorCategory::invalid_input);
    if (tx) tx->abandon();
    EXPECT_EQ(image(conn()), before);
  }
  EXPECT_EQ(refused_keys, 1);
}

// Until reservation rows can be proven at open, a store holding one is
// refused by the open-time checks: the first reopen (no reservation yet) goes
// through the store, the second through a plain connection.
TEST_F(ItemReservationTest, failed_commit_applies_nothing_and_a_retry_lands_once) {
  exec("DELETE FROM namespace_reservations");
  {
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(core::try_reserve_item_namespace(store(), as_root("root-a"), "i0"));
    conn().fail_next_commit_for_testing();
    EXPECT_FALSE(tx->commit());
  }
  store_.reset();
  auto reopened = core::create_state_store_file(path());
  ASSERT_TRUE(reopened) << reopened.error().describe();
  store_.emplace(std::move(*reopened));
  EXPECT_TRUE(held_by("i0").empty());

  reserve_committed("i0");
  reserve_committed("i0");
  store_.reset();
  auto plain = core::sql::Connection::open(path(), core::sql::OpenMode::read_write);
  ASSERT_TRUE(plain);
  EXPECT_EQ(held_by(*plain, "i0"), std::vector<std::string>{"s1|root-1|notes.md|Notes.md"});
}

// Names reserved through the item reservation writer reopen; a reservation
// its owner kind does not back keeps the file closed and untouched.
TEST_F(ItemReservationTest, reserved_names_reopen_and_unbacked_ones_keep_the_store_closed) {
  reserve_committed("i0");
  reserve_committed("i1");
  reserve_committed("j1");
  store_.reset();
  {
    auto reopened = core::create_state_store_file(path());
    ASSERT_TRUE(reopened) << reopened.error().describe() << " " << reopened.error().detail;
  }

  const std::string object = blob(32, 0xa1);
  const std::string object_hex = hex(32, 0xa1);
  std::string object_hex_upper = object_hex;
  for (char& ch : object_hex_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string row;  // kind, owner id, local object id
  };
  const Case cases[] = {
      {"item owner with a local object id", "'item', 'x1', " + object},
      {"conflict owner with a local object id", "'conflict', 'c1', " + object},
      {"unknown owner kind", "'folder', 'x1', NULL"},
      {"local object owner without its id", "'local_object', '" + object_hex + "', NULL"},
      {"local object owner named in upper case", "'local_object', '" + object_hex_upper + "', " + object},
      {"local object that does not exist", "'local_object', '" + object_hex + "', " + object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto raw = core::sql::Connection::open(path(), core::sql::OpenMode::read_write);
      ASSERT_TRUE(raw);
      auto r = raw->execute_batch(
          "PRAGMA ignore_check_constraints=ON; PRAGMA foreign_keys=OFF;"
          "DELETE FROM namespace_reservations WHERE collision_key='extra';"
          "INSERT INTO namespace_reservations VALUES ('root-a', 's1', 'root-1', 'extra', " + c.row + ", 'Extra');");
      ASSERT_TRUE(r) << r.error().describe();
      // Asked directly as well: the open's reference checks may meet some of
      // these rows first.
      auto checked = core::validate_local_reservation_certificates(*raw);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().database.kind, core::StoreErrorKind::incompatible_schema);
    }
    const auto before = file_bytes(path());
    auto reopened = core::create_state_store_file(path());
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().database.kind, core::StoreErrorKind::incompatible_schema)
        << reopened.error().describe();
    EXPECT_EQ(file_bytes(path()), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

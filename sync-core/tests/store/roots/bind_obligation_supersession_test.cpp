#include "store/roots/bind_obligation_supersession.h"

#include <gtest/gtest.h>

#include <string>

#include "store/db/row_columns.h"
#include "support/bind_obligation_rows.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::bind_obligation;
using test::blob;

LocalObjectId object_of(std::uint8_t b) { return test::filled<LocalObjectId>(b); }

class BindObligationSupersession : public test::StoreFileTest {
 protected:
  // One obligation of its own item and operation, new object `new_fill`.
  void seed_obligation(const std::string& item, const std::string& operation, const test::Cols& changes,
                       std::uint8_t new_fill = 0xb1) {
    test::Cols c = {{"item_id", "'" + item + "'"},
                    {"file_update_operation_id", "'" + operation + "'"},
                    {"new_local_object_id", blob(32, new_fill)},
                    {"completed_usn", "NULL"}};
    c.insert(c.end(), changes.begin(), changes.end());
    seed_unchecked(test::insert("local_replacement_bind_obligations", bind_obligation, c));
  }
  std::string state_of(const std::string& operation) {
    return text("SELECT state||'/'||COALESCE(failure_category,'-') FROM local_replacement_bind_obligations"
                " WHERE file_update_operation_id='" + operation + "'");
  }
};

// Which obligations the supersession may touch: only pending ones never
// attempted, or attempted and failed only because the file was in use.
TEST_F(BindObligationSupersession, only_unattempted_or_in_use_pending_obligations_are_supersedable) {
  struct Case {
    const char* name;
    test::Cols changes;
    const char* after_mark;
    bool found;
  };
  const Case cases[] = {
      {"never attempted", {{"state", "'pending'"}, {"attempt_count", "0"}}, "superseded/-", true},
      {"in use", {{"state", "'pending'"}, {"attempt_count", "2"}, {"failure_category", "'file_in_use'"}},
       "superseded/-", true},
      {"attempted without failure", {{"state", "'pending'"}, {"attempt_count", "1"}}, "pending/-", false},
      {"blocked", {{"state", "'blocked'"}, {"attempt_count", "1"}, {"failure_category", "'usn_mismatch'"}},
       "blocked/usn_mismatch", false},
      {"completed", {{"state", "'completed'"}, {"completed_usn", "5"}}, "completed/-", false},
      {"superseded", {{"state", "'superseded'"}}, "superseded/-", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = "item-" + std::to_string(++n);
    const std::string operation = "op-" + std::to_string(n);
    const auto fill = static_cast<std::uint8_t>(0xc0 + n);
    seed_obligation(item, operation, c.changes, fill);
    auto found = sql::optional_row(conn().query_single_row(
        bind_supersession_sql::supersedable_bind_operation,
        {std::string_view("root-a"), sql::blob(object_of(fill).view())},
        [](const sql::Row& row) { return row.opt_text(0); }));
    ASSERT_TRUE(found.has_value()) << found.error().describe();
    EXPECT_EQ(found->has_value(), c.found);
    auto marked = conn().execute(bind_supersession_sql::mark_superseded, {std::string_view("root-a"), operation});
    ASSERT_TRUE(marked.has_value()) << marked.error().describe();
    EXPECT_EQ(state_of(operation), c.after_mark);
  }
}

// Until the chain's tail can be proven, a supersedable obligation stays
// pending for its bind attempt, and the file is left as it was.
TEST_F(BindObligationSupersession, an_unproven_chain_tail_leaves_the_obligation_pending) {
  seed_obligation("item-1", "op-1", {{"state", "'pending'"}, {"attempt_count", "0"}});
  const std::string before = test::image(conn());
  ASSERT_TRUE(supersede_pending_bind_obligations(store(), as_root("root-a"), object_of(0xb1)).has_value());
  ASSERT_TRUE(supersede_pending_bind_obligations(store(), as_root("root-a"), object_of(0xee)).has_value());
  EXPECT_EQ(test::image(conn()), before);
  EXPECT_EQ(state_of("op-1"), "pending/-");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

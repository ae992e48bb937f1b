#pragma once

// Near misses of a read-only question as small changes to one scene: each
// change is made inside a savepoint, the question asked, and the change
// rolled back, so one scene serves a whole table of cases. The file must be
// as it was after all of them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/sql.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::test {

struct Tweak {
  const char* name;
  std::string sql;
  bool found;  // whether the question still finds its answer
};

// The root's authority moves on to generation 2 over the same root folder.
inline constexpr const char* authority_moved_on =
    "INSERT INTO root_authority_generations SELECT root_key,2,account_binding,environment_binding,"
    "root_directory_identity,root_incarnation,root_tag,provider_version,creation_revision "
    "FROM root_authority_generations;"
    "UPDATE root_authority_state SET active_authority_generation=2;";

template <class Check>
void for_each_tweak(core::sql::Connection& conn, const std::vector<Tweak>& tweaks, Check ask) {
  const std::string before = image(conn);
  for (const Tweak& t : tweaks) {
    SCOPED_TRACE(t.name);
    exec_sql(conn, "SAVEPOINT tweak;" + t.sql);
    ask(t);
    exec_sql(conn, "ROLLBACK TO tweak; RELEASE tweak;");
  }
  EXPECT_EQ(image(conn), before);
}

}  // namespace velmora::test

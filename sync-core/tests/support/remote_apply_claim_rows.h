#pragma once

// The rows a claimed remote apply of item-1 stands on once the platform
// acknowledged it: attempt 1 of apply-op-1 running since t=1000 (attempt 0
// left runnable by the claim) (its task is
// the caller's), the link raised to generation 3 under `token`, and the
// checkpoint of revision 8 that expected an online-only item.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "store/db/sql.h"

namespace velmora::test {

inline void insert_acknowledged_apply_claim(core::sql::Connection& c, const core::LinkToken& token,
                                            std::string_view effect) {
  auto a = c.execute_batch(
      "INSERT INTO operation_attempts VALUES ('root-a','apply-op-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0);"
      "INSERT INTO operation_attempts VALUES ('root-a','apply-op-1',1,'running',4,NULL,1000,NULL,0,NULL,0);");
  ASSERT_TRUE(a.has_value()) << a.error().describe();
  auto l = c.execute("INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1',?1,3,NULL,NULL,'present')",
                     {core::sql::blob(token.view())}, core::sql::Caching::uncached);
  ASSERT_TRUE(l.has_value()) << l.error().describe();
  auto k = c.execute(
      "INSERT INTO remote_apply_checkpoints VALUES ('root-a','apply-op-1','idem-apply-op-1',1,'item-1',8,?1,3,'" +
          std::string(effect) + "','online_only','platform_acknowledged',NULL,NULL)",
      {core::sql::blob(token.view())}, core::sql::Caching::uncached);
  ASSERT_TRUE(k.has_value()) << k.error().describe();
}

}  // namespace velmora::test

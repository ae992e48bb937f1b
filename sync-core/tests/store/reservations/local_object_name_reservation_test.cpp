// A local object's name reservation: one row per object, moved in place,
// refused with the label of the step that refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/operation/local_mutation_plan_digest.h"
#include "store/db/store_step_label.h"
#include "store/reservations/local_object_name_reservation.h"
#include "store/roots/unlinked_create_fixture.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

class LocalObjectNameReservations : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(test::new_file_rows());
  }
  std::expected<Digest32, ReservationFailure> reserve(const std::string& placement,
                                                      const std::vector<std::uint8_t>& id =
                                                          std::vector<std::uint8_t>(32, 0x0a)) {
    return reserve_local_object_name(store(), RootKey::from("root-a").value(), id, placement);
  }
  std::string reservations() {
    return text("SELECT group_concat(scope_id||'/'||parent_identity||'/'||collision_key||'/'||selected_name,';') "
                "FROM namespace_reservations");
  }
};

TEST_F(LocalObjectNameReservations, a_second_reservation_moves_the_first_in_place) {
  auto first = reserve(test::top_placement);
  ASSERT_TRUE(first) << first.error().error.describe();
  EXPECT_EQ(store_step_label(), "reserve-complete");
  EXPECT_EQ(reservations(), "scope-1/scope-root/new.txt/new.txt");
  const auto part = [](std::string_view s) {
    return DigestPart(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::vector<std::uint8_t> id(32, 0x0a);
  EXPECT_EQ(*first, local_mutation_plan_reservation_digest(
                        {part("scope-1"), part("scope-root"), part("new.txt"), part("new.txt"), DigestPart(id)}));

  auto again = reserve(test::top_placement);
  ASSERT_TRUE(again) << again.error().error.describe();
  EXPECT_EQ(*again, *first);

  auto moved = reserve(test::in_docs_placement);
  ASSERT_TRUE(moved) << moved.error().error.describe();
  EXPECT_NE(*moved, *first);
  EXPECT_EQ(reservations(), "scope-1/folder-1/docs/new.txt/new.txt");
}

TEST_F(LocalObjectNameReservations, refusals_name_the_step_that_refused) {
  struct Case {
    const char* name;
    std::string rows;
    std::vector<std::uint8_t> id;
    const char* label;
  };
  const Case cases[] = {
      {"a 31-byte id", "", std::vector<std::uint8_t>(31, 0x0a), "reserve-id"},
      {"a name an item holds",
       "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','new.txt','item','item-7',NULL,"
       "'new.txt');",
       std::vector<std::uint8_t>(32, 0x0a), "reserve-occupied"},
      {"no parent to reserve under", "UPDATE sync_scopes SET role='reader';",
       std::vector<std::uint8_t>(32, 0x0a), "reserve-parent-resolution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT rows;" + c.rows);
    const std::string before = test::image(conn());
    auto r = reserve(test::top_placement, c.id);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().refusal);
    EXPECT_EQ(*r.error().refusal, ReservationRefusal::reservation_refused);
    EXPECT_EQ(store_step_label(), c.label);
    EXPECT_EQ(test::image(conn()), before);
    exec("ROLLBACK TO rows; RELEASE rows;");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

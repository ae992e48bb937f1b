#include "reconciler/inflight_admissions.h"

#include <gtest/gtest.h>

#include "support/filled_identity.h"

#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

LocalObjectId object(std::uint8_t fill) { return test::filled<LocalObjectId>(fill); }

CurrentLocalPlanAdmission admission_of(std::uint8_t fill, std::vector<std::string> event_ids) {
  CurrentLocalPlanAdmission a;
  a.root_key = "root-1";
  std::uint64_t sequence = 1;
  for (std::string& id : event_ids) a.sources.push_back({std::move(id), object(fill), sequence++});
  a.digest = current_local_plan_admission_digest(a.root_key, a.sources);
  return a;
}

// Three admitted objects, an index that also names a fourth object whose
// admission is already gone.
struct InflightFixture {
  InflightAdmissions inflight{
      {object(1), admission_of(1, {"ev-1a", "ev-1b"})},
      {object(2), admission_of(2, {"ev-2"})},
      {object(3), admission_of(3, {"ev-3a", "ev-3b"})},
  };
  InflightIndex index{object(1), object(2), object(3), object(4)};
};

TEST(InflightAdmissions, purge_drops_admissions_naming_an_event_and_their_index_entries) {
  struct Case {
    const char* name;
    std::vector<std::string> event_ids;
    std::vector<LocalObjectId> kept;
  };
  const std::vector<Case> cases = {
      {"nothing named", {}, {object(1), object(2), object(3)}},
      {"unknown event", {"ev-9", "ev-1"}, {object(1), object(2), object(3)}},
      {"second source of an admission", {"ev-1b"}, {object(2), object(3)}},
      {"several admissions", {"ev-3a", "ev-2", "ev-9"}, {object(1)}},
      {"every admission", {"ev-1a", "ev-2", "ev-3b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InflightFixture f;
    const InflightAdmissions before = f.inflight;
    purge_inflight_entries(f.inflight, f.index, c.event_ids);

    std::vector<LocalObjectId> kept;
    for (const auto& [id, admission] : f.inflight) {
      kept.push_back(id);
      EXPECT_EQ(admission, before.at(id));  // what stays is left as it was
    }
    EXPECT_EQ(kept, c.kept);
    // The index names exactly the admitted objects; the stale fourth entry goes too.
    EXPECT_EQ(std::vector<LocalObjectId>(f.index.begin(), f.index.end()), c.kept);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

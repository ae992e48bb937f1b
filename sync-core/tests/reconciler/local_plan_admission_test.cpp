#include "reconciler/local_plan_admission.h"

#include <gtest/gtest.h>

#include "support/filled_identity.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

LocalObjectId object(std::uint8_t fill) { return test::filled<LocalObjectId>(fill); }

CurrentLocalPlanAdmission sample() {
  CurrentLocalPlanAdmission a;
  a.root_key = "root-1";
  a.sources = {{"ev-a", object(1), 5}, {"ev-b", object(2), 7}};
  a.digest = current_local_plan_admission_digest(a.root_key, a.sources);
  return a;
}

TEST(LocalPlanAdmission, digest_known_answers) {
  // sha256(b"sync-client/l2/current-local-plan-admission/v1\0" + be64(6) + b"root-1")
  EXPECT_EQ(hex_lower(current_local_plan_admission_digest("root-1", {})),
            "48c744852498ef903a881f21ef6557e973f8ea841b2e8916ca110af0f76dd88b");
  // ... + be64(4) b"ev-a" + 32 x 01 + be64(5) + be64(4) b"ev-b" + 32 x 02 + be64(7)
  EXPECT_EQ(hex_lower(sample().digest), "feddef4e28e2c93f41e2dcc1728f01912be5e109880e163af680b91043ec83fb");
}

TEST(LocalPlanAdmission, matches_only_its_own_root_and_digest) {
  const CurrentLocalPlanAdmission a = sample();
  EXPECT_TRUE(a.matches("root-1"));

  struct Case {
    const char* name;
    CurrentLocalPlanAdmission admission;
    std::string plan_root;
  };
  CurrentLocalPlanAdmission other_sequence = a;
  other_sequence.sources[1].sequence = 8;
  CurrentLocalPlanAdmission other_event = a;
  other_event.sources[0].event_id = "ev-c";
  CurrentLocalPlanAdmission dropped_source = a;
  dropped_source.sources.pop_back();
  CurrentLocalPlanAdmission other_digest = a;
  other_digest.digest[31] ^= 1;
  CurrentLocalPlanAdmission stored_other_root = a;
  stored_other_root.root_key = "root-2";
  stored_other_root.digest = current_local_plan_admission_digest("root-2", a.sources);

  const Case cases[] = {
      {"root differs by letter case", a, "Root-1"},
      {"root with a trailing space", a, "root-1 "},
      {"source sequence changed", other_sequence, "root-1"},
      {"source event changed", other_event, "root-1"},
      {"source dropped", dropped_source, "root-1"},
      {"digest changed", other_digest, "root-1"},
      {"consistent but for another root", stored_other_root, "root-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.admission.matches(c.plan_root));
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

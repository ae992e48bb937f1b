#include "model/operation/diagnostic_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using K = RefusalRequestKind;
using P = RefusalPredicate;

// Every test starts from a clean thread state: gtest runs tests on one thread.
class DiagnosticProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)take_refusal_probe();
    reset_scan_admission_tally();
  }
};

TEST_F(DiagnosticProbe, catalog_source_refusal) {
  struct Case {
    const char* name;
    K kind;
    std::size_t candidates;
    std::optional<std::string_view> destination;
    bool folder;
    P predicate;
    bool temporary_destination;
    bool file_rename;
  };
  const std::vector<Case> cases = {
      {"no candidate, file rename", K::rename, 0, "Docs/report.docx", false, P::current_source_missing, false, true},
      {"one candidate counts as missing", K::rename, 1, "report.docx", false, P::current_source_missing, false, true},
      {"two candidates", K::move, 2, "Docs/report.docx", false, P::current_source_ambiguous, false, false},
      {"folder rename is no file rename", K::rename, 0, "Docs/New", true, P::current_source_missing, false, false},
      {"delete without destination", K::deletion, 3, std::nullopt, false, P::current_source_ambiguous, false, false},
      {"eight hex digits at the end", K::rename, 0, "Docs/0a1B2c3D", false, P::current_source_missing, true, true},
      {"backslash path, temp suffix", K::rename, 0, "Docs\\Sub\\draft.TMP", false, P::current_source_missing, true,
       true},
      {"mixed separators", K::move, 0, "Docs\\Sub/~$report.docx", false, P::current_source_missing, true, false},
      {"temporary name only in a parent", K::rename, 0, "0a1b2c3d/report.docx", false, P::current_source_missing, false,
       true},
      {"path ending in a separator", K::rename, 0, "Docs/x.tmp/", false, P::current_source_missing, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_catalog_source_refusal(c.kind, c.candidates, c.destination, c.folder);
    const auto probe = last_refusal_probe();
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->refusal_site, RefusalSite::catalog_source_lookup);
    EXPECT_EQ(probe->refusal_predicate, c.predicate);
    EXPECT_EQ(probe->request_kind, c.kind);
    EXPECT_FALSE(probe->same_parent.has_value());
    EXPECT_EQ(probe->temporary_destination, c.temporary_destination);
    EXPECT_EQ(probe->file_rename, c.file_rename);
  }
}

TEST_F(DiagnosticProbe, namespace_catalog_refusal) {
  struct Case {
    const char* name;
    PendingRemoteAction pending;
    std::string_view source;
    std::uint64_t expected_revision;
    std::uint64_t current_revision;
    std::string_view destination;
    P predicate;
    bool temporary_destination;
  };
  const std::vector<Case> cases = {
      {"content pending on a temporary source", PendingRemoteAction::content, "~WRL0001.tmp", 1, 2, "a.docx",
       P::temporary_source_pending_content, false},
      {"content pending on a linked source", PendingRemoteAction::content, "a.docx", 4, 4, "b.docx",
       P::linked_source_pending_content, false},
      {"metadata pending, revisions equal", PendingRemoteAction::metadata, "a.docx", 4, 4, "b.part",
       P::source_runtime_not_ready, true},
      {"nothing pending, revisions differ", PendingRemoteAction::none, "a.docx", 4, 5, "b.docx",
       P::source_revision_pending, false},
      {"temporary source without content pending", PendingRemoteAction::tombstone, "x.swp", 0, 0, "deadBEEF",
       P::source_runtime_not_ready, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceCatalogRefusal r;
    r.request_kind = K::move;
    r.same_parent = false;
    r.file_rename = true;
    r.source_pending_action = c.pending;
    r.source_name = c.source;
    r.destination_name = c.destination;
    r.expected_revision = c.expected_revision;
    r.current_revision = c.current_revision;
    record_namespace_catalog_refusal(r);
    const auto probe = last_refusal_probe();
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->refusal_site, RefusalSite::namespace_catalog_not_ready);
    EXPECT_EQ(probe->refusal_predicate, c.predicate);
    EXPECT_EQ(probe->request_kind, K::move);
    EXPECT_EQ(probe->same_parent, std::optional<bool>(false));
    EXPECT_EQ(probe->temporary_destination, c.temporary_destination);
    EXPECT_TRUE(probe->file_rename);
  }
}

TEST_F(DiagnosticProbe, dirty_route_refusal_keeps_the_callers_facts) {
  record_dirty_route_refusal(K::rename, true, false, true);
  EXPECT_EQ(last_refusal_probe(),
            (RefusalProbe{RefusalSite::dirty_non_temp_route, P::not_file_temp_rename, K::rename, true, false, true}));
  record_dirty_route_refusal(K::deletion, std::nullopt, true, false);
  EXPECT_EQ(last_refusal_probe(), (RefusalProbe{RefusalSite::dirty_non_temp_route, P::not_file_temp_rename, K::deletion,
                                                std::nullopt, true, false}));
}

TEST_F(DiagnosticProbe, event_words) {
  EXPECT_EQ(refusal_probe_event, "cfapi.source_dirty.probe");
  EXPECT_EQ(word(RefusalSite::catalog_source_lookup), "catalog_source_lookup");
  EXPECT_EQ(word(RefusalSite::namespace_catalog_not_ready), "namespace_catalog_not_ready");
  EXPECT_EQ(word(RefusalSite::dirty_non_temp_route), "dirty_non_temp_route");
  EXPECT_EQ(word(P::current_source_ambiguous), "current_source_ambiguous");
  EXPECT_EQ(word(P::current_source_missing), "current_source_missing");
  EXPECT_EQ(word(P::temporary_source_pending_content), "temporary_source_pending_content");
  EXPECT_EQ(word(P::linked_source_pending_content), "linked_source_pending_content");
  EXPECT_EQ(word(P::source_runtime_not_ready), "source_runtime_not_ready");
  EXPECT_EQ(word(P::source_revision_pending), "source_revision_pending");
  EXPECT_EQ(word(P::not_file_temp_rename), "not_file_temp_rename");
  EXPECT_EQ(word(K::rename), "rename");
  EXPECT_EQ(word(K::move), "move");
  EXPECT_EQ(word(K::deletion), "delete");
}

TEST_F(DiagnosticProbe, a_probe_replaces_the_last_and_taking_clears_it) {
  EXPECT_FALSE(last_refusal_probe().has_value());
  record_catalog_source_refusal(K::rename, 2, std::nullopt, false);
  record_dirty_route_refusal(K::move, true, true, false);
  auto taken = take_refusal_probe();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->refusal_site, RefusalSite::dirty_non_temp_route);
  EXPECT_FALSE(take_refusal_probe().has_value());
  EXPECT_FALSE(last_refusal_probe().has_value());
}

TEST_F(DiagnosticProbe, probes_stay_on_the_thread_that_recorded_them) {
  record_dirty_route_refusal(K::rename, true, false, true);

  std::optional<RefusalProbe> seen_on_other_thread = RefusalProbe{};
  std::thread other([&] { seen_on_other_thread = last_refusal_probe(); });
  other.join();
  EXPECT_FALSE(seen_on_other_thread.has_value());

  // Threads recording at the same time each read back their own probe.
  constexpr int threads = 8;
  std::atomic<int> ready{0};
  std::vector<std::optional<RefusalProbe>> results(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      for (int i = 0; i < 1'000; ++i) {
        record_catalog_source_refusal(t % 2 ? K::move : K::rename, static_cast<std::size_t>(t), std::nullopt, false);
      }
      results[static_cast<std::size_t>(t)] = take_refusal_probe();
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    const auto& probe = results[static_cast<std::size_t>(t)];
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->request_kind, t % 2 ? K::move : K::rename);
    EXPECT_EQ(probe->refusal_predicate, t > 1 ? P::current_source_ambiguous : P::current_source_missing);
  }

  // This thread's own probe was not touched by any of them.
  EXPECT_EQ(last_refusal_probe()->refusal_site, RefusalSite::dirty_non_temp_route);
}

// ---- scan admission tally ----

scan_admission::Found found(bool lease_matches, std::string phase = "effect_started", bool waiting_retry = false,
                            std::uint64_t target = 7, std::uint64_t object = 5, bool at_source = false,
                            bool at_target = false) {
  return scan_admission::Found{std::move(phase), waiting_retry, target, object, at_source, at_target, lease_matches};
}

TEST_F(DiagnosticProbe, tally_counts_one_lookup) {
  struct Case {
    const char* name;
    ScanAdmissionCandidate candidate;
    ScanObservationFacts observation;
    ScanAdmissionTally expected;
  };
  auto tally = [](auto&& fill) {
    ScanAdmissionTally t;
    fill(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"no candidate changes nothing", scan_admission::NoCandidate{}, {1, true, true, true}, {}},
      {"unavailable counts only itself", scan_admission::Unavailable{}, {1, true, true, true}, tally([](auto& t) {
         t.probe_unavailable_count = 1;
       })},
      {"lease mismatch still counts the rest",
       found(false, "platform_acknowledged", true, 7, 5, false, true),
       {7, true, true, true},
       tally([](auto& t) {
         t.lease_mismatch_count = 1;
         t.platform_acknowledged_count = 1;
         t.waiting_retry_count = 1;
         t.generation_target_count = 1;
         t.target_placement_count = 1;
         t.tag_present_count = 1;
         t.zero_modified_count = 1;
         t.in_sync_count = 1;
       })},
      {"no zero-modified evidence", found(true), {9, false, false, true}, tally([](auto& t) {
         t.zero_modified_missing_count = 1;
         t.effect_started_count = 1;
         t.generation_other_count = 1;
         t.other_placement_count = 1;
         t.tag_present_count = 1;
       })},
      {"evidence without tag", found(true, "running_lease"), {5, true, false, false}, tally([](auto& t) {
         t.tag_missing_only_count = 1;
         t.generation_prior_count = 1;
         t.other_placement_count = 1;
         t.zero_modified_count = 1;
       })},
      {"evidence and tag", found(true, "Effect_Started"), {7, true, false, true}, tally([](auto& t) {
         t.tagged_deferred_count = 1;
         t.generation_target_count = 1;
         t.other_placement_count = 1;
         t.tag_present_count = 1;
         t.zero_modified_count = 1;
       })},
      {"unspecified generation is judged by the prior",
       found(true, "effect_started", false, 7, 5),
       {0, true, false, true},
       tally([](auto& t) {
         t.tagged_deferred_count = 1;
         t.effect_started_count = 1;
         t.generation_unspecified_count = 1;
         t.generation_prior_count = 1;
         t.other_placement_count = 1;
         t.tag_present_count = 1;
         t.zero_modified_count = 1;
       })},
      {"unspecified with prior equal to target",
       found(true, "effect_started", false, 5, 5),
       {0, true, false, true},
       tally([](auto& t) {
         t.tagged_deferred_count = 1;
         t.effect_started_count = 1;
         t.generation_unspecified_count = 1;
         t.generation_prior_count = 1;
         t.generation_target_count = 1;
         t.other_placement_count = 1;
         t.tag_present_count = 1;
         t.zero_modified_count = 1;
       })},
      {"source placement wins over target",
       found(false, "x", false, 7, 5, true, true),
       {3, false, false, false},
       tally([](auto& t) {
         t.lease_mismatch_count = 1;
         t.generation_other_count = 1;
         t.source_placement_count = 1;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_scan_admission_tally();
    record_scan_admission_candidate(c.candidate, c.observation);
    EXPECT_EQ(current_scan_admission_tally(), c.expected);
  }
}

TEST_F(DiagnosticProbe, tally_accumulates_until_reset_or_taken) {
  mark_scan_admission_committed();
  for (int i = 0; i < 3; ++i) record_scan_admission_candidate(scan_admission::Unavailable{}, {});
  record_scan_admission_candidate(found(false), {0, false, false, false});

  ScanAdmissionTally t = current_scan_admission_tally();
  EXPECT_TRUE(t.committed) << "recording leaves the outcome alone";
  EXPECT_EQ(t.probe_unavailable_count, 3u);
  EXPECT_EQ(t.lease_mismatch_count, 1u);
  EXPECT_EQ(transaction_outcome_word(t), "committed_observation");

  const ScanAdmissionTally taken = take_scan_admission_tally();
  EXPECT_EQ(taken, t);
  EXPECT_EQ(current_scan_admission_tally(), ScanAdmissionTally{});
  EXPECT_EQ(transaction_outcome_word(current_scan_admission_tally()), "attempted_rejected_observation");

  mark_scan_admission_committed();
  record_scan_admission_candidate(scan_admission::Unavailable{}, {});
  reset_scan_admission_tally();
  EXPECT_EQ(current_scan_admission_tally(), ScanAdmissionTally{}) << "a reset clears the outcome too";
}

TEST_F(DiagnosticProbe, tally_reports_each_counter_under_its_own_name) {
  ScanAdmissionTally t;
  std::uint64_t* fields[] = {
      &t.tag_missing_only_count,      &t.zero_modified_missing_count, &t.lease_mismatch_count,
      &t.tagged_deferred_count,       &t.probe_unavailable_count,     &t.effect_started_count,
      &t.platform_acknowledged_count, &t.waiting_retry_count,         &t.generation_unspecified_count,
      &t.generation_prior_count,      &t.generation_target_count,     &t.generation_other_count,
      &t.source_placement_count,      &t.target_placement_count,      &t.other_placement_count,
      &t.tag_present_count,           &t.zero_modified_count,         &t.in_sync_count};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = 100 + i;
  const char* names[] = {"tag_missing_only_count",      "zero_modified_missing_count", "lease_mismatch_count",
                         "tagged_deferred_count",       "probe_unavailable_count",     "effect_started_count",
                         "platform_acknowledged_count", "waiting_retry_count",         "generation_unspecified_count",
                         "generation_prior_count",      "generation_target_count",     "generation_other_count",
                         "source_placement_count",      "target_placement_count",      "other_placement_count",
                         "tag_present_count",           "zero_modified_count",         "in_sync_count"};
  const auto counters = t.counters();
  ASSERT_EQ(counters.size(), std::size(names));
  for (std::size_t i = 0; i < counters.size(); ++i) {
    EXPECT_EQ(counters[i].first, names[i]);
    EXPECT_EQ(counters[i].second, 100 + i) << names[i];
  }
  EXPECT_EQ(scan_admission_event, "remote_apply.scan_admission");
}

TEST_F(DiagnosticProbe, tallies_stay_on_their_thread) {
  record_scan_admission_candidate(scan_admission::Unavailable{}, {});

  constexpr int threads = 6;
  std::atomic<int> ready{0};
  std::vector<ScanAdmissionTally> results(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      // A fresh thread starts with an empty tally.
      EXPECT_EQ(current_scan_admission_tally(), ScanAdmissionTally{});
      reset_scan_admission_tally();
      for (int i = 0; i <= t * 100; ++i) record_scan_admission_candidate(found(true), {0, true, true, true});
      if (t % 2 == 0) mark_scan_admission_committed();
      results[static_cast<std::size_t>(t)] = take_scan_admission_tally();
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    const auto& r = results[static_cast<std::size_t>(t)];
    const auto n = static_cast<std::uint64_t>(t * 100 + 1);
    EXPECT_EQ(r.tagged_deferred_count, n);
    EXPECT_EQ(r.in_sync_count, n);
    EXPECT_EQ(r.probe_unavailable_count, 0u);
    EXPECT_EQ(r.committed, t % 2 == 0);
  }
  const ScanAdmissionTally mine = current_scan_admission_tally();
  EXPECT_EQ(mine.probe_unavailable_count, 1u);
  EXPECT_EQ(mine.tagged_deferred_count, 0u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

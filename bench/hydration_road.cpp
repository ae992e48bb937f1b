#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"
#include "store/local_conflict_store/fenced_hydration_request.h"
#include "store/operation_store/journal_insert.h"
#include "store/db/state_store.h"
#include "store/hydration/demand.h"
#include "store/hydration/range_commit.h"
#include "store/hydration/range_dispatch.h"
#include "store/hydration/resident_commit.h"

namespace velmora::bench {
namespace {

using namespace velmora::core;

// A registered root (authority generation 1) whose scope root holds one
// fresh online-only file of 400 bytes per run. A run plans the fetch
// callback's demand for the whole file, stores the task, dispatches and
// admits it, commits the bytes in four ranges and then the resident content.
class HydrationRoad {
 public:
  static constexpr std::uint64_t size = 400;

  explicit HydrationRoad(const std::filesystem::path& file)
      : store_(must(create_state_store_file(file.string()), "open hydration store")) {
    tag_.fill(0x11);
    auto& c = store_.connection();
    auto tx = must(c.begin(), "seed begin");
    write(c, "INSERT INTO sync_roots(root_key) VALUES (?1)", {bench_root});
    write(c, "INSERT INTO sync_root_platforms VALUES (?1,'windows',?2,1)", {bench_root, tag_});
    write(c, "INSERT INTO root_authority_generations VALUES (?1,1,?2,?3,?4,?5,?6,1,1)",
          {bench_root, numbered(1, 0), numbered(2, 0), make_platform_key(PlatformKeyKind::folder, 5, {}).bytes(),
           numbered(4, 0), tag_});
    write(c, "INSERT INTO root_authority_state VALUES (?1,1,0)", {bench_root});
    write(c, "INSERT INTO sync_scopes VALUES (?1,'s1','/','owner')", {bench_root});
    write(c, "INSERT INTO sync_tree_items VALUES (?1,'scope-root',NULL,'s1','folder','Shared',1,0,0,1,NULL,NULL)",
          {bench_root});
    write(c, "INSERT INTO scope_root_identities VALUES (?1,'s1','scope-root')", {bench_root});
    must(tx.commit(), "seed commit");
    instance_.fill(0x01);
  }

  Sample run() {
    const std::uint64_t n = next_++;
    const LinkToken token(numbered(0x22, n));
    add_file(n, token);

    const RootKey root = RootKey::from(bench_root).value();
    const Stopwatch watch;
    HydrationDemand demand;
    demand.identity = identity_blob(token);
    demand.ranges = {{0, size}};
    demand.request_key = n;
    auto planned = must(plan_hydration_demand(store_, instance_, root, demand), "plan demand");
    const OperationId op = OperationId::from(planned.definition.operation_id()).value();
    {
      auto tx = must(store_.connection().begin(), "task begin");
      must(insert_operation_task(store_, root, "hydration-demand", std::span(&planned.definition, 1)), "store task");
      must(tx.commit(), "task commit");
    }
    auto dispatched =
        must(prepare_hydrate_range_dispatch(store_, instance_, root, op, 5000, DispatchFence{11, 12}, 1), "dispatch");
    if (!dispatched) fail("dispatch", "nothing to dispatch");
    const HydrationDispatchContext context{dispatched->attempt_number, dispatched->lease_generation, {{0, size}}};
    const HydrationRequest request = must(admit_hydration_demand(store_, root, op, context), "admit");
    for (std::uint64_t k = 0; k < 4; ++k) {
      const HydratedRangeCommit range{request, {k * size / 4, (k + 1) * size / 4}, 0, std::nullopt};
      must(commit_hydrated_range(store_, root, range), "range commit");
    }
    if (must(commit_resident_content(store_, root, request), "resident commit") != ResidencyCommitOutcome::Committed)
      fail("resident commit", "not committed");
    return watch.stop();
  }

 private:
  void add_file(std::uint64_t n, const LinkToken& token) {
    auto& c = store_.connection();
    const std::string item = "file-" + std::to_string(n);
    const std::string name = item + ".txt";
    auto tx = must(c.begin(), "file begin");
    write(c, "INSERT INTO sync_tree_items VALUES (?1,?2,'scope-root','s1','file',?3,7,0,0,1,?4,?5)",
          {bench_root, item, name, size, std::string(64, 'a')});
    write(c,
          "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
          "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
          "platform_identity_generation) VALUES (?1,?2,'s1',7,'active','present','online_only','clean','none','none',"
          "'unspecified',3)",
          {bench_root, item});
    write(c,
          "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,link_state)"
          " VALUES (?1,?2,'s1',?3,3,'present')",
          {bench_root, item, token.bytes()});
    write(c, "INSERT INTO namespace_reservations VALUES (?1,'s1','scope-root',?2,'item',?3,NULL,?2)",
          {bench_root, name, item});
    must(tx.commit(), "file commit");
  }

  // "VLD2", version 1, three zero bytes, the registration tag, the link
  // token and the link generation big-endian.
  std::vector<std::uint8_t> identity_blob(const LinkToken& token) const {
    std::vector<std::uint8_t> b = {'V', 'L', 'D', '2', 1, 0, 0, 0};
    b.insert(b.end(), tag_.begin(), tag_.end());
    b.insert(b.end(), token.bytes().begin(), token.bytes().end());
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(std::uint64_t{3} >> shift));
    return b;
  }

  StateStore store_;
  RootTag tag_{};
  StoreInstanceId instance_{};
  std::uint64_t next_ = 1;
};

}  // namespace

Timed hydration_runs(const std::filesystem::path& file) {
  auto road = std::make_shared<HydrationRoad>(file);
  return [road] { return road->run(); };
}

}  // namespace velmora::bench

#include <memory>
#include <optional>
#include <string>

#include "bench_support.h"
#include "model/json/codec.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/db/state_store.h"
#include "store/remote_apply/claim.h"
#include "store/remote_apply/phase_advance.h"
#include "store/remote_apply/settlement.h"

namespace velmora::bench {
namespace {

using namespace velmora::core;

// A root with one owner scope whose root folder is linked, as the remote
// apply and hydration tests seed it, with `queued` online-only files waiting
// for their metadata apply (revision 5 pending over 4, link generation 3).
// Each cycle claims the head of the queue, takes it through the four phase
// steps and settles the acknowledgement; a new file joins the end of the
// queue after each cycle (outside the measured time), so the length stays.
class RemoteApplyQueue {
 public:
  RemoteApplyQueue(const std::filesystem::path& file, int queued)
      : store_(must(create_state_store_file(file.string()), "open remote-apply store")),
        payload_(metadata_apply_payload()) {
    auto& c = store_.connection();
    // A store kept from an earlier run goes on where it stopped.
    const std::int64_t tasks = must(c.query_i64("SELECT COUNT(*) FROM operation_tasks", {}), "count tasks");
    if (tasks > 0) {
      next_ = static_cast<std::uint64_t>(tasks) + 1;
      now_ += tasks;
      return;
    }
    auto tx = must(c.begin(), "seed begin");
    write(c, "INSERT INTO sync_roots(root_key) VALUES (?1)", {bench_root});
    write(c, "INSERT INTO sync_root_platforms VALUES (?1,'windows',X'00112233445566778899aabbccddeeff',1)", {bench_root});
    write(c, "INSERT INTO sync_scopes VALUES (?1,'s1','/','owner')", {bench_root});
    write(c,
          "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
          "tombstone,owner_id,size,content_hash) VALUES (?1,'folder-root',NULL,'s1','folder','Root',1,0,0,1,NULL,NULL)",
          {bench_root});
    write(c,
          "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
          "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
          "platform_identity_generation) VALUES (?1,'folder-root','s1',1,'active','present','online_only','clean',"
          "'none','none','unspecified',2)",
          {bench_root});
    write(c,
          "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
          "platform_local_identity,link_state) VALUES (?1,'folder-root','s1',?2,2,?3,'present')",
          {bench_root, numbered(0xf0, 0), make_platform_key(PlatformKeyKind::folder, 1, {}).bytes()});
    for (int i = 0; i < queued; ++i) enqueue(c);
    must(tx.commit(), "seed commit");
  }

  // Finished history: `cycles` claims and settlements run through the same
  // road, with the durable flush switched off while they run (the answers do
  // not depend on it, only the set-up time does).
  void finish_history(int cycles) {
    auto& c = store_.connection();
    const std::int64_t synchronous = must(c.query_i64("PRAGMA synchronous", {}, sql::Caching::uncached), "synchronous");
    must(c.execute_batch("PRAGMA synchronous=OFF"), "synchronous off");
    for (int i = 0; i < cycles; ++i) (void)cycle();
    must(c.execute_batch("PRAGMA synchronous=" + std::to_string(synchronous)), "synchronous back");
  }

  Sample cycle() {
    auto filter = RemoteApplyClaimFilter::build({}, true, true);
    if (!filter) fail("claim filter", "refused");
    ++now_;
    const RootKey root = RootKey::from(bench_root).value();
    const Stopwatch watch;
    auto claimed = must(claim_remote_apply_batch(store_, root, now_, std::nullopt, *filter, 77), "claim");
    if (claimed.outcome != RemoteApplyClaimOutcome::claimed || !claimed.lease)
      fail("claim", "answered " + std::string(word(claimed.outcome)));
    const RemoteApplyCheckpointRecord checkpoint = claimed.lease->checkpoint;
    for (auto step : {RemoteApplyPhaseStep::cache_committed, RemoteApplyPhaseStep::handle_inspected,
                      RemoteApplyPhaseStep::effect_started, RemoteApplyPhaseStep::platform_acknowledged})
      must(advance_remote_apply_phase(store_, root, OperationId::from(checkpoint.operation_id).value(), step),
           "phase step");
    RemoteApplyOutcome outcome;
    outcome.kind = RemoteApplyOutcomeKind::acknowledged;
    outcome.acknowledgement.checkpoint = checkpoint;
    outcome.acknowledgement.acknowledged = true;
    auto settled = must(settle_remote_apply_outcome(store_, root, checkpoint, outcome, now_), "settle");
    if (settled != RemoteApplySettlement::committed) fail("settle", "did not commit");
    const Sample took = watch.stop();

    auto& c = store_.connection();
    auto tx = must(c.begin(), "queue begin");
    enqueue(c);
    must(tx.commit(), "queue commit");
    return took;
  }

 private:
  static std::string metadata_apply_payload() {
    StoredOperationPayloadDocument doc;
    doc.payload = OperationPayload{
        MetadataPayload{TaskPayload{RemoteApplyTask{RemoteApplyTaskEffect::update_online_only, 0, 1000, std::nullopt}}}};
    return json::write(doc);
  }

  void enqueue(sql::Connection& c) {
    const std::uint64_t n = next_++;
    const std::string item = "item-" + std::to_string(n);
    const std::string op = "apply-" + item;
    write(c,
          "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
          "tombstone,owner_id,size,content_hash) VALUES (?1,?2,'folder-root','s1','file',?3,5,0,0,1,10,?4)",
          {bench_root, item, item + ".txt", std::string(64, 'a')});
    write(c,
          "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
          "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
          "pending_revision,platform_identity_generation) VALUES (?1,?2,'s1',4,'active','present','online_only',"
          "'clean','metadata','none','unspecified',5,3)",
          {bench_root, item});
    write(c,
          "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
          "platform_local_identity,last_validated_usn,link_state) VALUES (?1,?2,'s1',?3,3,?4,7,'present')",
          {bench_root, item, numbered(0x11, n), file_key(n).bytes()});
    write(c,
          "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
          "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,created_order)"
          " VALUES (?1,?2,'plan-1',1,'apply_remote_placement','platform','p2_safety','[\"ev-1\"]',?3,5,'[]',?4,?5,?6)",
          {bench_root, op, "[\"" + item + "\"]", payload_, "key-" + op, n});
    write(c, "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES (?1,?2,0,'runnable')",
          {bench_root, op});
  }

  StateStore store_;
  std::string payload_;
  std::uint64_t next_ = 1;
  std::int64_t now_ = 10'000;
};

}  // namespace

Timed remote_apply_cycles(const std::filesystem::path& file, int queued, int finished) {
  auto queue = std::make_shared<RemoteApplyQueue>(file, queued);
  queue->finish_history(finished);
  return [queue] { return queue->cycle(); };
}

Timed first_cycles_after_open(const std::filesystem::path& file) {
  return [file] {
    RemoteApplyQueue queue(file, 0);
    return queue.cycle();
  };
}

void make_history_store(const std::filesystem::path& file, int queued, int finished) {
  RemoteApplyQueue queue(file, queued);
  queue.finish_history(finished);
}

}  // namespace velmora::bench

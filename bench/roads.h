#pragma once

// The roads the benchmark measures. Each road owns its files and offers one
// run of itself and one run of what it is compared with; both return only
// the time of the work measured (a road that must prepare rows between runs,
// such as queueing the next task, keeps that out of its time).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velmora::bench {

using Duration = std::chrono::nanoseconds;

// One measured run: the time it took and the processor time the thread
// spent on it (waiting for the disk is not processor time).
struct Sample {
  Duration wall{};
  Duration cpu{};
};
using Timed = std::function<Sample()>;

struct Road {
  std::string name;
  std::string reference;  // what one run is compared with, e.g. "6 bare commits"
  Timed run;
  Timed run_reference;
  int runs_per_round = 1;
};

// The roads whose names `wanted` accepts, set up in files under `dir`. A
// failing set-up or run stops the program with the failure printed: a
// benchmark of a broken road means nothing.
// Stores with long finished histories take a minute or more to make; with
// `history_cache` set they are made there once and copied from there after.
std::vector<Road> make_roads(const std::filesystem::path& dir, const std::function<bool(const std::string&)>& wanted,
                             const std::filesystem::path& history_cache = {});

// A store with `queued` remote applies waiting behind `finished` ones that
// went the whole road before; each call runs one cycle (claim, four phase
// steps, settlement) and queues one more apply after it. A store file left
// by an earlier call goes on where it stopped.
Timed remote_apply_cycles(const std::filesystem::path& file, int queued, int finished = 0);

// Each call opens the store at `file` (made by remote_apply_cycles) and runs
// its first cycle, which lays the claim's floors over the whole history;
// only the cycle is timed.
Timed first_cycles_after_open(const std::filesystem::path& file);

// The same store, closed once its history is made: `finished` items whose
// apply went the whole road, `queued` still waiting.
void make_history_store(const std::filesystem::path& file, int queued, int finished);

// A store with a registered root; each call adds one online-only file and
// runs the hydration road over it.
Timed hydration_runs(const std::filesystem::path& file);

}  // namespace velmora::bench

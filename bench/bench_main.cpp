// Measures each store road against a reference run in the same process and
// prints the ratio. Absolute times on a shared machine move by tens of
// percent from one minute to the next, disk flushes most of all. A road and
// its reference run alternately, and every round visits every road, so each
// ratio is taken under the same conditions for both sides and every road
// sees the same mix of quiet and busy moments. The median of the rounds is
// reported.
//
// Usage: velmora_bench [--rounds N] [--only TEXT] [--dir PATH] [--keep]
//                      [--history-cache PATH]
// --keep leaves the stores in place for a look at them afterwards;
// --history-cache keeps the stores with long finished histories in PATH
// between runs, since making them takes minutes.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "roads.h"

namespace {

using velmora::bench::Road;
using velmora::bench::Sample;

struct Rounds {
  std::vector<double> ratio, road_ns, reference_ns, road_cpu_ns;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

void run_round(const Road& road, Rounds& out) {
  double road_ns = 0, reference_ns = 0, road_cpu_ns = 0;
  for (int i = 0; i < road.runs_per_round; ++i) {
    const Sample r = road.run();
    const Sample ref = road.run_reference();
    road_ns += static_cast<double>(r.wall.count());
    road_cpu_ns += static_cast<double>(r.cpu.count());
    reference_ns += static_cast<double>(ref.wall.count());
  }
  out.ratio.push_back(road_ns / reference_ns);
  out.road_ns.push_back(road_ns / road.runs_per_round);
  out.reference_ns.push_back(reference_ns / road.runs_per_round);
  out.road_cpu_ns.push_back(road_cpu_ns / road.runs_per_round);
}

std::string time_text(double ns) {
  char buf[32];
  if (ns >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  else if (ns >= 1e3)
    std::snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f ns", ns);
  return buf;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: velmora_bench [--rounds N] [--only TEXT] [--dir PATH] [--keep] [--history-cache PATH]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  std::string only;
  bool keep = false;
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  std::filesystem::path history_cache;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds < 1) usage();
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--history-cache" && i + 1 < argc) {
      history_cache = argv[++i];
      std::filesystem::create_directories(history_cache);
    } else if (arg == "--dir" && i + 1 < argc) {
      parent = argv[++i];
    } else {
      usage();
    }
  }

  std::string pattern = (parent / "velmora-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("velmora_bench: mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;

  std::printf("Setting up the stores in %s ...\n", dir.c_str());
  std::fflush(stdout);
  const std::vector<Road> roads = velmora::bench::make_roads(
      dir, [&](const std::string& name) { return name.find(only) != std::string::npos; }, history_cache);

  // One untimed pass of each warms the caches.
  for (const Road& road : roads) {
    (void)road.run();
    (void)road.run_reference();
  }
  std::vector<Rounds> measured(roads.size());
  for (int r = 0; r < rounds; ++r) {
    std::printf("\rround %d of %d", r + 1, rounds);
    std::fflush(stdout);
    for (std::size_t i = 0; i < roads.size(); ++i) run_round(roads[i], measured[i]);
  }

  std::printf("\r%-34s %-20s %7s %11s %11s %11s\n", "road", "reference", "ratio", "road", "reference",
              "road cpu");
  std::vector<double> ratios;
  for (std::size_t i = 0; i < roads.size(); ++i) {
    const Rounds& m = measured[i];
    ratios.push_back(median(m.ratio));
    std::printf("%-34s %-20s %7.2f %11s %11s %11s\n", roads[i].name.c_str(), roads[i].reference.c_str(),
                ratios.back(), time_text(median(m.road_ns)).c_str(), time_text(median(m.reference_ns)).c_str(),
                time_text(median(m.road_cpu_ns)).c_str());
  }
  std::printf("(ratio: road time over reference time, median of %d rounds; times per run)\n", rounds);

  // The claim and settlement must not grow with the queue: the cycle at the
  // longest queue against the cycle at the shortest, both per bare commit.
  std::vector<double> cycles;
  std::optional<double> none, longest_history;
  for (std::size_t i = 0; i < roads.size(); ++i) {
    if (!roads[i].name.starts_with("remote-apply cycle")) continue;
    if (roads[i].name.ends_with(" finished")) {
      longest_history = ratios[i];
      continue;
    }
    if (roads[i].name.ends_with("queue 200")) none = ratios[i];
    cycles.push_back(ratios[i]);
  }
  if (cycles.size() > 1)
    std::printf("remote-apply cycle, longest queue over shortest: %.2f\n", cycles.back() / cycles.front());
  // And not with the finished history behind the queue either.
  if (none && longest_history)
    std::printf("remote-apply cycle, longest finished history over none: %.2f\n", *longest_history / *none);

  if (keep) {
    std::printf("stores kept in %s\n", dir.c_str());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return 0;
}

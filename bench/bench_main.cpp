// Measures each store road against a reference run in the same process and
// prints the ratio. Absolute times on a shared machine move by tens of
// percent from one minute to the next; a road and its reference run
// alternately, one after the other, so the ratio of their sums in a round
// mostly cancels that out. The median of the rounds is reported.
//
// Usage: velmora_bench [--rounds N] [--dir PATH]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "roads.h"

namespace {

using velmora::bench::Duration;
using velmora::bench::Road;

struct Measured {
  double ratio = 0;
  double road_ns = 0;       // one run
  double reference_ns = 0;  // one run
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

Measured measure(const Road& road, int rounds) {
  // One untimed pass of each warms caches and the statement caches.
  (void)road.run();
  (void)road.run_reference();
  std::vector<double> ratios, road_times, reference_times;
  for (int r = 0; r < rounds; ++r) {
    Duration road_sum{}, reference_sum{};
    for (int i = 0; i < road.runs_per_round; ++i) {
      road_sum += road.run();
      reference_sum += road.run_reference();
    }
    const auto road_ns = static_cast<double>(road_sum.count());
    const auto reference_ns = static_cast<double>(reference_sum.count());
    ratios.push_back(road_ns / reference_ns);
    road_times.push_back(road_ns / road.runs_per_round);
    reference_times.push_back(reference_ns / road.runs_per_round);
  }
  return {median(ratios), median(road_times), median(reference_times)};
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
  std::fprintf(stderr, "usage: velmora_bench [--rounds N] [--dir PATH]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds < 1) usage();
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
  const std::vector<Road> roads = velmora::bench::make_roads(dir);

  std::printf("\nEach road against its reference, run alternately in the same process; median of %d rounds.\n\n",
              rounds);
  std::printf("%-34s %-22s %8s %12s %12s\n", "road", "reference", "ratio", "road", "reference");
  std::vector<Measured> results;
  for (const Road& road : roads) {
    const Measured m = measure(road, rounds);
    results.push_back(m);
    std::printf("%-34s %-22s %8.2f %12s %12s\n", road.name.c_str(), road.reference.c_str(), m.ratio,
                time_text(m.road_ns).c_str(), time_text(m.reference_ns).c_str());
    std::fflush(stdout);
  }

  // The claim and settlement must not grow with the queue: the cycle at the
  // longest queue against the cycle at the shortest, both per bare commit.
  const Measured* shortest = nullptr;
  const Measured* longest = nullptr;
  for (std::size_t i = 0; i < roads.size(); ++i) {
    if (roads[i].name.starts_with("remote-apply cycle")) {
      if (!shortest) shortest = &results[i];
      longest = &results[i];
    }
  }
  if (shortest && longest && shortest != longest)
    std::printf("\nremote-apply cycle growth, longest queue / shortest queue: %.2f\n",
                longest->ratio / shortest->ratio);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}

#include "roads.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model/digest.h"
#include "model/item_state/placement.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/open/store_file_openers.h"

namespace velmora::bench {
namespace {

using namespace velmora::core;

// The reference of the store roads: one small row committed durably, on a
// connection with the store's journal and synchronous settings (SQLite's
// defaults; the store sets none).
class BareCommits {
 public:
  explicit BareCommits(const std::filesystem::path& file)
      : conn_(must(sql::Connection::open(file.string(), sql::OpenMode::read_write_create), "open bare database")) {
    must(conn_.execute_batch("CREATE TABLE IF NOT EXISTS row_log (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"),
         "create bare table");
  }

  Sample run(int commits) {
    const Stopwatch watch;
    for (int i = 0; i < commits; ++i) {
      auto tx = must(conn_.begin(), "bare begin");
      write(conn_, "INSERT INTO row_log(body) VALUES (?1)", {"one small row"});
      must(tx.commit(), "bare commit");
    }
    return watch.stop();
  }

 private:
  sql::Connection conn_;
};

Sample quick_check(const std::filesystem::path& file) {
  const Stopwatch watch;
  auto c = must(sql::Connection::open(file.string(), sql::OpenMode::read_only), "open for quick_check");
  auto answer = must(c.query_single_row("PRAGMA quick_check", {}, [](const sql::Row& row) { return row.text(0); },
                                        sql::Caching::uncached),
                     "quick_check");
  if (answer != "ok") fail("quick_check", answer);
  return watch.stop();
}

Sample open_store(const std::filesystem::path& file) {
  const Stopwatch watch;
  { auto store = must(create_state_store_file(file.string()), "open store"); }
  return watch.stop();
}

// The application's opener outside a sync run.
Sample open_store_file(const std::filesystem::path& file) {
  const Stopwatch watch;
  {
    auto store = open_state_store_file(file.string());
    if (!store) fail("open store file", store.error().describe());
  }
  return watch.stop();
}

void remove_database(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

// Keeps results alive so the compiler cannot drop the work.
volatile std::size_t sink = 0;

Sample hash_runs(std::span<const std::uint8_t> data, int times) {
  const Stopwatch watch;
  for (int i = 0; i < times; ++i) sink = sink + sha256(data)[0];
  return watch.stop();
}

Sample openssl_runs(std::span<const std::uint8_t> data, int times) {
  const Stopwatch watch;
  for (int i = 0; i < times; ++i) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1)
      fail("EVP_Digest", "failed");
    sink = sink + out[0];
  }
  return watch.stop();
}

// Names of the kinds a sync root holds: plain ASCII, accented Latin in both
// composed and decomposed form, Greek with a final sigma, German sharp s,
// Cyrillic, CJK and an emoji.
const std::vector<std::string> fold_names = {
    "Quarterly Report 2024 FINAL.docx", "caf\xc3\xa9 men\xc3\xba.txt", "cafe\xcc\x81 menu\xcc\x81.txt",
    "\xce\x9f\xce\x94\xce\x9f\xce\xa3.pdf", "Stra\xc3\x9f" "e.png", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.md",
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.xlsx",
    "holiday \xf0\x9f\x8c\xb4 photos", "README", "node_modules"};

Sample fold_runs(int times) {
  const Stopwatch watch;
  for (int i = 0; i < times; ++i)
    for (const auto& name : fold_names) sink = sink + fold_name_component(name).size();
  return watch.stop();
}

// The Unicode library's own lower-case mapping, without the normalization
// the fold adds around it.
Sample icu_runs(int times) {
  const Stopwatch watch;
  for (int i = 0; i < times; ++i)
    for (const auto& name : fold_names) {
      icu::UnicodeString text =
          icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
      text.toLower(icu::Locale::getRoot());
      std::string out;
      text.toUTF8String(out);
      sink = sink + out.size();
    }
  return watch.stop();
}

std::string thousands(int n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// A store of 200 queued applies behind `finished` ones, at `file`: copied
// from the cache (the file's own folder when none is named) when one is
// there, made there otherwise, so one run makes each history once.
void history_store(const std::filesystem::path& file, int finished, const std::filesystem::path& cache) {
  const std::string name = "history-" + std::to_string(finished) + ".sqlite";
  const std::filesystem::path made = (cache.empty() ? file.parent_path() : cache) / name;
  if (!std::filesystem::exists(made)) {
    std::printf("making %s finished applies in %s ...\n", thousands(finished).c_str(), made.c_str());
    std::fflush(stdout);
    make_history_store(made, 200, finished);
  }
  if (made != file) std::filesystem::copy_file(made, file, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

std::vector<Road> make_roads(const std::filesystem::path& dir, const std::function<bool(const std::string&)>& wanted,
                             const std::filesystem::path& history_cache) {
  std::vector<Road> roads;
  auto bare = std::make_shared<BareCommits>(dir / "bare.sqlite");
  auto commits = [bare](int n) -> Timed { return [bare, n] { return bare->run(n); }; };
  auto add = [&](std::string name, std::string reference, const std::function<Timed()>& make_run,
                 Timed run_reference, int runs_per_round) {
    if (!wanted(name)) return;
    roads.push_back({std::move(name), std::move(reference), make_run(), std::move(run_reference), runs_per_round});
  };

  const auto created = dir / "created.sqlite";
  add("store create", "open + quick_check",
      [created]() -> Timed {
        return [created] {
          remove_database(created);
          return open_store(created);
        };
      },
      [created] { return quick_check(created); }, 2);

  // A store holding a queue of 2,000 remote applies, closed again.
  const auto seeded = dir / "reopened.sqlite";
  add("store reopen, 2,000 queued", "open + quick_check",
      [seeded]() -> Timed {
        { auto seed = remote_apply_cycles(seeded, 2000); }
        return [seeded] { return open_store(seeded); };
      },
      [seeded] { return quick_check(seeded); }, 2);

  add("hydration road", "7 bare commits", [&dir] { return hydration_runs(dir / "hydration.sqlite"); }, commits(7),
      4);

  for (int queued : {200, 2000, 10000}) {
    add("remote-apply cycle, queue " + thousands(queued), "6 bare commits",
        [&dir, queued] { return remote_apply_cycles(dir / ("queue-" + std::to_string(queued) + ".sqlite"), queued); },
        commits(6), 4);
  }
  // The same cycle at queue 200 behind the applies an account's first sync
  // leaves finished: its cost must follow the live work, not the history.
  for (int finished : {10'000, 100'000}) {
    add("remote-apply cycle, " + thousands(finished) + " finished", "6 bare commits",
        [&dir, finished, history_cache] {
          const auto file = dir / ("cycle-history-" + std::to_string(finished) + ".sqlite");
          history_store(file, finished, history_cache);
          return remote_apply_cycles(file, 200);
        },
        commits(6), 4);
  }

  // Opening the store of a grown account: 100,000 items, each with its apply
  // finished, through the sync run's open and through the application's
  // opener, each against reading every page once.
  const auto grown = dir / "grown.sqlite";
  const auto grown_made = std::make_shared<bool>(false);
  auto grown_store = [grown, grown_made, history_cache] {
    if (!*grown_made) history_store(grown, 100'000, history_cache);
    *grown_made = true;
  };
  add("store reopen, 100,000 finished", "open + quick_check",
      [grown, grown_store]() -> Timed {
        grown_store();
        return [grown] { return open_store(grown); };
      },
      [grown] { return quick_check(grown); }, 2);
  // What a claim pays once per open: its first cycle walks the history.
  add("first cycle after open, 100,000 finished", "6 bare commits",
      [grown, grown_store]() -> Timed {
        grown_store();
        return first_cycles_after_open(grown);
      },
      commits(6), 1);
  add("application opener, 100,000 finished", "open + quick_check",
      [grown, grown_store]() -> Timed {
        grown_store();
        return [grown] { return open_store_file(grown); };
      },
      [grown] { return quick_check(grown); }, 2);

  auto small = std::make_shared<std::vector<std::uint8_t>>(64, 0x5a);
  auto large = std::make_shared<std::vector<std::uint8_t>>(64 * 1024, 0x5a);
  add("sha256 of 64 B", "OpenSSL EVP_Digest", [small]() -> Timed { return [small] { return hash_runs(*small, 20'000); }; },
      [small] { return openssl_runs(*small, 20'000); }, 2);
  add("sha256 of 64 KiB", "OpenSSL EVP_Digest", [large]() -> Timed { return [large] { return hash_runs(*large, 200); }; },
      [large] { return openssl_runs(*large, 200); }, 2);
  add("name fold", "ICU lower-case", []() -> Timed { return [] { return fold_runs(500); }; },
      [] { return icu_runs(500); }, 2);
  return roads;
}

}  // namespace velmora::bench

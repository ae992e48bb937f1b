#include "model/manifest/manifest_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using Kind = ManifestRecordErrorKind;

std::string header(std::string_view generation = "g-7") {
  return R"({"record_type":"manifest","version":1,"generation":")" + std::string(generation) + R"(","watermark":12})" +
         "\n";
}

std::string scope(std::string_view id, std::string_view path = "/") {
  return R"({"record_type":"scope","scope_id":")" + std::string(id) + R"(","virtual_path":")" + std::string(path) +
         R"(","role":"owner"})" + "\n";
}

std::string item(std::string_view scope_id, std::string_view item_id, std::string_view extra = "") {
  std::string line = R"({"record_type":"item","scope_id":")" + std::string(scope_id) + R"(","owner_id":1,"item_id":")" +
                     std::string(item_id) + R"(","name":"n","revision":1,"modified":2)";
  if (!extra.empty()) line += "," + std::string(extra);
  return line + "}\n";
}

// What a consumer saw, in a comparable form: "header:<generation>",
// "scope:<id>", "item:<scope>/<id>".
std::string describe(const ManifestStreamRecord& r) {
  if (const auto* h = std::get_if<ManifestHeader>(&r)) return "header:" + h->generation;
  if (const auto* s = std::get_if<ManifestScope>(&r)) return "scope:" + s->scope_id;
  const auto& i = std::get<ScopedManifestItem>(r);
  return "item:" + i.scope_id + "/" + i.item.item_id;
}

struct Collected {
  std::vector<std::string> seen;
  std::optional<std::size_t> stop_after;  // stop once this many records were seen

  ManifestRecordConsumer consumer() {
    return [this](ManifestStreamRecord&& r) {
      seen.push_back(describe(r));
      return stop_after && seen.size() >= *stop_after ? ManifestConsumerStep::stop : ManifestConsumerStep::proceed;
    };
  }
};

const std::string kGoodStream = header() + "\n" + scope("A", "/a") + item("A", "1") + item("A", "2") + "  \r\n" +
                                "\xE3\x80\x80\t\n" + scope("B", "/b") + item("B", "3") +
                                R"({"record_type":"scope","scope_id":"C","virtual_path":"/c","role":"reader"})";
const std::vector<std::string> kGoodRecords = {"header:g-7", "scope:A",  "item:A/1", "item:A/2",
                                               "scope:B",    "item:B/3", "scope:C"};

TEST(ManifestStream, a_good_stream_hands_on_every_record_in_order_and_sums_up) {
  Collected c;
  auto r = read_manifest_stream(kGoodStream, c.consumer());
  ASSERT_TRUE(r.has_value()) << word(r.error().kind);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (ManifestStreamSummary{"g-7", 3, 3}));
  EXPECT_EQ(c.seen, kGoodRecords);

  // The scope and item records arrive whole.
  ManifestStreamReader reader;
  ASSERT_TRUE(reader.accept_line(header()).has_value());
  auto s = reader.accept_line(scope("A", "/a//x/"));
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ(std::get<ManifestScope>(**s), (ManifestScope{"A", "/a//x/", ScopeRole::owner}));
  auto i = reader.accept_line(item("A", "1", R"("folder":true,"content_hash":"")"));
  ASSERT_TRUE(i.has_value() && i->has_value());
  EXPECT_EQ(std::get<ScopedManifestItem>(**i).item.item_type, RemoteItemKind::folder);
  EXPECT_FALSE(std::get<ScopedManifestItem>(**i).item.content_hash.has_value());
}

TEST(ManifestStream, any_chunking_of_the_bytes_reads_the_same) {
  for (std::size_t chunk = 1; chunk <= kGoodStream.size(); chunk += (chunk < 40 ? 1 : 37)) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Collected c;
    ManifestStreamReader reader;
    for (std::size_t at = 0; at < kGoodStream.size(); at += chunk) {
      auto step = reader.feed(std::string_view(kGoodStream).substr(at, chunk), c.consumer());
      ASSERT_TRUE(step.has_value());
      ASSERT_EQ(*step, ManifestConsumerStep::proceed);
    }
    auto summary = reader.finish(c.consumer());
    ASSERT_TRUE(summary.has_value() && summary->has_value());
    EXPECT_EQ(**summary, (ManifestStreamSummary{"g-7", 3, 3}));
    EXPECT_EQ(c.seen, kGoodRecords);
  }
}

TEST(ManifestStream, bad_streams_fail_at_their_first_bad_line) {
  const std::string too_long_item = item("A", std::string(max_manifest_line_bytes, 'x'));
  std::string many_scopes = header();
  for (int n = 0; n < 257; ++n) many_scopes += scope("s" + std::to_string(n));
  std::vector<std::string> first_256 = {"header:g-7"};
  for (int n = 0; n < 256; ++n) first_256.push_back("scope:s" + std::to_string(n));

  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::vector<std::string> handed_on;  // before the failure; nothing after it
  };
  const std::vector<Case> cases = {
      {"scope before the header", scope("A") + header(), Kind::record_before_header, {}},
      {"item before the header", item("A", "1") + header(), Kind::record_before_header, {}},
      {"item before any scope", header() + item("A", "1") + scope("A"), Kind::item_before_scope, {"header:g-7"}},
      {"item of an earlier scope after another scope",
       header() + scope("A") + item("A", "1") + scope("B") + item("A", "2"),
       Kind::item_scope_mismatch,
       {"header:g-7", "scope:A", "item:A/1", "scope:B"}},
      {"item of a scope not yet given",
       header() + scope("A") + item("B", "1"),
       Kind::item_scope_mismatch,
       {"header:g-7", "scope:A"}},
      {"scope ids compared byte for byte",
       header() + scope("A") + item("A ", "1"),
       Kind::item_scope_mismatch,
       {"header:g-7", "scope:A"}},
      {"second header", header() + scope("A") + header("g-8"), Kind::duplicate_header, {"header:g-7", "scope:A"}},
      {"repeated scope",
       header() + scope("A") + scope("B") + scope("A"),
       Kind::duplicate_scope,
       {"header:g-7", "scope:A", "scope:B"}},
      {"257th scope", many_scopes, Kind::too_many_scopes, first_256},
      {"empty generation", header(""), Kind::invalid_header, {}},
      {"no generation", "{\"record_type\":\"manifest\",\"version\":1}\n", Kind::invalid_header, {}},
      {"generation not a string", "{\"record_type\":\"manifest\",\"generation\":7}\n", Kind::invalid_header, {}},
      {"no header at all", "\n  \n\r\n", Kind::invalid_header, {}},
      {"empty input", "", Kind::invalid_header, {}},
      {"over-long line", header() + scope("A") + too_long_item, Kind::io, {"header:g-7", "scope:A"}},
      {"line that is not UTF-8",
       header() + "{\"record_type\":\"scope\",\"x\":\"\xC3\x28\"}\n",
       Kind::io,
       {"header:g-7"}},
      {"overlong UTF-8 form", header() + "\xC0\xA0\n", Kind::io, {"header:g-7"}},
      {"encoded surrogate", header() + "\"\xED\xA0\x80\"\n", Kind::io, {"header:g-7"}},
      {"unknown record_type", header() + "{\"record_type\":\"Scope\"}\n", Kind::unknown_record_type, {"header:g-7"}},
      {"not JSON", header() + "record_type=scope\n", Kind::json, {"header:g-7"}},
      {"not an object", header() + "[\"scope\",\"A\",\"/\",\"owner\"]\n", Kind::json, {"header:g-7"}},
      {"size given twice by its two names",
       header() + scope("A") + item("A", "1", R"("size":1,"bytes":1)"),
       Kind::json,
       {"header:g-7", "scope:A"}},
      {"fractional revision",
       header() + scope("A") + item("A", "1", R"("revision":1.0)"),
       Kind::json,
       {"header:g-7", "scope:A"}},
      {"negative owner",
       header() + scope("A") + item("A", "1", R"("owner_id":-1)"),
       Kind::json,
       {"header:g-7", "scope:A"}},
      {"integer as a string",
       header() + scope("A") + item("A", "1", R"("modified":"2")"),
       Kind::json,
       {"header:g-7", "scope:A"}},
      {"foreign key in an item",
       header() + scope("A") + item("A", "1", R"("role":"owner")"),
       Kind::unexpected_field,
       {"header:g-7", "scope:A"}},
      {"bad virtual path", header() + scope("A", "a"), Kind::invalid_virtual_path, {"header:g-7"}},
      // A bad record fails the stream even before the header.
      {"bad record first", item("A", " ") + header(), Kind::invalid_item_id, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected seen;
    auto r = read_manifest_stream(c.text, seen.consumer());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(word(r.error().kind), word(c.kind));
    EXPECT_EQ(seen.seen, c.handed_on);
  }
}

TEST(ManifestStream, exactly_256_scopes_are_accepted) {
  std::string text = header();
  for (int n = 0; n < 256; ++n) text += scope("s" + std::to_string(n)) + item("s" + std::to_string(n), "i");
  Collected c;
  auto r = read_manifest_stream(text, c.consumer());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->scope_count, 256u);
  EXPECT_EQ((*r)->item_count, 256u);
}

TEST(ManifestStream, the_line_limit_counts_the_newline) {
  // {"record_type":"manifest","generation":"…"} padded to an exact length.
  const auto header_of_length = [](std::size_t length) {
    const std::string shell = R"({"record_type":"manifest","generation":""})";
    return R"({"record_type":"manifest","generation":")" + std::string(length - shell.size(), 'g') + R"("})";
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"limit with its newline", header_of_length(max_manifest_line_bytes - 1) + "\n", true},
      {"one over with its newline", header_of_length(max_manifest_line_bytes) + "\n", false},
      {"limit as the unterminated last line", header_of_length(max_manifest_line_bytes), true},
      {"one over as the last line", header_of_length(max_manifest_line_bytes + 1), false},
      {"blank line over the limit", header() + std::string(max_manifest_line_bytes + 1, ' '), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t chunk : {std::size_t{4096}, c.text.size()}) {
      ManifestStreamReader reader;
      Collected seen;
      std::optional<ManifestRecordError> error;
      for (std::size_t at = 0; at < c.text.size() && !error; at += chunk) {
        auto step = reader.feed(std::string_view(c.text).substr(at, chunk), seen.consumer());
        if (!step) error = step.error();
      }
      if (!error) {
        auto end = reader.finish(seen.consumer());
        if (!end) error = end.error();
      }
      EXPECT_EQ(!error.has_value(), c.accepted);
      if (error) {
        EXPECT_EQ(error->kind, Kind::io);
        EXPECT_EQ(error->fault, ManifestReadFault::line_too_long);
      }
    }
  }

  // A whole line is held to the same limit.
  ManifestStreamReader reader;
  auto r = reader.accept_line(header_of_length(max_manifest_line_bytes) + "\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fault, ManifestReadFault::line_too_long);
}

TEST(ManifestStream, an_endless_line_is_refused_before_it_piles_up) {
  ManifestStreamReader reader;
  Collected seen;
  const std::string chunk(64 * 1024, 'x');
  std::size_t fed = 0;
  std::optional<ManifestRecordError> error;
  while (!error && fed < 10 * max_manifest_line_bytes) {
    auto step = reader.feed(chunk, seen.consumer());
    fed += chunk.size();
    if (!step) error = step.error();
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->fault, ManifestReadFault::line_too_long);
  EXPECT_LE(fed, max_manifest_line_bytes + chunk.size());
}

TEST(ManifestStream, a_consumer_can_stop_the_stream) {
  for (std::size_t stop_after = 1; stop_after <= kGoodRecords.size(); ++stop_after) {
    SCOPED_TRACE("stop after " + std::to_string(stop_after));
    Collected c;
    c.stop_after = stop_after;
    auto r = read_manifest_stream(kGoodStream, c.consumer());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(c.seen,
              std::vector<std::string>(kGoodRecords.begin(), kGoodRecords.begin() + static_cast<long>(stop_after)));
  }

  // Once stopped, later bytes are not read, not even bad ones.
  ManifestStreamReader reader;
  Collected c;
  c.stop_after = 1;
  auto step = reader.feed(header(), c.consumer());
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, ManifestConsumerStep::stop);
  step = reader.feed("not json\n", c.consumer());
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, ManifestConsumerStep::stop);
  auto end = reader.finish(c.consumer());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(c.seen, std::vector<std::string>{"header:g-7"});
}

TEST(ManifestStream, a_failed_stream_stays_failed) {
  ManifestStreamReader reader;
  Collected c;
  auto step = reader.feed(header() + scope("A") + scope("A") + scope("B"), c.consumer());
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().kind, Kind::duplicate_scope);
  EXPECT_EQ(c.seen, (std::vector<std::string>{"header:g-7", "scope:A"}));

  step = reader.feed(scope("C"), c.consumer());
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().kind, Kind::duplicate_scope);
  auto line = reader.accept_line(scope("D"));
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().kind, Kind::duplicate_scope);
  auto end = reader.finish(c.consumer());
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, Kind::duplicate_scope);
  EXPECT_EQ(c.seen.size(), 2u);
}

TEST(ManifestStream, whole_lines_may_come_without_their_newline) {
  ManifestStreamReader reader;
  std::vector<std::string> lines = {header("g"), scope("A"), "   ", item("A", "1"), ""};
  std::vector<std::string> seen;
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    auto r = reader.accept_line(line);
    ASSERT_TRUE(r.has_value()) << word(r.error().kind);
    if (*r) seen.push_back(describe(**r));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"header:g", "scope:A", "item:A/1"}));
  auto end = reader.finish();
  ASSERT_TRUE(end.has_value() && end->has_value());
  EXPECT_EQ(**end, (ManifestStreamSummary{"g", 1, 1}));
}

// ---- the header of a cached subtree manifest ----

std::string subtree_header(std::string_view changes = "") {
  std::string line = R"({"record_type":"manifest","version":1,"generation":"gen-1","watermark":40,"kind":"subtree",)"
                     R"("manifest_id":"man-1","mutation_id":"mut-1","root_item_id":"root-1")";
  if (!changes.empty()) line += "," + std::string(changes);
  return line + "}\n";
}

const SubtreeManifestRequest kRequest{"root-1", "man-1", "mut-1"};

TEST(ManifestStream, a_cached_subtree_header_matching_its_request_is_accepted) {
  auto r =
      check_cached_subtree_manifest_header(subtree_header() + scope("A") + "garbage after the first line", kRequest);
  ASSERT_TRUE(r.has_value()) << word(r.error().kind);
  EXPECT_EQ(*r, (SubtreeManifestHeader{1, "gen-1", 40, "subtree", "man-1", "mut-1", "root-1"}));

  // Bounds are inclusive; the ids of the request have no length rule of their own.
  const std::string long_text(max_subtree_header_text_bytes, 'r');
  const std::string long_id(2000, 'm');
  const SubtreeManifestRequest long_request{long_text, long_id, "mut-1"};
  const std::string changes =
      R"("generation":")" + long_text + R"(","root_item_id":")" + long_text + R"(","manifest_id":")" + long_id + R"(")";
  EXPECT_TRUE(check_cached_subtree_manifest_header(subtree_header(changes), long_request).has_value());
  // The first line alone, without a newline.
  std::string bare = subtree_header();
  bare.pop_back();
  EXPECT_TRUE(check_cached_subtree_manifest_header(bare, kRequest).has_value());
}

TEST(ManifestStream, a_cached_subtree_header_that_does_not_answer_its_request_is_refused) {
  const std::string long_text(max_subtree_header_text_bytes + 1, 'r');
  const std::string padded_to_limit = [] {
    std::string line = subtree_header(R"("pad":"")");
    line.insert(line.size() - 3, max_cached_header_line_bytes - line.size() + 1, 'p');
    return line;  // one byte over, newline included
  }();
  struct Case {
    const char* name;
    std::string text;
    SubtreeManifestRequest request;
  };
  const std::vector<Case> cases = {
      {"version 2", subtree_header(R"("version":2)"), kRequest},
      {"version as a string", subtree_header(R"("version":"1")"), kRequest},
      {"kind bootstrap", subtree_header(R"("kind":"bootstrap")"), kRequest},
      {"kind capitalised", subtree_header(R"("kind":"Subtree")"), kRequest},
      {"empty generation", subtree_header(R"("generation":"")"), kRequest},
      {"generation over 512 bytes", subtree_header(R"("generation":")" + long_text + "\""), kRequest},
      {"root item over 512 bytes",
       subtree_header(R"("root_item_id":")" + long_text + "\""),
       {long_text, "man-1", "mut-1"}},
      {"empty root item", subtree_header(R"("root_item_id":"")"), {"", "man-1", "mut-1"}},
      {"other root item", subtree_header(), {"root-2", "man-1", "mut-1"}},
      {"not a subtree request", subtree_header(), {std::nullopt, "man-1", "mut-1"}},
      {"request without manifest id", subtree_header(), {"root-1", std::nullopt, "mut-1"}},
      {"request without mutation id", subtree_header(), {"root-1", "man-1", std::nullopt}},
      {"other manifest id", subtree_header(), {"root-1", "man-2", "mut-1"}},
      {"other mutation id", subtree_header(), {"root-1", "man-1", "mut-2"}},
      {"missing watermark",
       R"({"record_type":"manifest","version":1,"generation":"gen-1","kind":"subtree","manifest_id":"man-1","mutation_id":"mut-1","root_item_id":"root-1"})",
       kRequest},
      {"negative watermark", subtree_header(R"("watermark":-1)"), kRequest},
      {"scope record first", scope("A") + subtree_header(), kRequest},
      {"blank first line", "\n" + subtree_header(), kRequest},
      {"foreign key in the header", subtree_header(R"("role":"owner")"), kRequest},
      {"first line over 16384 bytes", padded_to_limit, kRequest},
      {"not JSON", "\x1f\x8b\x08\n", kRequest},
      {"empty file", "", kRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_cached_subtree_manifest_header(c.text, c.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::invalid_header);
  }
  // One byte less fits.
  std::string at_limit = padded_to_limit;
  at_limit.erase(at_limit.size() - 4, 1);
  EXPECT_EQ(at_limit.size(), max_cached_header_line_bytes);
  EXPECT_TRUE(check_cached_subtree_manifest_header(at_limit, kRequest).has_value());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

#include "model/preservation_identity/preservation_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <numeric>
#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;
using Phase = PreservationPhase;

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::vector<Phase> all_phases = {
    Phase::preservation_pending,  Phase::preserving_local,   Phase::destination_created,
    Phase::content_copied,        Phase::content_verified,   Phase::identity_detached,
    Phase::platform_acknowledged, Phase::local_copy_durable, Phase::blocked,
};

// The observed digest is 00 01 .. 1f; its lower-case hexadecimal, written out by hand.
const std::string observed_digest_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class PreservationCopyFixture : public ::testing::Test {
 protected:
  const Bytes token = filled(32, 0xA1);
  const std::string temporary = ".velmora-copy-1.tmp";
  const Bytes parent_key = filled(32, 0xB2);
  const Bytes destination_key = filled(32, 0xC3);
  const Bytes new_identity = filled(32, 0xD4);
  const RootTag root_tag = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::uint64_t provider_version = 7;

  PreservationCheckpointFacts facts() const {
    PreservationCheckpointFacts f;
    f.operation_id = {'o', 'p', '-', '1'};
    f.family_id = {'c', 'f', '-', '1'};
    f.attempt_identity = filled(37, 0x11);
    f.frozen_fingerprint = observed_digest_hex;
    f.frozen_local_sequence = 42;
    f.frozen_source_identity = PlatformKey(PlatformKey::Bytes{'V', 'L', 'W', 'K', 1, 1});
    return f;
  }
  PreservationCheckpoint checkpoint(Phase phase) const { return {facts(), phase}; }

  SelectedParent root_parent() const { return {PlatformKey(), RootDirectoryParent{}}; }
  SelectedParent recovery_parent(const RootTag& tag, std::uint64_t version) const {
    RecoveryRegistrationFacts registration;
    registration.marker_token.fill(0x5A);
    registration.root_tag = tag;
    registration.provider_version = version;
    registration.registration_generation = 3;
    registration.candidate_ordinal = 2;
    registration.marker_version = 2;
    return {PlatformKey(), RecoveryDirectoryParent{registration}};
  }

  // Destination facts in one of the three shapes: 0 neither, 1 fingerprint, 2 both.
  PreservationCopyTarget target(int shape) const {
    std::optional<std::string> fingerprint;
    std::optional<Bytes> identity;
    if (shape >= 1) fingerprint = observed_digest_hex;
    if (shape >= 2) identity = new_identity;
    return build_copy_target(token, temporary, parent_key, destination_key, fingerprint, identity).value();
  }

  std::expected<PreservationCopyPlan, ModelRefusal> plan(Phase phase, std::optional<PreservationCopyTarget> t) const {
    return validate_copy_target(checkpoint(phase), root_tag, provider_version, root_parent(), token, temporary,
                                std::move(t));
  }

  PreservationDestinationRecord record(int shape) const {
    auto r = build_identity_record(token, temporary, parent_key, destination_key).value();
    if (shape >= 1) r = set_destination_fingerprint(std::move(r), observed_digest_hex).value();
    if (shape >= 2) r = set_destination_new_identity(std::move(r), new_identity).value();
    return r;
  }

  DestinationObservation observation() const {
    DestinationObservation o;
    std::copy(destination_key.begin(), destination_key.end(), o.bytes.begin());
    std::copy(parent_key.begin(), parent_key.end(), o.bytes.begin() + 32);
    std::iota(o.bytes.begin() + 64, o.bytes.begin() + 96, std::uint8_t{0});
    std::fill(o.bytes.begin() + 96, o.bytes.end(), std::uint8_t{0xEE});
    return o;
  }
};

using PreservationCopyTargets = PreservationCopyFixture;
using PreservationCopyPlans = PreservationCopyFixture;
using PreservationCopyRecords = PreservationCopyFixture;
using PreservationCopySteps = PreservationCopyFixture;

TEST_F(PreservationCopyTargets, required_and_optional_facts) {
  struct Case {
    const char* name;
    Bytes token;
    std::string temporary;
    Bytes parent;
    Bytes destination;
    std::optional<std::string> fingerprint;
    std::optional<Bytes> identity;
    bool accepted;
  };
  const Bytes k = filled(32, 1);
  const std::vector<Case> cases = {
      {"complete", k, "copy.tmp", k, k, "ab", k, true},
      {"no optional facts", k, "copy.tmp", k, k, std::nullopt, std::nullopt, true},
      {"any non-empty length", filled(1, 1), "x", filled(3, 1), filled(40, 1), std::nullopt, std::nullopt, true},
      {"empty token", {}, "copy.tmp", k, k, std::nullopt, std::nullopt, false},
      {"empty parent", k, "copy.tmp", {}, k, std::nullopt, std::nullopt, false},
      {"empty destination", k, "copy.tmp", k, {}, std::nullopt, std::nullopt, false},
      {"empty fingerprint", k, "copy.tmp", k, k, "", std::nullopt, false},
      {"empty new identity", k, "copy.tmp", k, k, "ab", Bytes{}, false},
      {"empty temporary name", k, "", k, k, std::nullopt, std::nullopt, false},
      {"slash in temporary name", k, "a/b", k, k, std::nullopt, std::nullopt, false},
      {"backslash in temporary name", k, "a\\b", k, k, std::nullopt, std::nullopt, false},
      {"nul in temporary name", k, std::string("a\0b", 3), k, k, std::nullopt, std::nullopt, false},
      {"ill-formed temporary name", k, "a\xc3", k, k, std::nullopt, std::nullopt, false},
      // Units, not bytes: 255 two-byte characters are 510 bytes.
      {"255 BMP characters", k, repeat("\u00e9", 255), k, k, std::nullopt, std::nullopt, true},
      {"256 BMP characters", k, repeat("\u00e9", 256), k, k, std::nullopt, std::nullopt, false},
      {"127 astral + 1 = 255 units", k, repeat("\U0001F600", 127) + "a", k, k, std::nullopt, std::nullopt, true},
      {"128 astral = 256 units", k, repeat("\U0001F600", 128), k, k, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = build_copy_target(c.token, c.temporary, c.parent, c.destination, c.fingerprint, c.identity);
    EXPECT_EQ(t.has_value(), c.accepted);
    if (!t) EXPECT_EQ(t.error(), ModelRefusal::invalid_state);
    if (t) {
      EXPECT_EQ(t->temporary_component(), c.temporary);
      EXPECT_EQ(t->destination_fingerprint(), c.fingerprint);
    }
  }
}

TEST_F(PreservationCopyPlans, destination_facts_follow_the_phase) {
  // Columns: no target, target with neither optional fact, with fingerprint, with both.
  struct Row {
    Phase phase;
    std::array<bool, 4> accepted;
  };
  const std::vector<Row> rows = {
      {Phase::preservation_pending, {true, false, false, false}},
      {Phase::preserving_local, {true, false, false, false}},
      {Phase::destination_created, {false, true, false, false}},
      {Phase::content_copied, {false, true, false, false}},
      {Phase::content_verified, {false, false, true, false}},
      {Phase::identity_detached, {false, false, false, true}},
      {Phase::platform_acknowledged, {false, false, false, true}},
      {Phase::local_copy_durable, {false, false, false, false}},
      {Phase::blocked, {false, false, false, false}},
  };
  for (const auto& row : rows) {
    for (int shape = -1; shape <= 2; ++shape) {
      SCOPED_TRACE(std::string(word(row.phase)) + " shape " + std::to_string(shape));
      std::optional<PreservationCopyTarget> t;
      if (shape >= 0) t = target(shape);
      const auto p = plan(row.phase, t);
      EXPECT_EQ(p.has_value(), row.accepted[static_cast<std::size_t>(shape + 1)]);
      if (!p) EXPECT_EQ(p.error(), ModelRefusal::invalid_state);
      if (p) {
        EXPECT_EQ(p->phase(), row.phase);
        EXPECT_EQ(p->target(), t);
        EXPECT_EQ(p->operation_creation_token(), token);
        EXPECT_EQ(p->checkpoint().facts, facts());
      }
    }
  }
}

TEST_F(PreservationCopyPlans, token_name_and_registration_checks) {
  const auto pending = checkpoint(Phase::preservation_pending);
  EXPECT_EQ(validate_copy_target(pending, root_tag, provider_version, root_parent(), {}, temporary, std::nullopt)
                .error(),
            ModelRefusal::invalid_state);
  EXPECT_EQ(validate_copy_target(pending, root_tag, provider_version, root_parent(), token, "a/b", std::nullopt)
                .error(),
            ModelRefusal::invalid_state);
  EXPECT_EQ(validate_copy_target(pending, root_tag, provider_version, root_parent(), token,
                                 repeat("\U0001F600", 128), std::nullopt)
                .error(),
            ModelRefusal::invalid_state);

  RootTag other_tag = root_tag;
  other_tag[15] ^= 1;
  struct Case {
    const char* name;
    SelectedParent parent;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"recovery parent of the current registration", recovery_parent(root_tag, provider_version), true},
      {"recovery parent of another root tag", recovery_parent(other_tag, provider_version), false},
      {"recovery parent of another provider version", recovery_parent(root_tag, provider_version + 1), false},
      // Only a recovery directory carries registration facts to compare.
      {"root directory parent", root_parent(), true},
      {"platform directory parent", SelectedParent{PlatformKey(), PlatformDirectoryParent{LinkToken(), 9}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = validate_copy_target(pending, root_tag, provider_version, c.parent, token, temporary, std::nullopt);
    EXPECT_EQ(p.has_value(), c.accepted);
    if (p) EXPECT_EQ(p->selected_parent(), c.parent);
  }
}

TEST_F(PreservationCopyPlans, created_destination_phases_and_matching_names) {
  struct Case {
    Phase phase;
    int shape;
    bool created;
  };
  const std::vector<Case> cases = {
      {Phase::preservation_pending, -1, false}, {Phase::preserving_local, -1, false},
      {Phase::destination_created, 0, true},    {Phase::content_copied, 0, true},
      {Phase::content_verified, 1, true},       {Phase::identity_detached, 2, true},
      {Phase::platform_acknowledged, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(word(c.phase));
    std::optional<PreservationCopyTarget> t;
    if (c.shape >= 0) t = target(c.shape);
    auto p = plan(c.phase, t);
    ASSERT_TRUE(p);
    const auto created = copy_plan_has_created_destination(*p);
    EXPECT_EQ(created.has_value(), c.created);
    if (created) EXPECT_EQ(*created, *p);
    if (!created) EXPECT_EQ(created.error(), ModelRefusal::invalid_state);
  }

  // The destination must have been created under the plan's own token and name.
  const auto other_token = build_copy_target(filled(32, 0x99), temporary, parent_key, destination_key, std::nullopt,
                                             std::nullopt);
  const auto other_name =
      build_copy_target(token, temporary + "x", parent_key, destination_key, std::nullopt, std::nullopt);
  ASSERT_TRUE(other_token && other_name);
  for (const auto& t : {*other_token, *other_name}) {
    auto p = plan(Phase::content_copied, t);
    ASSERT_TRUE(p);
    EXPECT_EQ(copy_plan_has_created_destination(*p).error(), ModelRefusal::invalid_state);
  }
}

TEST_F(PreservationCopyRecords, three_shapes_only) {
  EXPECT_EQ(build_identity_record({}, temporary, parent_key, destination_key).error(), ModelRefusal::missing_part);
  EXPECT_EQ(build_identity_record(token, "", parent_key, destination_key).error(), ModelRefusal::missing_part);
  EXPECT_EQ(build_identity_record(token, temporary, {}, destination_key).error(), ModelRefusal::missing_part);
  EXPECT_EQ(build_identity_record(token, temporary, parent_key, {}).error(), ModelRefusal::missing_part);

  const auto bare = record(0);
  EXPECT_FALSE(bare.destination_fingerprint());
  EXPECT_FALSE(bare.new_local_object_identity());
  EXPECT_FALSE(bare.observation());

  // The new identity needs the fingerprint first ...
  EXPECT_EQ(set_destination_new_identity(bare, new_identity).error(), ModelRefusal::invalid_value);
  EXPECT_EQ(set_destination_fingerprint(bare, "").error(), ModelRefusal::invalid_value);
  auto with_fingerprint = set_destination_fingerprint(bare, "f1");
  ASSERT_TRUE(with_fingerprint);
  // ... which may be replaced until the new identity is set.
  with_fingerprint = set_destination_fingerprint(*with_fingerprint, "f2");
  ASSERT_TRUE(with_fingerprint);
  EXPECT_EQ(with_fingerprint->destination_fingerprint(), std::optional<std::string>("f2"));
  EXPECT_EQ(set_destination_new_identity(*with_fingerprint, {}).error(), ModelRefusal::invalid_value);

  const auto both = set_destination_new_identity(*with_fingerprint, new_identity);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->new_local_object_identity(), std::optional<Bytes>(new_identity));
  EXPECT_EQ(set_destination_fingerprint(*both, "f3").error(), ModelRefusal::invalid_value);
}

TEST_F(PreservationCopyRecords, rendered_from_the_checkpoint) {
  const auto fields = render_identity_record_fields(record(0), facts());
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->destination_fingerprint(), std::optional<std::string>(facts().frozen_fingerprint));
  EXPECT_FALSE(fields->new_local_object_identity());

  const auto text = render_identity_record_text(record(0), facts(), new_identity);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->destination_fingerprint(), std::optional<std::string>(facts().frozen_fingerprint));
  EXPECT_EQ(text->new_local_object_identity(), std::optional<Bytes>(new_identity));

  // A record that already has its new identity keeps its shape rules.
  EXPECT_EQ(render_identity_record_fields(record(2), facts()).error(), ModelRefusal::invalid_value);
  EXPECT_EQ(render_identity_record_text(record(0), facts(), {}).error(), ModelRefusal::invalid_value);
}

TEST_F(PreservationCopyRecords, observation_matching) {
  const DestinationObservation seen = observation();
  const auto matched = identity_record_matches(record(1), seen);
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->observation(), std::optional<DestinationObservation>(seen));

  // A later observation replaces the earlier one.
  DestinationObservation later = seen;
  later.bytes[100] = 0x01;
  const auto rematched = identity_record_matches(*matched, later);
  ASSERT_TRUE(rematched);
  EXPECT_EQ(rematched->observation(), std::optional<DestinationObservation>(later));

  struct Case {
    const char* name;
    Bytes destination;
    Bytes parent;
    std::optional<std::string> fingerprint;
  };
  std::string upper = observed_digest_hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Bytes other_destination = destination_key;
  other_destination[31] ^= 1;
  Bytes long_destination = destination_key;
  long_destination.push_back(0);
  const std::vector<Case> cases = {
      {"another destination", other_destination, parent_key, observed_digest_hex},
      {"destination longer than 32 bytes", long_destination, parent_key, observed_digest_hex},
      {"destination prefix only", Bytes(destination_key.begin(), destination_key.begin() + 31), parent_key,
       observed_digest_hex},
      {"another parent", destination_key, destination_key, observed_digest_hex},
      {"upper-case fingerprint", destination_key, parent_key, upper},
      {"another digest", destination_key, parent_key, std::string(64, '0')},
      {"no fingerprint", destination_key, parent_key, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_identity_record(token, temporary, c.parent, c.destination).value();
    if (c.fingerprint) r = set_destination_fingerprint(std::move(r), *c.fingerprint).value();
    const auto result = identity_record_matches(r, seen);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ModelRefusal::invalid_value);
  }
}

TEST_F(PreservationCopyRecords, observation_from_bytes) {
  EXPECT_FALSE(DestinationObservation::from_bytes(filled(135, 0)));
  EXPECT_FALSE(DestinationObservation::from_bytes(filled(137, 0)));
  Bytes raw(136);
  std::iota(raw.begin(), raw.end(), std::uint8_t{0});
  const auto o = DestinationObservation::from_bytes(raw);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->destination_identity()[0], 0);
  EXPECT_EQ(o->destination_parent_identity()[0], 32);
  EXPECT_EQ(o->content_digest()[0], 64);
  EXPECT_EQ(o->content_digest()[31], 95);
}

TEST_F(PreservationCopySteps, only_the_next_phase_may_be_entered) {
  for (const Phase from : all_phases) {
    for (const Phase to : all_phases) {
      SCOPED_TRACE(std::string(word(from)) + " -> " + std::string(word(to)));
      const bool next = from != Phase::blocked && to != Phase::blocked &&
                        static_cast<int>(to) == static_cast<int>(from) + 1;
      const auto step = identity_observation_step(checkpoint(from), to);
      EXPECT_EQ(step.has_value(), next);
      if (step) {
        EXPECT_EQ(step->entering(), to);
        EXPECT_EQ(step->facts(), facts());
        EXPECT_FALSE(step->record());
      } else {
        EXPECT_EQ(step.error(), ModelRefusal::invalid_state);
      }
    }
  }
}

TEST_F(PreservationCopySteps, record_shape_follows_the_phase_entered) {
  // Columns: record with neither optional part, with fingerprint, with both.
  using R = std::optional<ModelRefusal>;
  const R ok = std::nullopt;
  const R value = ModelRefusal::invalid_value;
  const R state = ModelRefusal::invalid_state;
  struct Row {
    Phase entering;
    std::array<R, 3> result;
  };
  const std::vector<Row> rows = {
      {Phase::preserving_local, {state, state, state}},
      {Phase::destination_created, {ok, value, value}},
      {Phase::content_copied, {ok, value, value}},
      {Phase::content_verified, {value, ok, value}},
      {Phase::identity_detached, {value, value, ok}},
      {Phase::platform_acknowledged, {value, value, ok}},
      {Phase::local_copy_durable, {value, value, ok}},
  };
  for (const auto& row : rows) {
    const auto from = static_cast<Phase>(static_cast<int>(row.entering) - 1);
    for (int shape = 0; shape <= 2; ++shape) {
      SCOPED_TRACE(std::string(word(row.entering)) + " shape " + std::to_string(shape));
      auto step = identity_observation_step(checkpoint(from), row.entering);
      ASSERT_TRUE(step);
      const auto applied = apply_identity_observation(*step, record(shape));
      const R expected = row.result[static_cast<std::size_t>(shape)];
      if (expected) {
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), *expected);
      } else {
        ASSERT_TRUE(applied);
        EXPECT_EQ(applied->record(), std::optional<PreservationDestinationRecord>(record(shape)));
      }
    }
  }

  // A later record replaces the one the step holds.
  auto step = identity_observation_step(checkpoint(Phase::content_copied), Phase::content_verified);
  ASSERT_TRUE(step);
  auto first = apply_identity_observation(*step, record(1));
  ASSERT_TRUE(first);
  const auto replacement = set_destination_fingerprint(record(0), "other").value();
  const auto second = apply_identity_observation(*first, replacement);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->record(), std::optional<PreservationDestinationRecord>(replacement));
}

TEST(PreservationCopyRecovery, target_record_parts_and_ordinal) {
  RecoveryRegistrationFacts registration;
  registration.marker_token.fill(0x77);
  registration.candidate_ordinal = 5;
  RecoveryRegistrationFacts unnumbered = registration;
  unnumbered.candidate_ordinal = 0;

  struct Case {
    const char* name;
    std::size_t first;
    std::size_t second;
    const RecoveryRegistrationFacts* facts;
    std::optional<std::uint16_t> explicit_ordinal;
    std::optional<std::uint16_t> ordinal;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"ordinal from the registration", 10, 32, &registration, std::nullopt, 5},
      {"explicit ordinal wins", 10, 32, &registration, 9, 9},
      {"shortest parts", 1, 1, &registration, std::nullopt, 5},
      {"longest parts", 4096, 4096, &registration, std::nullopt, 5},
      {"empty first", 0, 32, &registration, std::nullopt, std::nullopt},
      {"empty second", 10, 0, &registration, std::nullopt, std::nullopt},
      {"4097-byte first", 4097, 32, &registration, std::nullopt, std::nullopt},
      {"4097-byte second", 10, 4097, &registration, std::nullopt, std::nullopt},
      {"explicit ordinal zero", 10, 32, &registration, 0, std::nullopt},
      {"registration without ordinal", 10, 32, &unnumbered, std::nullopt, std::nullopt},
      {"explicit ordinal for a registration without one", 10, 32, &unnumbered, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes first = filled(c.first, 0x61);
    const Bytes second = filled(c.second, 0x62);
    const auto r = c.explicit_ordinal
                       ? recovery_target_record_with_ordinal(first, *c.facts, second, *c.explicit_ordinal)
                       : recovery_target_record(first, *c.facts, second);
    ASSERT_EQ(r.has_value(), c.ordinal.has_value());
    if (r) {
      EXPECT_EQ(r->candidate_ordinal(), *c.ordinal);
      EXPECT_EQ(r->recovery_area_path(), first);
      EXPECT_EQ(r->directory_identity(), second);
      EXPECT_EQ(r->registration(), *c.facts);
    } else {
      EXPECT_EQ(r.error(), ModelRefusal::missing_part);
    }
  }
}

TEST(PreservationCopyWords, phase_words_in_order) {
  const std::vector<std::string_view> words = {
      "preservation_pending",  "preserving_local",   "destination_created",
      "content_copied",        "content_verified",   "identity_detached",
      "platform_acknowledged", "local_copy_durable", "blocked",
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(word(static_cast<Phase>(i)), words[i]);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

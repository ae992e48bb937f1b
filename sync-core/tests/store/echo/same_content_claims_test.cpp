#include "store/echo/same_content_claims.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/echo/same_content_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

core::LocalObjectId filled_object(std::uint8_t fill) {
  core::LocalObjectId::Bytes b{};
  b.fill(fill);
  return core::LocalObjectId(b);
}

// The upload pipeline's snapshot of the fixture's file: its observed facts
// written out here, the journal id as its stored bytes 01…08.
core::SameContentSnapshotRequest fixture_request() {
  core::UploadObservationFacts facts;
  facts.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
  facts.platform_identity_generation = 2;
  facts.sequence = 2;
  facts.creation_evidence = 100;
  facts.modified_100ns = 0;
  facts.size = 5;
  facts.usn_position = core::UsnJournalPosition{{1, 2, 3, 4, 5, 6, 7, 8}, 600};
  facts.stable_parent_platform_key = key_of(core::PlatformKeyKind::folder, 0x5a);
  facts.stable_parent_creation_100ns = 0;
  facts.stable_parent_kind = core::StableParentKind::root_anchor;
  core::SameContentSnapshotRequest r;
  r.provenance = core::upload_snapshot_provenance_digest(filled_object(0x0a), facts).provenance();
  r.authority_generation = 1;
  r.size = 5;
  r.content_md5 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  return r;
}

class SameContentClaimsTest : public SameContentProofTest {
 protected:
  std::shared_ptr<core::SameContentClaimRegistry> registry_ = std::make_shared<core::SameContentClaimRegistry>();

  core::SameContentHandle prepared(const core::SameContentSnapshotRequest& request = fixture_request()) {
    auto h = core::prepare_same_content_handle(store(), as_root("root-a"), registry_, request);
    EXPECT_TRUE(h.has_value()) << h.error().describe();
    EXPECT_TRUE(h.has_value() && h->has_value());
    return std::move(**h);
  }

  std::expected<std::optional<core::SameContentHandle>, core::StoreError> claim(
      core::SameContentHandle h, const std::shared_ptr<core::SameContentClaimRegistry>& registry) {
    return core::claim_same_content_proof(store(), as_root("root-a"), registry, std::move(h));
  }
  std::expected<std::optional<core::SameContentHandle>, core::StoreError> claim(core::SameContentHandle h) {
    return claim(std::move(h), registry_);
  }
};

TEST_F(SameContentClaimsTest, prepare_same_content_handle_carries_the_placeholder_identities_and_bind_request) {
  seed_same_content();
  auto h = prepared();
  EXPECT_EQ(h.root_key, "root-a");
  EXPECT_FALSE(h.claim_token);
  EXPECT_EQ(h.request, fixture_request());
  // "VLD2", version 1, three zero bytes, the tag, the link token and the
  // object's generation 2 big-endian.
  EXPECT_EQ(core::hex_lower(h.placeholder_identity), "564c443201000000" + tag_hex + token_hex + "0000000000000002");
  EXPECT_FALSE(h.parent_placeholder_identity.has_value());  // under the root anchor
  EXPECT_EQ(h.bind_request.local_object_id, filled_object(0x0a));
  EXPECT_EQ(h.bind_request.collision_key, "a.txt");
  EXPECT_EQ(h.bind_request.component, "a.txt");
  EXPECT_EQ(h.bind_request.logical_size, 5u);
  EXPECT_EQ(h.bind_request.fingerprint, same_hash);
  EXPECT_EQ(h.bind_request.journal_usn, 600u);
  EXPECT_EQ(h.bind_request.local_sequence, 2u);
  EXPECT_EQ(h.bind_request.authority_generation, 1u);
  EXPECT_EQ(h.bind_request.platform_identity_generation, 2u);
  EXPECT_EQ(h.bind_request.binding_identity_generation, 2u);
  EXPECT_FALSE(core::handle_is_registered_owner(h));
}

TEST_F(SameContentClaimsTest, prepare_same_content_handle_refuses_a_request_that_is_not_the_observed_state) {
  struct Case {
    const char* name;
    core::SameContentSnapshotRequest request;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"the observed state", fixture_request(), true});
  {
    auto r = fixture_request();
    r.storage_checksum = "0123456789abcdef0123456789abcdef";
    cases.push_back({"with a storage checksum", r, false});
  }
  {
    auto r = fixture_request();
    r.authority_generation.reset();
    cases.push_back({"without an authority generation", r, false});
  }
  {
    auto r = fixture_request();
    r.authority_generation = 2;
    cases.push_back({"another authority generation", r, false});
  }
  {
    auto r = fixture_request();
    r.size = 6;
    cases.push_back({"another size", r, false});
  }
  {
    auto r = fixture_request();
    r.content_md5[15] = 0xee;
    cases.push_back({"other content", r, false});
  }
  {
    auto r = fixture_request();
    r.provenance.sequence = 3;
    cases.push_back({"another sequence", r, false});
  }
  {
    // The journal id's bytes reversed: the commitment no longer matches.
    auto r = fixture_request();
    core::UploadObservationFacts facts;
    facts.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    facts.platform_identity_generation = 2;
    facts.sequence = 2;
    facts.creation_evidence = 100;
    facts.size = 5;
    facts.usn_position = core::UsnJournalPosition{{8, 7, 6, 5, 4, 3, 2, 1}, 600};
    facts.stable_parent_platform_key = key_of(core::PlatformKeyKind::folder, 0x5a);
    r.provenance = core::upload_snapshot_provenance_digest(filled_object(0x0a), facts).provenance();
    cases.push_back({"journal id in the other byte order", r, false});
  }
  seed_same_content();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = core::prepare_same_content_handle(store(), as_root("root-a"), registry_, c.request);
    ASSERT_TRUE(h.has_value()) << h.error().describe();
    EXPECT_EQ(h->has_value(), c.accepted);
  }
}

TEST_F(SameContentClaimsTest, prepare_same_content_handle_compares_the_digest_with_the_base_ignoring_case) {
  seed_same_content();
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  run("UPDATE local_objects SET base_fingerprint='" + upper + "'" + " WHERE local_object_id=" + x(object_id_hex));
  auto h = core::prepare_same_content_handle(store(), as_root("root-a"), registry_, fixture_request());
  ASSERT_TRUE(h.has_value()) << h.error().describe();
  ASSERT_TRUE(h->has_value());
  EXPECT_EQ((*h)->bind_request.fingerprint, upper);
}

TEST_F(SameContentClaimsTest, claim_same_content_proof_holds_one_claim_per_object_until_its_handle_is_dropped) {
  seed_same_content();
  auto first = claim(prepared());
  ASSERT_TRUE(first.has_value()) << first.error().describe();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->claim_token);
  EXPECT_TRUE(core::handle_is_registered_owner(**first));

  auto second = claim(prepared());
  ASSERT_TRUE(second.has_value()) << second.error().describe();
  EXPECT_FALSE(second->has_value());

  first->reset();  // the first settlement ends
  auto third = claim(prepared());
  ASSERT_TRUE(third.has_value()) << third.error().describe();
  ASSERT_TRUE(third->has_value());
  EXPECT_TRUE(core::handle_is_registered_owner(**third));
}

TEST_F(SameContentClaimsTest, claim_same_content_proof_admits_at_most_16_live_claims) {
  seed_same_content();
  std::vector<std::shared_ptr<const core::SameContentClaimToken>> held;
  for (std::uint8_t i = 0; i < 15; ++i) held.push_back(registry_->try_claim({"root-a", filled_object(0x40 + i)}));
  // A claim whose handle is gone: dead, purged by the next claim.
  ASSERT_TRUE(registry_->try_claim({"root-a", filled_object(0x60)}));
  for (const auto& token : held) ASSERT_TRUE(token);

  auto sixteenth = claim(prepared());
  ASSERT_TRUE(sixteenth.has_value()) << sixteenth.error().describe();
  ASSERT_TRUE(sixteenth->has_value());

  // Sixteen live again: full for every root.
  sixteenth->reset();
  held.push_back(registry_->try_claim({"root-a", filled_object(0x61)}));
  ASSERT_TRUE(held.back());
  EXPECT_FALSE(registry_->try_claim({"root-b", filled_object(0x62)}));
  auto seventeenth = claim(prepared());
  ASSERT_TRUE(seventeenth.has_value()) << seventeenth.error().describe();
  EXPECT_FALSE(seventeenth->has_value());
}

TEST_F(SameContentClaimsTest, claim_same_content_proof_refuses_a_foreign_or_claimed_handle) {
  seed_same_content();
  const auto expect_refused = [](const auto& r) {
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is_database());
    EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::invalid_stored_data);
    EXPECT_FALSE(r.error().database.sqlite_code.has_value());
  };
  {
    SCOPED_TRACE("issued by another reconciler's registry");
    auto other = std::make_shared<core::SameContentClaimRegistry>();
    expect_refused(claim(prepared(), other));
  }
  {
    SCOPED_TRACE("presented for another root");
    expect_refused(core::claim_same_content_proof(store(), as_root("root-b"), registry_, prepared()));
  }
  {
    SCOPED_TRACE("claimed already");
    auto first = claim(prepared());
    ASSERT_TRUE(first.has_value() && first->has_value());
    expect_refused(claim(std::move(**first)));
  }
}

TEST_F(SameContentClaimsTest, claim_same_content_proof_gives_nothing_once_the_proof_changed) {
  seed_same_content();
  auto h = prepared();
  run("UPDATE platform_item_links SET last_validated_usn=550 WHERE item_id='item-1'");
  auto claimed = claim(std::move(h));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().describe();
  EXPECT_FALSE(claimed->has_value());
}

TEST_F(SameContentClaimsTest, handle_is_registered_owner_only_for_the_handle_holding_the_registered_claim) {
  seed_same_content();
  auto first = claim(prepared());
  ASSERT_TRUE(first.has_value() && first->has_value());
  // A handle for the same object whose token the registry never took.
  core::SameContentHandle stranger = prepared();
  stranger.claim_token = std::make_shared<const core::SameContentClaimToken>();
  EXPECT_TRUE(core::handle_is_registered_owner(**first));
  EXPECT_FALSE(core::handle_is_registered_owner(stranger));

  first->reset();
  auto newer = claim(prepared());
  ASSERT_TRUE(newer.has_value() && newer->has_value());
  EXPECT_TRUE(core::handle_is_registered_owner(**newer));
  EXPECT_FALSE(core::handle_is_registered_owner(stranger));

  registry_.reset();  // the reconciler is gone
  EXPECT_FALSE(core::handle_is_registered_owner(**newer));
}

// A chain of 131 folder objects 0x01…0x83 under the root anchor, each the
// stable parent of the next, and a sibling 0x90 of the last.
std::string folder_chain_rows() {
  std::string out;
  const auto object = [&](int id, const std::string& placement) {
    out += "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, static_cast<std::uint8_t>(id))) + "," +
           x(key_hex(core::PlatformKeyKind::folder, static_cast<std::uint8_t>(id))) + ",1," + std::to_string(id) +
           ",NULL,NULL,'folder','present','clean',NULL,NULL,'" + placement + "',0,0,1,NULL,NULL,NULL,NULL,'ev-" +
           std::to_string(id) + "',0," + std::to_string(id) + ");";
  };
  const auto under = [](int parent) {
    return placement_json("n", "n", "platform_directory", key_hex(core::PlatformKeyKind::folder, static_cast<std::uint8_t>(parent)),
                          parent);
  };
  object(1, placement_json("n", "n", "root_anchor", root_dir_hex));
  for (int id = 2; id <= 131; ++id) object(id, under(id - 1));
  object(0x90, under(130));
  return out;
}

TEST_F(SameContentClaimsTest, same_content_claim_within_follows_the_claimed_object_s_ancestry) {
  run("INSERT INTO sync_roots(root_key) VALUES ('root-a');" + loose(folder_chain_rows()));
  auto deepest = registry_->try_claim({"root-a", filled_object(131)});
  auto elsewhere = registry_->try_claim({"root-b", filled_object(0x90)});
  struct Case {
    const char* name;
    std::uint8_t target;
    bool within;
  };
  const std::vector<Case> cases = {
      {"the claimed object itself", 131, true},
      {"its parent folder", 130, true},
      {"128 levels up", 3, true},
      {"129 levels up", 2, false},
      {"a sibling (claimed only under another root)", 0x90, false},
      {"an unknown object", 0xee, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::same_content_claim_within(store(), as_root("root-a"), filled_object(c.target), *registry_);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.within);
  }
  deepest.reset();
  auto r = core::same_content_claim_within(store(), as_root("root-a"), filled_object(131), *registry_);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_FALSE(*r);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

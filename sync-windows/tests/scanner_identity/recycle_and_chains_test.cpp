#include <gtest/gtest.h>

#include "raw/cloud_filter_table.h"
#include "scanner_identity/identity_snapshot.h"
#include "scanner_identity/recorded_chain.h"
#include "scanner_identity/root_anchor_checks.h"
#include "scanner_identity/recycle_destination.h"
#include "scanner_identity/source_chain.h"
#include "sim/sim_test.h"
#include "support/sync_root.h"
#include "wide_text.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

const std::vector<std::uint8_t> item_identity(64, 7);

// A registered root with a placeholder two folders down and one at the top.
class ChainTest : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    test::register_sync_root(sim(), u"C:\\Sync");
    sim().make_directory(u"C:\\Sync\\d1");
    sim().make_directory(u"C:\\Sync\\d1\\d2");
    sim().make_placeholder(u"C:\\Sync\\d1\\d2\\p.bin", 4096, item_identity, true);
    sim().make_placeholder(u"C:\\Sync\\top.bin", 4096, item_identity, true);
    auto opened = open_root_anchor("C:\\Sync");
    ASSERT_TRUE(opened);
    anchor = std::move(*opened);
  }

  std::uint64_t id_of(std::string_view relative) {
    const auto source = open_source_under_root(anchor, relative, OpenOptions{});
    EXPECT_TRUE(source) << (source ? 0 : int(source.error()));
    return source ? file_id64_of(source->identity.key) : 0;
  }

  std::string sid() { return *utf8_from_utf16(sim().user_sid()); }

  void convert_to_placeholder(std::string_view path, const std::vector<std::uint8_t>& identity) {
    auto item = open_path_for_identity(path, OpenOptions{});
    ASSERT_TRUE(item);
    ASSERT_EQ(cloud_filter_table()->CfConvertToPlaceholder(item->get(), identity.data(),
                                                           static_cast<win::DWORD>(identity.size()), 0, nullptr,
                                                           nullptr),
              win::S_OK);
  }

  // Makes the user's recycle bin exist by recycling a file outside the root.
  void make_recycle_bin() {
    sim().write_file(u"C:\\junk.txt", "j");
    ASSERT_EQ(sim().explorer_recycle(u"C:\\junk.txt"), win::ERROR_SUCCESS);
  }

  RootAnchor anchor;
};

TEST_F(ChainTest, a_chain_holds_every_folder_and_breaks_when_one_moves) {
  const auto chain = reopen_chain_by_file_id(anchor, id_of("d1\\d2\\p.bin"), item_identity);
  ASSERT_TRUE(chain) << int(chain.error());
  ASSERT_EQ(chain->ancestors.size(), 2u);
  EXPECT_EQ(chain->ancestors[0].relative_path, "d1\\d2");
  EXPECT_EQ(identity_entries(*chain).size(), 2u);
  EXPECT_TRUE(revalidate_chain(*chain, std::nullopt, false));

  const auto top = reopen_chain_by_file_id(anchor, id_of("top.bin"), item_identity);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->ancestors.empty());
  EXPECT_FALSE(top->source.identity.stable_parent_is_directory);

  const auto folder = reopen_chain_by_file_id(anchor, id_of("d1"), {});
  EXPECT_FALSE(folder);  // a plain folder has no placeholder identity to match

  EXPECT_EQ(reopen_chain_by_file_id(anchor, id_of("top.bin"), std::vector<std::uint8_t>(64, 8)).error(),
            IdentityFailure::mismatch);
  EXPECT_EQ(recheck_source_identity(*chain, id_of("top.bin"), item_identity).error(), IdentityFailure::mismatch);
  EXPECT_EQ(recheck_source_identity(*chain, file_id64_of(chain->source.identity.key), item_identity), false);
  EXPECT_EQ(probe_folder_deletion(*chain, file_id64_of(chain->source.identity.key), item_identity), false);

  // A folder between the item and the root moves away under the held chain.
  ASSERT_EQ(sim().explorer_rename(u"C:\\Sync\\d1\\d2", u"C:\\Sync\\d2"), win::ERROR_SUCCESS);
  const auto broken = revalidate_chain(*chain, std::nullopt, false);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error() == IdentityFailure::mismatch || broken.error() == IdentityFailure::containment);
}

TEST_F(ChainTest, a_chain_gives_up_its_item_and_keeps_its_folders_and_root) {
  auto chain = reopen_chain_by_file_id(anchor, id_of("d1\\d2\\p.bin"), item_identity);
  ASSERT_TRUE(chain) << int(chain.error());
  ChainAndRootHandle kept = into_chain_and_root_handle(std::move(*chain));
  ASSERT_EQ(kept.ancestors.size(), 2u);
  EXPECT_EQ(kept.ancestors[0].relative_path, "d1\\d2");
  EXPECT_EQ(kept.ancestors[1].relative_path, "d1");
  ASSERT_NE(kept.root_handle.get(), nullptr);
  EXPECT_NE(kept.root_handle.get(), anchor.handle.get());  // a duplicate, not the anchor's own
  // The folders stay held.
  for (const OpenedSource& folder : kept.ancestors) EXPECT_NE(folder.handle.get(), nullptr);
}

TEST_F(ChainTest, a_folders_chain_detaches_and_is_found_again_only_at_its_place) {
  const std::vector<std::uint8_t> folder_identity(32, 3);
  convert_to_placeholder("C:\\Sync\\d1", folder_identity);
  auto chain = reopen_chain_by_file_id(anchor, id_of("d1"), folder_identity);
  ASSERT_TRUE(chain) << int(chain.error());
  EXPECT_EQ(to_folder_snapshot(std::move(*reopen_chain_by_file_id(anchor, id_of("top.bin"), item_identity))).error(),
            IdentityFailure::mismatch);
  const auto snapshot = to_folder_snapshot(std::move(*chain));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->relative_path, "d1");
  EXPECT_TRUE(revalidate_identity_snapshot(*snapshot));
  ASSERT_EQ(sim().explorer_rename(u"C:\\Sync\\d1", u"C:\\Sync\\d9"), win::ERROR_SUCCESS);
  EXPECT_EQ(revalidate_identity_snapshot(*snapshot).error(), IdentityFailure::mismatch);
}

TEST_F(ChainTest, an_item_is_resolved_from_its_key_its_parents_key_and_its_name) {
  const auto item = open_source_under_root(anchor, "d1\\d2\\p.bin", OpenOptions{});
  ASSERT_TRUE(item);
  const core::PlatformKey parent = item->identity.stable_parent_key;
  const std::int64_t usn = item->identity.usn->usn;
  const auto snapshot =
      resolve_item_snapshot(anchor, item->identity.key, item_identity, parent, std::nullopt, "p.bin", usn);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->relative_path, "d1\\d2\\p.bin");
  EXPECT_EQ(snapshot->root_key, anchor.key);
  EXPECT_FALSE(resolve_item_snapshot(anchor, item->identity.key, item_identity, parent, std::nullopt, "p.bin", usn + 1));
  EXPECT_FALSE(resolve_item_snapshot(anchor, item->identity.key, std::vector<std::uint8_t>(64, 8), parent,
                                     std::nullopt, "p.bin", usn));
  EXPECT_FALSE(resolve_item_snapshot(anchor, item->identity.key, item_identity, parent, std::nullopt, "p/bin", usn));
  const auto top = open_source_under_root(anchor, "top.bin", OpenOptions{});
  ASSERT_TRUE(top);
  EXPECT_TRUE(resolve_item_snapshot(anchor, top->identity.key, item_identity, anchor.key, std::nullopt, "top.bin",
                                    top->identity.usn->usn));
  EXPECT_FALSE(resolve_item_snapshot(anchor, top->identity.key, item_identity, anchor.key,
                                     std::vector<std::uint8_t>(4, 1), "top.bin", top->identity.usn->usn));
}

TEST_F(ChainTest, a_lease_target_is_derived_under_a_held_folder_and_refused_once_written) {
  const std::vector<std::uint8_t> folder_identity(32, 3);
  convert_to_placeholder("C:\\Sync\\d1", folder_identity);
  const auto parent = reopen_chain_by_file_id(anchor, id_of("d1"), folder_identity);
  ASSERT_TRUE(parent) << int(parent.error());
  const auto item = reopen_chain_by_file_id(anchor, id_of("d1\\d2\\p.bin"), item_identity);
  ASSERT_TRUE(item);
  LeaseTargetRecord record;
  record.relative_path = "d1\\d2\\p.bin";
  for (auto it = item->ancestors.rbegin(); it != item->ancestors.rend(); ++it)
    record.entries.push_back({it->final_components.back(), it->identity.key, it->identity.created,
                              it->identity.usn->journal_id, it->identity.usn->usn});
  record.placeholder_identity = item_identity;
  record.expected_value = 77;
  record.target_key = item->source.identity.key;
  record.modified = item->source.identity.modified;
  record.size = item->source.identity.size;
  record.usn = item->source.identity.usn->usn;

  const auto derived = derive_lease_target(*parent, record, 77, item_identity);
  ASSERT_TRUE(derived) << int(derived.error());
  EXPECT_EQ(derived->source.identity.key, record.target_key);
  EXPECT_EQ(derived->ancestors.size(), 2u);
  EXPECT_EQ(derive_lease_target(*parent, record, 78, item_identity).error(), IdentityFailure::mismatch);

  LeaseTargetRecord written = record;
  written.size += 1;
  EXPECT_EQ(derive_lease_target(*parent, written, 77, item_identity).error(), IdentityFailure::mismatch);
  LeaseTargetRecord deep = record;
  deep.relative_path.clear();
  for (int i = 0; i < 129; ++i) deep.relative_path += (i ? "\\d" : "d");
  deep.entries.resize(128, record.entries[0]);
  EXPECT_EQ(derive_lease_target(*parent, deep, 77, item_identity).error(), IdentityFailure::containment);
}

TEST_F(ChainTest, an_item_moved_out_of_the_root_is_not_reopened) {
  const std::uint64_t id = id_of("top.bin");
  ASSERT_EQ(sim().explorer_rename(u"C:\\Sync\\top.bin", u"C:\\top.bin"), win::ERROR_SUCCESS);
  EXPECT_EQ(reopen_chain_by_file_id(anchor, id, item_identity).error(), IdentityFailure::containment);
}

TEST_F(ChainTest, a_recycle_target_is_accepted_only_in_the_users_own_bin_at_the_top_of_the_volume) {
  make_recycle_bin();
  const auto chain = reopen_chain_by_file_id(anchor, id_of("top.bin"), item_identity);
  ASSERT_TRUE(chain);
  const std::u16string own = u"\\$Recycle.Bin\\" + sim().user_sid() + u"\\";
  struct Case {
    const char* name;
    std::u16string target;
    std::optional<IdentityFailure> failure;
  };
  const Case cases[] = {
      {"own bin", own + u"$RABC.bin", std::nullopt},
      {"upper-case bin name", u"\\$RECYCLE.BIN\\" + sim().user_sid() + u"\\$RABC.bin", std::nullopt},
      {"255 units", own + std::u16string(255, u'a'), std::nullopt},
      {"256 units", own + std::u16string(256, u'a'), IdentityFailure::containment},
      {"another user's SID", u"\\$Recycle.Bin\\S-1-5-21-1-2-3-500\\$RABC.bin", IdentityFailure::containment},
      {"five parts", own + u"x\\$RABC.bin", IdentityFailure::containment},
      {"below another folder", u"\\Data" + own + u"$RABC", IdentityFailure::containment},
      {"trailing dot", own + u"$RABC.", IdentityFailure::containment},
      {"trailing space", own + u"$RABC ", IdentityFailure::containment},
      {"colon", own + u"$R:ABC", IdentityFailure::containment},
      {"unpaired surrogate", own + u"$R\xD800", IdentityFailure::mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto destination = prepare_recycle_destination(*chain, c.target);
    if (!c.failure) {
      ASSERT_TRUE(destination) << int(destination.error());
      EXPECT_EQ(destination->user_sid, sid());
      EXPECT_EQ(destination->ancestor_handles.size(), 0u);
      EXPECT_NE(destination->item_handle.get(), nullptr);
    } else {
      ASSERT_FALSE(destination);
      EXPECT_EQ(destination.error(), *c.failure);
    }
  }
}

TEST_F(ChainTest, a_user_folder_of_another_owner_or_an_occupied_name_is_a_mismatch) {
  make_recycle_bin();
  const auto chain = reopen_chain_by_file_id(anchor, id_of("top.bin"), item_identity);
  ASSERT_TRUE(chain);
  const std::u16string own = u"\\$Recycle.Bin\\" + sim().user_sid() + u"\\";
  // The junk file took the bin's first name.
  EXPECT_EQ(prepare_recycle_destination(*chain, own + u"$R100001").error(), IdentityFailure::mismatch);

  auto destination = prepare_recycle_destination(*chain, own + u"$RFREE");
  ASSERT_TRUE(destination);
  sim().set_owner(u"C:\\$Recycle.Bin\\" + sim().user_sid(), u"S-1-5-21-9-9-9-1001");
  EXPECT_EQ(revalidate_recycle_destination(*destination).error(), IdentityFailure::mismatch);
  EXPECT_EQ(prepare_recycle_destination(*chain, own + u"$RFREE").error(), IdentityFailure::mismatch);
}

TEST_F(ChainTest, a_root_on_a_share_has_no_volume_root_to_check_against) {
  // A share has no volume GUID path at all.
  sim().add_share(u"srv", u"team");
  {
    auto share = open_path_for_identity("\\\\srv\\team", OpenOptions{});
    ASSERT_TRUE(share);
    char16_t buffer[512];
    EXPECT_EQ(win::GetFinalPathNameByHandleW(share->get(), buffer, 512, win::VOLUME_NAME_GUID), 0u);
  }
  // The same failure for the sync root's own handle refuses the target.
  make_recycle_bin();
  auto chain = reopen_chain_by_file_id(anchor, id_of("top.bin"), item_identity);
  ASSERT_TRUE(chain);
  sim().before("GetFinalPathNameByHandleW", []() -> std::optional<winsim::FaultResult> {
    return winsim::FaultResult{0, win::ERROR_PATH_NOT_FOUND, {}};
  });
  EXPECT_EQ(prepare_recycle_destination(*chain, u"\\$Recycle.Bin\\" + sim().user_sid() + u"\\$RX").error(),
            IdentityFailure::mismatch);
}

TEST_F(ChainTest, a_withdrawn_destination_leaves_its_connection_and_a_closed_one_is_left_alone) {
  make_recycle_bin();
  const auto chain = reopen_chain_by_file_id(anchor, id_of("top.bin"), item_identity);
  ASSERT_TRUE(chain);
  auto table = std::make_shared<PreparedRecycleTable>();
  auto prepared = prepare_recycle_destination(*chain, u"\\$Recycle.Bin\\" + sim().user_sid() + u"\\$RW");
  ASSERT_TRUE(prepared);
  auto destination = std::make_shared<RecycleDestination>(std::move(*prepared));
  destination->registration = RecycleRegistration{41, table.get()};
  attach_recycle_connection(*destination, table);
  ASSERT_TRUE(table->put(41, destination));
  auto copy = clone_recycle_destination(*destination);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->root_handle.get(), destination->root_handle.get());
  EXPECT_TRUE(revalidate_recycle_destination(*copy));

  withdraw_recycle_destination(*copy);
  EXPECT_EQ(table->size(), 0u);
  EXPECT_TRUE(copy->connection.expired());

  // After the connection is gone a withdraw does nothing.
  ASSERT_TRUE(table->put(41, destination));
  table.reset();
  withdraw_recycle_destination(*destination);
  EXPECT_TRUE(destination->connection.expired());
}

RecordedChain recorded_for(const SourceChain& chain) {
  RecordedChain recorded;
  recorded.relative_path = chain.source.relative_path;
  recorded.item_key = chain.source.identity.key;
  for (auto it = chain.ancestors.rbegin(); it != chain.ancestors.rend(); ++it) {
    recorded.entries.push_back({it->final_components.back(), it->identity.key, it->identity.created,
                                it->identity.usn->journal_id, it->identity.usn->usn});
  }
  return recorded;
}

TEST_F(ChainTest, a_recycled_item_is_gone_only_in_the_form_that_accepts_the_recycle_bin) {
  make_recycle_bin();
  auto held = reopen_chain_by_file_id(anchor, id_of("d1\\d2\\p.bin"), item_identity);
  ASSERT_TRUE(held);
  auto chain = std::make_optional(std::move(*held));
  const RecordedChain recorded = recorded_for(*chain);
  EXPECT_EQ(confirm_recorded_delete(anchor, recorded, nullptr), DeleteVerdict::present);

  // The shell's next name is known: the junk file took $R100001.
  auto destination =
      prepare_recycle_destination(*chain, u"\\$Recycle.Bin\\" + sim().user_sid() + u"\\$R100002");
  ASSERT_TRUE(destination) << int(destination.error());
  const std::int64_t created = chain->source.identity.created;
  close_recycle_item_handles(*destination);
  chain.reset();
  ASSERT_EQ(sim().explorer_recycle(u"C:\\Sync\\d1\\d2\\p.bin"), win::ERROR_SUCCESS);

  const RecycleBinTest in_bin = [&](win::HANDLE item, const PathComponentList& components) {
    return recycle_destination_holds_arrival(*destination, item, components, created);
  };
  EXPECT_EQ(confirm_recorded_delete(anchor, recorded, in_bin), DeleteVerdict::gone);
  EXPECT_EQ(confirm_recorded_delete(anchor, recorded, nullptr), DeleteVerdict::undetermined);
  EXPECT_EQ(confirm_delete(anchor, anchor.key, recorded), DeleteVerdict::undetermined);
  // Another creation time: not the item that was proven.
  const RecycleBinTest other = [&](win::HANDLE item, const PathComponentList& components) {
    return recycle_destination_holds_arrival(*destination, item, components, created + 1);
  };
  EXPECT_EQ(confirm_recorded_delete(anchor, recorded, other), DeleteVerdict::undetermined);
}

TEST_F(ChainTest, delete_confirmation_needs_every_recorded_folder_intact) {
  RecordedChain recorded;
  {
    const auto chain = reopen_chain_by_file_id(anchor, id_of("d1\\d2\\p.bin"), item_identity);
    ASSERT_TRUE(chain);
    recorded = recorded_for(*chain);
  }

  auto other_root = anchor.key.bytes();
  other_root[31] ^= 1;
  EXPECT_EQ(confirm_delete(anchor, core::PlatformKey(other_root), recorded), DeleteVerdict::undetermined);

  RecordedChain too_long = recorded;
  too_long.relative_path.clear();
  too_long.entries.clear();
  for (int i = 0; i < 129; ++i) too_long.relative_path += (i ? "\\d" : "d");
  too_long.entries.resize(128, recorded.entries[0]);
  EXPECT_EQ(confirm_delete(anchor, anchor.key, too_long), DeleteVerdict::undetermined);

  // Moved elsewhere inside the root: still present.
  ASSERT_EQ(sim().explorer_rename(u"C:\\Sync\\d1\\d2\\p.bin", u"C:\\Sync\\p.bin"), win::ERROR_SUCCESS);
  EXPECT_EQ(confirm_delete(anchor, anchor.key, recorded), DeleteVerdict::present);
  // Deleted with its folders intact: gone.
  ASSERT_EQ(sim().explorer_delete(u"C:\\Sync\\p.bin"), win::ERROR_SUCCESS);
  EXPECT_EQ(confirm_delete(anchor, anchor.key, recorded), DeleteVerdict::gone);
  // The recorded parent replaced by a new folder of the same name: never gone.
  ASSERT_EQ(sim().explorer_rename(u"C:\\Sync\\d1\\d2", u"C:\\Sync\\old"), win::ERROR_SUCCESS);
  sim().make_directory(u"C:\\Sync\\d1\\d2");
  EXPECT_EQ(confirm_delete(anchor, anchor.key, recorded), DeleteVerdict::undetermined);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

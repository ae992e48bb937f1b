#include "placeholders/parent_resolver/item_settle.h"

#include <gtest/gtest.h>

#include "placeholders/native_diagnostics.h"
#include "raw/api/files.h"
#include "raw/file_identity.h"
#include "support/placeholder_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

std::vector<std::uint8_t> bytes_of(const core::PlatformKey& key) { return {key.view().begin(), key.view().end()}; }

class ItemSettle : public test::PlaceholderRootTest {
 protected:
  // A placeholder the program itself rewrote: not in sync, no local data.
  EchoAcknowledgementRequest written_placeholder(std::u16string_view name, const std::string& text_name) {
    const std::u16string path = in_folder(name);
    sim().make_placeholder(path, 4096, test::item_blob(7), false);
    const auto item = test::facts_of(path);
    EchoAcknowledgementRequest request;
    request.item_key = bytes_of(item.key);
    request.parent_key = bytes_of(test::facts_of(folder).key);
    request.usn = item.usn;
    request.identity = test::item_blob(7);
    request.name = text_name;
    request.size = 4096;
    return request;
  }
  void TearDown() override {
    clear_native_diagnostic();
    PlaceholderRootTest::TearDown();
  }
};

TEST_F(ItemSettle, the_echo_of_the_programs_own_write_settles_the_placeholder_in_sync) {
  const auto request = written_placeholder(u"doc.txt", "doc.txt");
  arm_native_diagnostic();
  const auto settled = acknowledge_native_echo_detailed(*resolver, request);
  ASSERT_TRUE(settled) << settled.error().form << "/" << int(settled.error().code) << " at " << native_diagnostic().stage;
  EXPECT_GT(settled->usn, request.usn);
  EXPECT_EQ(native_diagnostic().stage, "final_clean_data");
  ASSERT_TRUE(settled->short_path);
  EXPECT_TRUE(sim().placeholder_state(in_folder(u"doc.txt")).in_sync);
  // Settled already: a second acknowledgement finds it clean and changes nothing.
  const auto again = acknowledge_native_echo(*resolver, request);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, settled->usn);
}

TEST_F(ItemSettle, a_write_by_another_program_first_is_not_settled) {
  const auto request = written_placeholder(u"doc.txt", "doc.txt");
  const win::HANDLE other = sim().open_as(7777, in_folder(u"doc.txt"), win::GENERIC_WRITE, win::FILE_SHARE_READ);
  ASSERT_NE(other, win::INVALID_HANDLE_VALUE);
  win::DWORD written = 0;
  ASSERT_TRUE(win::WriteFile(other, "edit", 4, &written, nullptr));
  win::CloseHandle(other);
  arm_native_diagnostic();
  const auto settled = acknowledge_native_echo(*resolver, request);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(), (NativeOutcome{0, 0, 52}));
  const NativeDiagnostic record = take_native_diagnostic();
  EXPECT_EQ(record.stage, "protected_inspect");
  EXPECT_EQ(record.detail, "advanced");
  EXPECT_FALSE(sim().placeholder_state(in_folder(u"doc.txt")).in_sync);
}

TEST_F(ItemSettle, the_item_and_its_folder_are_proven_before_anything_is_opened_by_path) {
  const auto request = written_placeholder(u"doc.txt", "doc.txt");
  auto other_volume = request;
  other_volume.parent_key[8] ^= 0xFF;  // another volume serial
  EXPECT_EQ(acknowledge_native_echo(*resolver, other_volume).error(), (NativeOutcome{0, 0, 26}));
  auto malformed = request;
  malformed.item_key.resize(31);
  EXPECT_EQ(acknowledge_native_echo(*resolver, malformed).error(), (NativeOutcome{0, 0, 22}));
  auto other_name = request;
  other_name.name = "else.txt";
  EXPECT_EQ(acknowledge_native_echo(*resolver, other_name).error(), (NativeOutcome{0, 0, 45}));
  auto other_identity = request;
  other_identity.identity = test::item_blob(7, 2);
  EXPECT_EQ(acknowledge_native_echo(*resolver, other_identity).error(), (NativeOutcome{0, 0, 48}));
  auto regressed = request;
  regressed.usn += 100;
  EXPECT_EQ(acknowledge_native_echo(*resolver, regressed).error(), (NativeOutcome{0, 0, 51}));

  // Moved to another folder inside the root, then out of the root.
  sim().make_directory(u"C:\\Sync\\c");
  ASSERT_TRUE(win::MoveFileExW(in_folder(u"doc.txt").c_str(), u"C:\\Sync\\c\\doc.txt", 0));
  EXPECT_EQ(acknowledge_native_echo(*resolver, request).error(), (NativeOutcome{0, 0, 45}));
  // Out of the root, the platform knows no sync root for it: its identity,
  // read before its path, cannot be read.
  sim().make_directory(u"C:\\Elsewhere");
  ASSERT_TRUE(win::MoveFileExW(u"C:\\Sync\\c\\doc.txt", u"C:\\Elsewhere\\doc.txt", 0));
  EXPECT_EQ(acknowledge_native_echo(*resolver, request).error(), (NativeOutcome{0, 0, 29}));
}

TEST_F(ItemSettle, an_item_is_probed_and_a_folder_resolved_by_its_key) {
  sim().make_placeholder(in_folder(u"p.txt"), 4096, test::item_blob(3), true);
  const auto probed = probe_item_by_key(*resolver, bytes_of(test::facts_of(in_folder(u"p.txt")).key));
  ASSERT_EQ(probed.code, InspectionOutcomeCode::Inspected);
  EXPECT_EQ(probed.inspection->identity, test::item_blob(3));
  sim().write_file(in_folder(u"plain.txt"), "x");
  EXPECT_EQ(probe_item_by_key(*resolver, bytes_of(test::facts_of(in_folder(u"plain.txt")).key)).code,
            InspectionOutcomeCode::NotPlaceholder);

  // A placeholder folder is resolved by its key and identity, walked from the root.
  ParentChain parent = *resolver->resolve_parent(std::string("a/b"));
  PlaceholderItemRequest request;
  request.name = "sub";
  request.kind = item_kind_folder;
  request.identity = test::item_blob(11);
  ASSERT_EQ(parent.create_placeholders({request})->processed, 1u);
  const auto key = test::facts_of(in_folder(u"sub")).key;
  const auto chain = resolver->resolve_parent(FolderByKey{key, test::item_blob(11)});
  ASSERT_TRUE(chain) << chain.error().failure.kind << "/" << int(chain.error().failure.detail);
  EXPECT_EQ(chain->depth(), 4u);
  const auto wrong = resolver->resolve_parent(FolderByKey{key, test::item_blob(12)});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().refusal, 1);
  EXPECT_EQ(wrong.error().failure, (ResolutionFailure{ResolutionFailure::Mismatch, 3}));
  const auto file_key = resolver->resolve_parent(FolderByKey{test::facts_of(in_folder(u"p.txt")).key, test::item_blob(11)});
  EXPECT_EQ(file_key.error().failure, (ResolutionFailure{ResolutionFailure::Mismatch, 3}));
}

TEST_F(ItemSettle, relative_paths_that_break_the_rules_are_refused_before_anything_opens) {
  for (const char* path : {"a//b", "./a", "a/..", "/a", "a\\b", "C:a", "a/"}) {
    const auto chain = resolver->resolve_parent(std::string(path));
    ASSERT_FALSE(chain) << path;
    EXPECT_EQ(chain.error().failure.kind, ResolutionFailure::InvalidPath) << path;
  }
  EXPECT_EQ(resolver->resolve_parent(std::string(""))->depth(), 1u);
  EXPECT_EQ(resolver->resolve_parent(std::string(256, 'n')).error().failure.kind, ResolutionFailure::InvalidPath);
  const auto longest = resolver->resolve_parent(std::string(255, 'n'));
  EXPECT_EQ(longest.error().refusal, 1);  // walked, and absent
  sim().fail_next("NtCreateFile", 1, win::STATUS_SHARING_VIOLATION);
  const auto busy = resolver->resolve_parent(std::string("a/b"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().refusal, 2);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

class BindAndSettle : public test::PlaceholderRootTest {
 protected:
  // A plain file straight under the root, as the engine recorded it.
  EchoAcknowledgementRequest plain_under_root(const std::u16string& name, const std::string& text) {
    sim().write_file(std::u16string(root) + u"\\" + name, "resident");
    const auto item = test::facts_of(std::u16string(root) + u"\\" + name);
    EchoAcknowledgementRequest request;
    request.item_key = {item.key.view().begin(), item.key.view().end()};
    const auto parent = test::facts_of(root).key;
    request.parent_key = {parent.view().begin(), parent.view().end()};
    request.usn = item.usn;
    request.identity = test::item_blob(21);
    request.name = text;
    request.size = 8;
    request.parent_is_root = true;
    request.bound_by_id = true;
    request.guards = BindGuards{true, item.usn, request.item_key, std::nullopt};
    return request;
  }
  void TearDown() override {
    clear_native_diagnostic();
    PlaceholderRootTest::TearDown();
  }
};

TEST_F(BindAndSettle, a_plain_file_found_by_its_id_is_bound_in_place_under_its_guards) {
  auto request = plain_under_root(u"top.txt", "top.txt");
  arm_native_diagnostic();
  auto not_by_id = request;
  not_by_id.bound_by_id = false;
  EXPECT_EQ(bind_source_by_id(*resolver, not_by_id).error(), (NativeOutcome{0, 0, 52}));
  EXPECT_EQ(native_diagnostic().stage, "purpose_mismatch");
  auto no_guards = request;
  no_guards.guards.reset();
  EXPECT_EQ(bind_source_by_id(*resolver, no_guards).error(), (NativeOutcome{0, 0, 52}));
  EXPECT_EQ(native_diagnostic().stage, "bind_guards_missing");
  auto stale = request;
  stale.guards->usn += 1;
  EXPECT_EQ(bind_source_by_id(*resolver, stale).error(), (NativeOutcome{0, 0, 52}));
  EXPECT_EQ(native_diagnostic().bind_flags[1], 1);

  const auto bound = bind_source_by_id(*resolver, request);
  ASSERT_TRUE(bound) << bound.error().form << "/" << bound.error().value << "/" << int(bound.error().code);
  const auto state = sim().placeholder_state(u"C:\\Sync\\top.txt");
  EXPECT_TRUE(state.placeholder && state.in_sync);
  EXPECT_EQ(state.identity, test::item_blob(21));
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync\\top.txt"), "resident");
}

TEST_F(BindAndSettle, same_content_and_replacement_settlements_need_their_registries) {
  const auto request = plain_under_root(u"same.txt", "same.txt");
  const win::HANDLE file = win::CreateFileW(u"C:\\Sync\\same.txt", win::FILE_READ_ATTRIBUTES, 7, nullptr,
                                            win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const win::HANDLE root_handle = win::CreateFileW(root, win::FILE_READ_ATTRIBUTES, 7, nullptr, win::OPEN_EXISTING,
                                              win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const auto identity = query_file_identity(file, false, true, root_handle, false);
  win::FILE_BASIC_INFO basic{};
  ASSERT_TRUE(win::GetFileInformationByHandleEx(file, win::FileBasicInfo, &basic, sizeof basic));
  win::CloseHandle(file);
  win::CloseHandle(root_handle);
  ASSERT_TRUE(identity && identity->usn);

  auto registry = std::make_shared<ContentSnapshotRegistry>();
  StableContentSnapshot snapshot;
  snapshot.name = "same.txt";
  snapshot.size = 8;
  snapshot.identity = test::item_blob(22);
  snapshot.item_key = identity->key;
  snapshot.parent_is_root = true;
  snapshot.expected.usn = static_cast<std::uint64_t>(request.usn);
  snapshot.expected.equal_usn = true;
  snapshot.expected.name = "same.txt";
  snapshot.expected.item_key = identity->key;
  snapshot.expected.parent_key = *core::PlatformKey::from_bytes(request.parent_key);
  snapshot.expected.size = 8;
  snapshot.expected.has_content = true;
  snapshot.writer.journal_id = journal_id_value(identity->usn->journal_id);
  snapshot.writer.created = static_cast<std::uint64_t>(identity->created);
  snapshot.changed = basic.ChangeTime.QuadPart;
  snapshot.writer_proved_usn = static_cast<std::uint64_t>(request.usn);
  snapshot.registry = registry;
  snapshot.registry_key = {"same.txt", {}};
  EXPECT_EQ(settle_same_content(*resolver, snapshot).error(), (NativeOutcome{5, 0, 0}));
  registry->register_owner(snapshot.registry_key, &snapshot);
  const auto settled = settle_same_content(*resolver, snapshot);
  ASSERT_TRUE(settled) << settled.error().form << "/" << settled.error().value;
  EXPECT_TRUE(sim().placeholder_state(u"C:\\Sync\\same.txt").in_sync);
  // Settled: the writer's file is now the placeholder; asked again, it is
  // proven in the settle sequence.
  snapshot.writer_proved_usn = static_cast<std::uint64_t>(*settled);
  EXPECT_EQ(settle_same_content(*resolver, snapshot), *settled);

  ReplacementBindRequest replacement{request, {}};
  replacement.observation.validated_usn = 1;
  EXPECT_EQ(settle_replacement_bind(*resolver, replacement).error(), (NativeOutcome{5, 0, 0}));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows

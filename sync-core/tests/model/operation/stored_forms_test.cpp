#include "model/operation/stored_forms.h"

#include "model/operation/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_checks.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::expect_refused;
using test::expect_round_trip;
using test::read_ok;

// The accepted-names list of an unknown-variant message, spelled out here
// rather than taken from the code under test.
std::string listing(const std::vector<std::string_view>& words) {
  auto tick = [](std::string_view w) { return "`" + std::string(w) + "`"; };
  if (words.size() == 1) return tick(words[0]);
  if (words.size() == 2) return tick(words[0]) + " or " + tick(words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + tick(words[i]);
  return out;
}

// `words` lists every value of E with its word, in declaration order.
template <class E>
void check_vocabulary(const std::vector<std::pair<E, std::string_view>>& words) {
  ASSERT_EQ(json::shape_of<E>.names.size(), words.size()) << "vocabulary size";
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto [value, word] = words[i];
    SCOPED_TRACE(std::string(word));
    names.push_back(word);
    EXPECT_EQ(static_cast<std::size_t>(value), i) << "declaration order";
    const std::string as_string = "\"" + std::string(word) + "\"";
    EXPECT_EQ(json::variant_name(value), word);
    EXPECT_EQ(json::write(value), as_string);
    EXPECT_EQ(read_ok<E>(as_string), value);
    EXPECT_EQ(read_ok<E>("{" + as_string + ":null}"), value);
  }
  const std::string message = "unknown variant `nope`, expected " + listing(names);
  EXPECT_EQ(expect_refused<E>("\"nope\"", message).message, message);
}

TEST(StoredForms, every_enum_reads_both_forms_and_writes_its_word) {
  {
    SCOPED_TRACE("UploadChecksumContract");
    check_vocabulary<UploadChecksumContractKind>(
        {{UploadChecksumContractKind::ordered_multipart_md5_v1, "ordered_multipart_md5_v1"}});
  }
  {
    SCOPED_TRACE("LocalMutationKind");
    using K = LocalMutationKind;
    check_vocabulary<K>({{K::create_file, "create_file"},
                         {K::create_folder, "create_folder"},
                         {K::update_content, "update_content"},
                         {K::namespace_change, "namespace"},
                         {K::deletion, "delete"},
                         {K::residency, "residency"}});
  }
  {
    SCOPED_TRACE("ItemKind");
    check_vocabulary<ItemKind>({{ItemKind::file, "file"}, {ItemKind::folder, "folder"}});
  }
  {
    SCOPED_TRACE("PlaceholderMaterializationMode");
    using M = PlaceholderMaterializationMode;
    check_vocabulary<M>({{M::create_if_missing, "CreateIfMissing"},
                         {M::inspect_only, "InspectOnly"},
                         {M::bind_existing_resident, "BindExistingResident"},
                         {M::restore_existing_exact_link, "RestoreExistingExactLink"}});
  }
  {
    SCOPED_TRACE("RemoteApplyTaskEffect");
    using F = RemoteApplyTaskEffect;
    check_vocabulary<F>({{F::update_online_only, "UpdateOnlineOnly"},
                         {F::invalidate_online_only, "InvalidateOnlineOnly"},
                         {F::refresh_resident, "RefreshResident"},
                         {F::relocate_same_link, "RelocateSameLink"},
                         {F::remove_same_link, "RemoveSameLink"},
                         {F::dehydrate_residency, "DehydrateResidency"}});
  }
  {
    SCOPED_TRACE("PlaceholderItemKind");
    check_vocabulary<PlaceholderItemKind>(
        {{PlaceholderItemKind::file, "File"}, {PlaceholderItemKind::folder, "Folder"}});
  }
  {
    SCOPED_TRACE("ConflictPendingKind");
    using K = ConflictPendingKind;
    check_vocabulary<K>({{K::metadata, "metadata"}, {K::content, "content"}, {K::tombstone, "tombstone"}});
  }
  {
    SCOPED_TRACE("OperationDurability");
    using D = OperationDurability;
    check_vocabulary<D>({{D::durable, "durable"}, {D::process_local_callback, "process_local_callback"}});
  }
  {
    SCOPED_TRACE("ConflictPayloadMode");
    using M = ConflictPayloadMode;
    check_vocabulary<M>(
        {{M::unique_content, "unique_content"}, {M::recovery_only, "recovery_only"}, {M::local_only, "local_only"}});
  }
  {
    SCOPED_TRACE("UploadModePolicy");
    check_vocabulary<UploadModePolicy>({{UploadModePolicy::above_500_mib, "above_500_mib"}});
  }
  {
    SCOPED_TRACE("OperationIntent");
    using I = OperationIntent;
    check_vocabulary<I>({{I::upsert_metadata, "upsert_metadata"},
                         {I::remove_metadata, "remove_metadata"},
                         {I::resync_subtree, "resync_subtree"},
                         {I::reconcile_local_observation, "reconcile_local_observation"},
                         {I::create_placeholder, "create_placeholder"},
                         {I::hydrate_range, "hydrate_range"},
                         {I::refresh_resident_content, "refresh_resident_content"},
                         {I::apply_remote_placement, "apply_remote_placement"},
                         {I::apply_remote_tombstone, "apply_remote_tombstone"},
                         {I::dehydrate_residency, "dehydrate_residency"},
                         {I::preserve_conflict, "preserve_conflict"},
                         {I::resolve_local_conflict, "resolve_local_conflict"},
                         {I::upload_content, "upload_content"},
                         {I::create_remote_folder, "create_remote_folder"},
                         {I::rename_remote_item, "rename_remote_item"},
                         {I::move_remote_item, "move_remote_item"},
                         {I::delete_remote_item, "delete_remote_item"},
                         {I::reconcile_mutation, "reconcile_mutation"}});
  }
  {
    SCOPED_TRACE("NamespaceRestorationKind");
    using K = NamespaceRestorationKind;
    check_vocabulary<K>(
        {{K::relocate_same_link, "relocate_same_link"}, {K::restore_existing_exact_link, "restore_existing_exact_link"}});
  }
  {
    SCOPED_TRACE("DirectoryDeleteParentProof");
    check_vocabulary<DirectoryDeleteParentProof>({{DirectoryDeleteParentProof::native_completion_and_rooted_parent_absence,
                                                   "NativeCompletionAndRootedParentAbsence"}});
  }
  {
    SCOPED_TRACE("RootPlatformState");
    using S = RootPlatformState;
    check_vocabulary<S>({{S::current, "current"},
                         {S::registration_pending, "registration_pending"},
                         {S::retirement_pending, "retirement_pending"},
                         {S::retired, "retired"},
                         {S::disconnect_uncertain, "disconnect_uncertain"}});
  }
}

TEST(StoredForms, variant_words_match_byte_for_byte) {
  EXPECT_EQ(read_ok<OperationDurability>(" \n\"durable\"\t"), OperationDurability::durable);
  EXPECT_EQ(read_ok<OperationDurability>("{ \"durable\" :\n null }"), OperationDurability::durable);
  for (const char* text : {"\"Durable\"", "\"durable \"", "\" durable\"", "\"DURABLE\"", "\"durabl\"",
                           "\"durable\\u0000\"", "{\"Durable\":null}"}) {
    SCOPED_TRACE(text);
    expect_refused<OperationDurability>(text, "unknown variant");
  }
  // A single-word vocabulary still refuses every other word.
  expect_refused<UploadModePolicy>("\"above_500_MiB\"",
                                   "unknown variant `above_500_MiB`, expected `above_500_mib`");
  expect_refused<DirectoryDeleteParentProof>("\"NativeCompletion\"", "unknown variant `NativeCompletion`");
  // A unit variant given a value is the wrong kind.
  expect_refused<OperationDurability>("{\"durable\":true}", "invalid type: boolean `true`, expected unit");
  expect_refused<OperationDurability>("1", "invalid type: integer `1`, expected enum OperationDurability");
}

TEST(StoredForms, expected_revision_is_the_only_guard_with_a_value) {
  using G = RemoteApplyPrecondition;
  EXPECT_EQ(read_ok<G>("{\"ExpectedRevision\":7}"), G{precondition::ExpectedRevision{7}});
  EXPECT_EQ(read_ok<G>("\"ItemActive\""), G{precondition::ItemActive{}});
  EXPECT_EQ(read_ok<G>("{\"TargetVacant\":null}"), G{precondition::TargetVacant{}});
  EXPECT_EQ(read_ok<G>("{\"ExpectedRevision\":18446744073709551615}"),
            G{precondition::ExpectedRevision{UINT64_MAX}});

  // Every guard in declaration order, as the planner writes a full list.
  expect_round_trip<std::vector<G>>(
      "[\"ItemActive\",{\"ExpectedRevision\":7},\"ParentPlacementResolvable\",\"NoDurableLink\",\"TargetVacant\","
      "\"CanonicalTargetInspection\"]");
  expect_round_trip<std::vector<G>>("[]");

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"\"ExpectedRevision\"", "invalid type: unit variant, expected newtype variant"},
      {"{\"ExpectedRevision\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"ExpectedRevision\":1.5}", "invalid type: floating point `1.5`, expected u64"},
      {"{\"ExpectedRevision\":null}", "invalid type: null, expected u64"},
      {"{\"ExpectedRevision\":\"7\"}", "invalid type: string \"7\", expected u64"},
      {"{\"ItemActive\":7}", "invalid type: integer `7`, expected unit"},
      {"\"itemActive\"",
       "unknown variant `itemActive`, expected one of `ItemActive`, `ExpectedRevision`, `ParentPlacementResolvable`, "
       "`NoDurableLink`, `TargetVacant`, `CanonicalTargetInspection`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expect_refused<G>(c.text, c.message).message, c.message);
  }
  // A bad guard fails the whole list.
  expect_refused<std::vector<G>>("[\"ItemActive\",\"ExpectedRevision\"]", "expected newtype variant");
}

TEST(StoredForms, operation_payload_names_every_variant_and_needs_a_body) {
  const std::vector<std::string_view> names = {"Metadata",
                                               "LocalMutationPlanV1",
                                               "PlaceholderMaterialization",
                                               "TransferProgress",
                                               "UploadContent",
                                               "MutationEchoHandoffV1",
                                               "NamespaceRestorationV1",
                                               "DirectoryDeleteCancellationV1",
                                               "Conflict",
                                               "LocalConflictResolutionV1"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(std::string(names[i]));
    EXPECT_EQ(word(static_cast<OperationPayloadVariant>(i)), names[i]);
    // A known name as a bare string is a variant without its body.
    const std::string bare = "\"" + std::string(names[i]) + "\"";
    expect_refused<OperationPayload>(bare, "invalid type: unit variant, expected");
  }
  auto unknown_total = read_ok<OperationPayload>("{\"TransferProgress\": \"UnknownTotal\"}");
  ASSERT_TRUE(unknown_total.has_value());
  EXPECT_EQ(*unknown_total, OperationPayload{TransferProgressPayload{UnknownTotalProgress{}}});

  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {"\"TransferProgress\"", "invalid type: unit variant, expected newtype variant"},
      {"\"PlaceholderMaterialization\"",
       "invalid type: unit variant, expected struct variant OperationPayload::PlaceholderMaterialization"},
      {"{\"Transfer\":1}", "unknown variant `Transfer`, expected " + listing(names)},
      {"\"Transfer\"", "unknown variant `Transfer`, expected " + listing(names)},
      {"{\"Conflict\":{},\"UploadContent\":{}}", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"[\"Conflict\",{}]", "invalid type: sequence, expected enum OperationPayload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expect_refused<OperationPayload>(c.text, c.message).message, c.message);
  }
}

TEST(StoredForms, upload_checksum_contract_kind_is_read_from_a_string_only) {
  auto kind = [](std::string_view text) -> json::Result<UploadChecksumContractKind> {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return read_upload_checksum_contract_kind(*v);
  };
  for (const char* text : {"{\"contract\":\"ordered_multipart_md5_v1\",\"size\":1}",
                           "{\"size\":1,\"part_count\":1,\"contract\":\"ordered_multipart_md5_v1\"}",
                           "[\"ordered_multipart_md5_v1\",[0],[0],1,1,1]"}) {
    SCOPED_TRACE(text);
    auto k = kind(text);
    ASSERT_TRUE(k.has_value()) << k.error().describe();
    EXPECT_EQ(*k, UploadChecksumContractKind::ordered_multipart_md5_v1);
  }

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{\"contract\":\"whole_md5\"}", "unknown variant `whole_md5`, expected `ordered_multipart_md5_v1`"},
      {"{\"size\":1}", "missing field `contract`"},
      {"{\"contract\":{\"ordered_multipart_md5_v1\":null}}", "invalid type: map, expected variant identifier"},
      {"{\"contract\":null}", "invalid type: null, expected variant identifier"},
      {"{\"contract\":\"ordered_multipart_md5_v1\",\"contract\":\"ordered_multipart_md5_v1\"}",
       "duplicate field `contract`"},
      {"[]", "invalid length 0, expected internally tagged enum UploadChecksumContract"},
      {"\"ordered_multipart_md5_v1\"",
       "invalid type: string \"ordered_multipart_md5_v1\", expected internally tagged enum UploadChecksumContract"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = kind(c.text);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().message, c.message);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

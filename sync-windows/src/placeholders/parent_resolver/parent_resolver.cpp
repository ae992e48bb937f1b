#include "placeholders/parent_resolver/parent_resolver.h"

#include "broken_invariant.h"
#include "placeholders/native_opens.h"
#include "raw/api/files.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr std::uint32_t folder_access = win::FILE_READ_ATTRIBUTES;
constexpr std::uint32_t folder_share = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
// A folder opens only with backup semantics; a reparse point is opened
// itself, never followed.
constexpr std::uint32_t folder_flags = win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT;
constexpr std::uint8_t kind_this_folder = 1;
constexpr std::uint8_t kind_any_folder = 2;

std::unexpected<ResolutionFailure> mismatch_of(MismatchDetail detail) {
  return std::unexpected(ResolutionFailure{ResolutionFailure::Mismatch, static_cast<std::uint8_t>(detail)});
}

std::unexpected<ResolutionFailure> failed_at(std::uint32_t kind, FailedStep step) {
  return std::unexpected(ResolutionFailure{kind, static_cast<std::uint8_t>(step)});
}

std::unexpected<ResolutionFailure> invalid_path(InvalidPathDetail detail) {
  return std::unexpected(ResolutionFailure{ResolutionFailure::InvalidPath, static_cast<std::uint8_t>(detail)});
}

ResolutionFailure failure_of_fact(const FactFailure& failure) { return failure_of_read(failure.platform); }

// 1 a platform failure, 3 a malformed answer or an unknown token.
ResolutionFailure failure_of_code(std::uint8_t code) { return failure_of_read(code == 1); }

// The folder check on the attribute and standard facts of a handle.
std::expected<void, ResolutionFailure> folder_check(const AttributeFacts& facts) {
  if (!facts.folder || !facts.directory || facts.reparse_point != (facts.reparse_tag != 0) || facts.delete_pending)
    return mismatch_of(MismatchDetail::wrong_folder);
  if (!facts.reparse_point) return {};
  const auto state = PlaceholderHandlePort::placeholder_state_from_tag(facts.attributes, facts.reparse_tag);
  if (!state) return failed_at(ResolutionFailure::Transient, FailedStep::read);
  if (*state != PlaceholderStateClass::placeholder) return mismatch_of(MismatchDetail::not_placeholder);
  return {};
}

// Whether `components` begins with `prefix`, compared as the platform
// compares names; nothing when a comparison failed.
std::optional<bool> begins_with(const std::vector<std::string>& components, const std::vector<std::string>& prefix) {
  if (components.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto answer = PlaceholderHandlePort::names_equal(components[i], prefix[i]);
    if (answer == NameComparison::failed) return std::nullopt;
    if (answer != NameComparison::equal) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> split_relative_path(std::string_view path) {
  if (path.starts_with('/') || path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
    return std::nullopt;
  const auto wide = utf16_from_utf8(path);
  if (!wide || wide->size() > 32767) return std::nullopt;
  std::vector<std::string> components;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view piece = path.substr(start, i - start);
    const auto units = utf16_from_utf8(piece);
    if (piece.empty() || piece == "." || piece == ".." || !units || units->size() > 255) return std::nullopt;
    components.emplace_back(piece);
    start = i + 1;
  }
  return components;
}

}  // namespace

ResolutionFailure failure_of_open_class(std::uint8_t open_class) {
  switch (open_class) {
    case open_failure::not_found:
      return {ResolutionFailure::Mismatch, static_cast<std::uint8_t>(MismatchDetail::missing)};
    case open_failure::refused: return {ResolutionFailure::Refused, static_cast<std::uint8_t>(FailedStep::open)};
    default: return {ResolutionFailure::Transient, static_cast<std::uint8_t>(FailedStep::open)};
  }
}

ResolutionFailure failure_of_read(bool platform_error) {
  constexpr auto read_step = static_cast<std::uint8_t>(FailedStep::read);
  return platform_error ? ResolutionFailure{ResolutionFailure::Refused, read_step}
                        : ResolutionFailure{ResolutionFailure::Transient, read_step};
}

// ---- the chain ----

HandleToken ParentChain::folder() const {
  ensure(!links_.empty(), "every parent chain retains its root");
  return links_.back()->token();
}

std::optional<std::u16string> ParentChain::folder_short_path() const { return service_->short_final_path(folder()); }

std::expected<bool, NativeOutcome> ParentChain::is_direct_child(OwnedFileHandle& item) const {
  const auto folder_path = service_->final_path_components(folder());
  if (!folder_path) return std::unexpected(NativeOutcome{4, 0, 0});
  if (item.kind() != OwnedKind::write_data_and_delete) return std::unexpected(NativeOutcome{0, 0, 44});
  const auto item_path = item.final_path();
  if (!item_path) {
    const FileHandleError& e = item_path.error();
    if (e.kind == FileHandleError::Kind::Platform) return std::unexpected(NativeOutcome{1, static_cast<std::uint32_t>(e.code), 44});
    return std::unexpected(NativeOutcome{0, 0, 44});
  }
  if (item_path->size() != folder_path->size() + 1) return false;
  const auto prefix = begins_with(*item_path, *folder_path);
  if (!prefix) return std::unexpected(NativeOutcome{5, 0, 0});
  return *prefix;
}

InspectionOutcome ParentChain::inspect_child(std::string_view name) const { return service_->inspect_child(folder(), name); }

ChildInspection ParentChain::inspect_child_via_probe(std::string_view name) const {
  return service_->inspect_child_via_probe(folder(), name);
}

std::expected<PlaceholderCreateAnswer, CreationCallFailure> ParentChain::create_placeholders(
    const std::vector<PlaceholderItemRequest>& requests) const {
  return service_->create_placeholders(folder(), requests);
}

std::expected<InspectionOutcome, ConversionFailure> ParentChain::bind_existing(const PlaceholderItemRequest& request) const {
  return service_->bind_existing(folder(), request);
}

std::expected<std::int64_t, ConversionFailure> ParentChain::convert_replacement(const ConversionRequest& request) const {
  return service_->convert_replacement(folder(), request);
}

std::expected<std::int64_t, ConversionFailure> ParentChain::convert_restored_link(const LinkRequest& request) const {
  return service_->convert_restored_link(folder(), request);
}

std::expected<std::int64_t, ConversionFailure> ParentChain::convert_owned_snapshot(
    const StableContentSnapshot& snapshot) const {
  if (!handle_is_registered_owner(snapshot)) return std::unexpected(ConversionFailure{5, 0});
  return service_->convert_owned_snapshot(folder(), snapshot);
}

FileResult<void> ParentChain::rename_and_mark_in_sync(OwnedFileHandle& item, const std::u16string& new_name,
                                                      const std::vector<std::uint8_t>& identity,
                                                      std::optional<ModifiedStamp> stamp) const {
  return service_->rename_and_mark_in_sync(item, folder(), new_name, identity, stamp);
}

FileResult<void> ParentChain::rename_into(OwnedFileHandle& item, const std::u16string& new_name) const {
  return service_->rename_into(item, folder(), new_name);
}

// ---- the resolver ----

std::shared_ptr<ParentResolver> ParentResolver::create(std::shared_ptr<PlaceholderHandlePort> service,
                                                       std::u16string_view root_path, const SyncRootIdentity& tag,
                                                       std::uint64_t generation) {
  const auto token = service->open_path(root_path);
  if (!token) return nullptr;
  std::shared_ptr<ParentResolver> resolver(new ParentResolver());
  resolver->identity_ = tag;
  resolver->service_ = service;
  resolver->generation_ = generation;
  resolver->root_ = std::make_shared<ResolvedLink>(service, *token);
  const auto ids = service->id_facts(*token);
  if (!ids || !ids->folder) return nullptr;
  resolver->root_serial_ = ids->volume_serial;
  resolver->root_file_id_ = ids->file_id;
  const auto identity = service->sync_root_identity(*token);
  if (!identity || *identity != tag) return nullptr;
  const auto attributes = service->attribute_and_standard_facts(*token);
  if (!attributes || !folder_check(*attributes)) return nullptr;
  auto components = service->final_path_components(*token);
  if (!components || components->empty()) return nullptr;
  resolver->root_components_ = std::move(*components);
  return resolver;
}

std::expected<void, ResolutionFailure> ParentResolver::root_check() const {
  const HandleToken token = root_->token();
  const auto ids = service_->id_facts(token);
  if (!ids) return std::unexpected(failure_of_fact(ids.error()));
  if (!ids->folder || ids->volume_serial != root_serial_ || ids->file_id != root_file_id_)
    return mismatch_of(MismatchDetail::outside_root);
  const auto attributes = service_->attribute_and_standard_facts(token);
  if (!attributes) return std::unexpected(failure_of_fact(attributes.error()));
  if (auto checked = folder_check(*attributes); !checked) return checked;
  const auto components = service_->final_path_components(token);
  if (!components) return std::unexpected(failure_of_code(components.error()));
  if (components->size() != root_components_.size()) return mismatch_of(MismatchDetail::outside_root);
  const auto same = begins_with(*components, root_components_);
  if (!same) return failed_at(ResolutionFailure::Transient, FailedStep::read);
  if (!*same) return mismatch_of(MismatchDetail::outside_root);
  const auto identity = service_->sync_root_identity(token);
  if (!identity) return std::unexpected(failure_of_code(identity.error()));
  if (*identity != identity_) return mismatch_of(MismatchDetail::outside_root);
  return {};
}

ParentChain ParentResolver::root_chain() const { return ParentChain(service_, {root_}); }

std::expected<ParentResolver::LinkFacts, ResolutionFailure> ParentResolver::link_check(
    HandleToken token, std::uint8_t expected_kind, std::uint64_t volume_serial,
    const std::array<std::uint8_t, 16>& file_id) const {
  const auto ids = service_->id_facts(token);
  if (!ids) return std::unexpected(failure_of_fact(ids.error()));
  if (ids->volume_serial != root_serial_) return mismatch_of(MismatchDetail::outside_root);
  if (!ids->folder) return mismatch_of(MismatchDetail::wrong_folder);
  if (expected_kind == kind_this_folder && (ids->volume_serial != volume_serial || ids->file_id != file_id))
    return mismatch_of(MismatchDetail::wrong_folder);
  const auto attributes = service_->attribute_and_standard_facts(token);
  if (!attributes) return std::unexpected(failure_of_fact(attributes.error()));
  if (auto checked = folder_check(*attributes); !checked) return std::unexpected(checked.error());
  auto components = service_->final_path_components(token);
  if (!components) return std::unexpected(failure_of_code(components.error()));
  const auto under_root = begins_with(*components, root_components_);
  if (!under_root) return failed_at(ResolutionFailure::Transient, FailedStep::read);
  if (!*under_root) return mismatch_of(MismatchDetail::outside_root);
  const auto identity = service_->sync_root_identity(token);
  if (!identity) return std::unexpected(failure_of_code(identity.error()));
  if (*identity != identity_) return mismatch_of(MismatchDetail::outside_root);
  return LinkFacts{*attributes, std::move(*components)};
}

std::expected<ParentChain, ResolutionFailure> ParentResolver::walk(const std::vector<std::string>& components,
                                                                   const std::optional<FolderByKey>& last) const {
  std::vector<std::shared_ptr<ResolvedLink>> links{root_};
  std::optional<ParsedPlatformKey> key;
  if (last) key = parse_platform_key(last->key.view());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto token = service_->open_child(links.back()->token(), components[i]);
    if (!token) return std::unexpected(failure_of_open_class(token.error()));
    links.push_back(std::make_shared<ResolvedLink>(service_, *token));
    const bool final_one = key && i + 1 == components.size();
    const auto checked = link_check(*token, final_one ? kind_this_folder : kind_any_folder,
                                    key ? key->volume_serial : 0, key ? key->file_id : std::array<std::uint8_t, 16>{});
    if (!checked) return std::unexpected(checked.error());
  }
  return ParentChain(service_, std::move(links));
}

std::expected<ParentChain, ResolutionFailure> ParentResolver::resolve(const ParentReference& reference) const {
  if (const auto* path = std::get_if<std::string>(&reference)) {
    if (path->empty()) {
      if (auto checked = root_check(); !checked) return std::unexpected(checked.error());
      return root_chain();
    }
    const auto components = split_relative_path(*path);
    if (!components) return invalid_path(InvalidPathDetail::unsplittable);
    if (auto checked = root_check(); !checked) return std::unexpected(checked.error());
    return walk(*components, std::nullopt);
  }
  const FolderByKey& by_key = std::get<FolderByKey>(reference);
  const auto parsed_identity = core::parse_placeholder_identity_blob(by_key.identity);
  if (!parsed_identity || !std::equal(identity_.begin(), identity_.end(), parsed_identity->root_tag.begin()))
    return mismatch_of(MismatchDetail::wrong_folder);
  const auto key = parse_platform_key(by_key.key.view());
  if (!key || key->kind != core::PlatformKeyKind::folder || key->volume_serial != root_serial_)
    return mismatch_of(MismatchDetail::wrong_folder);
  if (auto checked = root_check(); !checked) return std::unexpected(checked.error());
  std::vector<std::string> relative;
  {
    const auto token = service_->open_by_file_id(root_->token(), key->file_id, folder_access, folder_share, folder_flags);
    if (!token) return std::unexpected(failure_of_open_class(token.error()));
    const ResolvedLink opened(service_, *token);
    const auto facts = link_check(*token, kind_this_folder, key->volume_serial, key->file_id);
    if (!facts) return std::unexpected(facts.error());
    ensure(facts->components.size() >= root_components_.size(), "a checked folder lies under the root");
    relative.assign(facts->components.begin() + static_cast<std::ptrdiff_t>(root_components_.size()),
                    facts->components.end());
  }
  if (relative.empty() && key->file_id != root_file_id_) return mismatch_of(MismatchDetail::wrong_folder);
  auto chain = walk(relative, by_key);
  if (!chain) return chain;
  const auto identity = service_->placeholder_identity(chain->folder());
  if (!identity) {
    if (identity.error() == PlaceholderQueryFailure::QueryFailed) return failed_at(ResolutionFailure::Refused, FailedStep::read);
    return mismatch_of(MismatchDetail::wrong_folder);
  }
  if (identity->size() > 4096 || *identity != by_key.identity) return mismatch_of(MismatchDetail::wrong_folder);
  return chain;
}

std::expected<ParentChain, ParentRefusal> ParentResolver::resolve_parent(const ParentReference& reference) const {
  auto chain = resolve(reference);
  if (chain) return std::move(*chain);
  const ResolutionFailure failure = chain.error();
  if (failure.kind == ResolutionFailure::Mismatch) return std::unexpected(ParentRefusal{1, failure});
  if (failure.kind == ResolutionFailure::Transient) return std::unexpected(ParentRefusal{2, failure});
  return std::unexpected(ParentRefusal{0, failure});
}

std::shared_ptr<ParentResolver> new_placeholder_parent_resolver(std::u16string_view root_path,
                                                                const SyncRootIdentity& tag, std::uint64_t generation) {
  auto port = windows_placeholder_port();
  auto table = HandleTable::create(port);
  auto service = std::make_shared<PlaceholderHandlePort>(std::move(port), std::move(table));
  return ParentResolver::create(std::move(service), root_path, tag, generation);
}

namespace {

class WindowsParentResolverFactory final : public ParentResolverFactory {
 public:
  std::shared_ptr<ParentResolver> new_placeholder_parent_resolver(std::u16string_view root_path,
                                                                  const SyncRootIdentity& tag,
                                                                  std::uint64_t generation) override {
    return windows::new_placeholder_parent_resolver(root_path, tag, generation);
  }
};

}  // namespace

std::shared_ptr<ParentResolverFactory> windows_parent_resolver_factory() {
  return std::make_shared<WindowsParentResolverFactory>();
}

}  // namespace velmora::windows

#include "callback/platform_callbacks.h"

#include <exception>
#include <span>

#include "broken_invariant.h"
#include "model/item_state/identity.h"
#include "path_text.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr win::DWORD minimum_info_size = 152;
constexpr win::DWORD minimum_process_info_size = 48;
constexpr std::size_t target_path_limit = 4099;
constexpr std::size_t volume_name_limit = 127;

constexpr std::uint32_t error_target_missing = 4;
constexpr std::uint32_t error_target_unterminated = 5;
constexpr std::uint32_t error_no_root_components = 6;

// The dispatcher's own diagnostic counter codes, counted beside the admission
// answers (`ingress_code`) of the requests it could not admit.
namespace dispatch_count {
constexpr std::uint8_t parameters = 3;  // parameters missing or short, or no file identity
constexpr std::uint8_t rename_target = 8;
constexpr std::uint8_t range = 9;
constexpr std::uint8_t identity_length = 10;
constexpr std::uint8_t broken_invariant = 15;
// Not-admitted codes from here up count as severe.
constexpr std::uint8_t first_severe = 16;
}  // namespace dispatch_count
// Classification tag carried in the rename-target count.
constexpr std::uint32_t tag_recycle_bin_move = 1;

bool info_valid(const win::CF_CALLBACK_INFO* info) {
  return info != nullptr && info->StructSize >= minimum_info_size && info->CallbackContext != nullptr;
}

const CallbackContext& context_of(const win::CF_CALLBACK_INFO* info) {
  return *static_cast<const CallbackContext*>(info->CallbackContext);
}

std::span<const std::uint8_t> identity_of(const win::CF_CALLBACK_INFO* info) {
  if (info->FileIdentity == nullptr) return {};
  return {static_cast<const std::uint8_t*>(info->FileIdentity), info->FileIdentityLength};
}

bool own_process(const win::CF_CALLBACK_INFO* info) {
  const win::CF_PROCESS_INFO* process = info->ProcessInfo;
  return process != nullptr && process->StructSize >= minimum_process_info_size &&
         process->ProcessId == win::GetCurrentProcessId();
}

std::uint8_t severity_of(std::uint32_t code) {
  const bool severe = code == ingress_code::refused || code == ingress_code::busy ||
                      code == ingress_code::registry_refused || code >= dispatch_count::first_severe;
  return severe ? 1 : 0;
}

CallbackReply fallback_from(CallbackKind kind, const win::CF_CALLBACK_INFO* info,
                            const win::CF_CALLBACK_PARAMETERS* params) {
  const bool readable = params != nullptr && params->ParamSize >= minimum_param_size(CallbackKind::fetch_data);
  std::int64_t offset = 0;
  std::int64_t length = 0;
  if (readable && kind == CallbackKind::fetch_data) {
    offset = params->FetchData.RequiredFileOffset.QuadPart;
    length = params->FetchData.RequiredLength.QuadPart;
  }
  std::span<const std::uint8_t> identity;
  if (info->FileIdentity != nullptr && info->FileIdentityLength >= 1 &&
      info->FileIdentityLength <= max_file_identity_length)
    identity = identity_of(info);
  return fallback_reply(kind, readable, offset, length, identity);
}

// Every refusal ends here. A fetch or dehydrate the platform cannot be
// answered for fails the connection: the platform would otherwise wait.
void refuse_callback(CallbackIngress& ingress, CallbackKind kind, const win::CF_CALLBACK_INFO* info,
                     const CallbackReply& reply) {
  if (!reply_owed(kind) || reply.tag != ReplyTag::nothing) {
    auto pending = std::make_shared<PendingCallback>();
    pending->default_reply = reply;
    pending->connection_key = info->ConnectionKey.Internal;
    pending->transfer_key = info->TransferKey.QuadPart;
    pending->request_key = info->RequestKey.QuadPart;
    pending->generation = ingress.generation();
    pending->kind = kind;
    ingress.complete_with_reply(pending, outcome::refusal);
  }
  if ((kind == CallbackKind::fetch_data || kind == CallbackKind::dehydrate) && reply.tag == ReplyTag::nothing)
    ingress.fail_connection(kind);
}

void refuse_with_fallback(CallbackIngress& ingress, CallbackKind kind, std::uint32_t code,
                          const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) {
  ingress.count(0, code, kind);
  refuse_callback(ingress, kind, info, fallback_from(kind, info, params));
}

void post_wake(CallbackLanes& lanes, Lane lane) { lanes.channel(lane).try_send(); }

// The deletes this process issued and registered beforehand are
// acknowledged on the callback thread.
bool acknowledge_own_delete(CallbackIngress& ingress, const CallbackContext& context,
                            const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) {
  const auto& cell = context.identity_cell;
  if (!ingress.accepting() || !cell || !cell->set.load() || !own_process(info) || params->Delete.Flags != 0)
    return false;
  std::optional<core::PlaceholderIdentity> identity;
  if (info->FileIdentityLength != 0) {
    if (info->FileIdentity == nullptr || info->FileIdentityLength > max_file_identity_length) return false;
    const auto parsed = core::parse_placeholder_identity_blob(identity_of(info));
    if (!parsed) return false;
    identity = *parsed;
  }
  if (cell->generation != ingress.generation() || !cell->registrations) return false;
  if (!cell->registrations->consume_own_delete(cell->generation, info->FileId.QuadPart, identity,
                                               cell->connection_value))
    return false;
  if (ingress.port().execute_operation(info->ConnectionKey.Internal, info->TransferKey.QuadPart,
                                       info->RequestKey.QuadPart, CallbackReply::of(ReplyTag::delete_acknowledged)))
    ingress.count(2, 11, CallbackKind::delete_item);
  return true;
}

// Announces an operation acknowledged at once to the application.
void post_acknowledged(CallbackIngress& ingress, CallbackKind kind, const win::CF_CALLBACK_INFO* info,
                       std::uint32_t flags) {
  CallbackLanes& lanes = ingress.lanes();
  const auto identity = identity_of(info);
  bool posted = false;
  if (!identity.empty() && identity.size() <= max_file_identity_length) {
    CallbackRequest note;
    note.kind = kind;
    note.sequence = next_request_sequence();
    note.callback_flags = flags;
    note.file_id = info->FileId.QuadPart;
    note.target = DeleteData{(flags & win::CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY) != 0};
    note.file_identity.assign(identity.begin(), identity.end());
    note.lanes = lanes.synthetic;
    lanes.synthetic->outstanding.fetch_add(1);
    note.admitted_ms = ingress.now_ms();
    const std::lock_guard registry(lanes.registry_lock);
    posted = lanes.registry.post_synthetic(std::move(note));
  }
  if (!posted) lanes.missed_event.store(true);
  post_wake(lanes, Lane::priority);
  lanes.bump_change();
}

// With the pre-operation flag set, another process's deletes and its moves
// into the recycle bin are acknowledged at once. True when handled here.
bool acknowledge_preoperation(CallbackIngress& ingress, const CallbackContext& context, CallbackKind kind,
                              const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) {
  CallbackLanes& lanes = ingress.lanes();
  if (!ingress.accepting() || lanes.failed.load() || !lanes.preoperation.load() || own_process(info)) return false;
  CallbackReply reply;
  std::uint32_t flags = 0;
  switch (kind) {
    case CallbackKind::rename: {
      flags = params->Rename.Flags;
      const auto target = classify_rename_target(flags, params->Rename.TargetPath, context.root_components);
      const auto* move = std::get_if<RecycleBinMove>(&target);
      if (move == nullptr || !is_recycle_bin_item_path(move->path)) return false;
      reply = CallbackReply::of(ReplyTag::rename_acknowledged);
      break;
    }
    case CallbackKind::delete_completion:
      lanes.missed_event.store(true);
      post_wake(lanes, Lane::priority);
      return true;
    case CallbackKind::delete_item:
      flags = params->Delete.Flags;
      if (flags > 3) return false;
      reply = CallbackReply::of(ReplyTag::delete_acknowledged);
      break;
    default:
      return false;
  }
  if (ingress.port().execute_operation(info->ConnectionKey.Internal, info->TransferKey.QuadPart,
                                       info->RequestKey.QuadPart, reply)) {
    ingress.count(2, 11, kind);
    lanes.missed_event.store(true);
    post_wake(lanes, Lane::priority);
    return true;
  }
  post_acknowledged(ingress, kind, info, flags);
  return true;
}

std::uint32_t callback_flags(CallbackKind kind, const win::CF_CALLBACK_PARAMETERS* params) {
  switch (kind) {
    case CallbackKind::fetch_data:
      return params->FetchData.Flags;
    case CallbackKind::cancel_fetch_data:
      return params->Cancel.Flags;
    default:
      // Every other member starts with its flag word.
      return params->Delete.Flags;
  }
}

// Range rules of fetch and cancel; false when broken.
bool ranges_valid(CallbackKind kind, const win::CF_CALLBACK_PARAMETERS* params, CallbackAdmission& admission) {
  if (kind == CallbackKind::fetch_data) {
    const auto& f = params->FetchData;
    if (f.RequiredFileOffset.QuadPart < 0 || f.RequiredLength.QuadPart <= 0) return false;
    admission.required = RequiredRange{f.RequiredFileOffset.QuadPart, f.RequiredLength.QuadPart};
    const std::int64_t offset = f.OptionalFileOffset.QuadPart;
    const std::int64_t length = f.OptionalLength.QuadPart;
    if (length == -1 && offset >= 0) {
      admission.optional_range = {OptionalRange::Form::to_end, offset, 0};
    } else if (offset < 0 || length < 0) {
      return false;
    } else if (length > 0) {
      if (offset > std::numeric_limits<std::int64_t>::max() - length) return false;
      admission.optional_range = {OptionalRange::Form::range, offset, offset + length};
    }
    return true;
  }
  if (kind == CallbackKind::cancel_fetch_data) {
    const auto& c = params->Cancel.FetchData;
    if (c.FileOffset.QuadPart < 0 || c.Length.QuadPart < 1) return false;
    admission.required = RequiredRange{c.FileOffset.QuadPart, c.Length.QuadPart};
  }
  return true;
}

std::optional<FetchVolumeFacts> volume_facts(const win::CF_CALLBACK_INFO* info) {
  const auto name = units_to_terminator(info->VolumeGuidName, volume_name_limit + 1);
  if (!name || name->empty() || info->FileSize.QuadPart < 0) return std::nullopt;
  return FetchVolumeFacts{std::u16string(*name), info->FileId.QuadPart, info->FileSize.QuadPart};
}

// A rename whose target the admission could not take although it was
// classified: the count says which classification and which scope bits.
std::uint32_t rename_target_word(std::uint32_t tag, PreoperationFlags flags) {
  return dispatch_count::rename_target | (tag << 8) | (static_cast<std::uint32_t>(flags.source_in_scope) << 16) |
         (static_cast<std::uint32_t>(flags.target_in_scope) << 24);
}

void answer_not_admitted(CallbackIngress& ingress, CallbackKind kind, std::uint8_t code,
                         const std::shared_ptr<PendingCallback>& pending,
                         const std::optional<PreoperationFlags>& recycle_move) {
  // An invalid rename target is admission's "missing" answer.
  if (kind == CallbackKind::rename && code == ingress_code::missing && recycle_move)
    ingress.count(0, rename_target_word(tag_recycle_bin_move, *recycle_move), kind);
  else
    ingress.count(severity_of(code), code, kind);
  ingress.complete_with_reply(pending, outcome::refusal);
}

void dispatch_admitted(CallbackIngress& ingress, const CallbackContext& context, CallbackKind kind,
                       const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params,
                       CallbackAdmission admission) {
  const auto identity = identity_of(info);
  admission.kind = kind;
  admission.file_id = info->FileId.QuadPart;
  admission.callback_flags = callback_flags(kind, params);
  admission.file_identity = identity;
  admission.own_process = own_process(info);
  if (info->NormalizedPath != nullptr) {
    // Read up to the longest Windows path; a longer one, or one that is no
    // valid UTF-16, matches no registration and is left empty.
    constexpr std::size_t longest_path = 32767;
    std::size_t length = 0;
    while (length <= longest_path && info->NormalizedPath[length] != 0) ++length;
    if (length <= longest_path) {
      if (auto path = utf8_from_utf16(std::u16string_view(info->NormalizedPath, length)))
        admission.path = std::move(*path);
    }
  }

  auto pending = std::make_shared<PendingCallback>();
  std::optional<PreoperationFlags> recycle_move;
  if (kind == CallbackKind::delete_item) {
    admission.preoperation = PreoperationCallback::delete_item;
    admission.flags = {true, false, (admission.callback_flags & win::CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY) != 0};
  } else if (kind == CallbackKind::rename) {
    admission.preoperation = PreoperationCallback::rename;
    const auto target = classify_rename_target(admission.callback_flags, params->Rename.TargetPath,
                                               context.root_components);
    if (const auto* error = std::get_if<TargetClassificationError>(&target)) {
      ingress.count(0, error->word, kind);
      refuse_callback(ingress, kind, info, default_reply(kind, admission.required, identity));
      return;
    }
    if (const auto* move = std::get_if<RecycleBinMove>(&target)) {
      // A move into a recycle bin that was not acknowledged above reaches
      // the application with no root-relative target and no flags, and
      // waits for its decision like any other pre-operation: its target is
      // kept for the recycle-bin proof, which a name that is no recycled
      // item never passes, so such a move is refused at its deadline.
      pending->target_path = move->path;
      const std::uint32_t flags = admission.callback_flags;
      recycle_move = PreoperationFlags{(flags & win::CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE) != 0,
                                       (flags & win::CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE) != 0,
                                       (flags & win::CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY) != 0};
      admission.flags = PreoperationFlags{};
    } else {
      const auto& inside = std::get<TargetInsideRoot>(target);
      admission.target = inside.relative;
      admission.flags = inside.flags;
    }
  }

  pending->default_reply = default_reply(kind, admission.required, identity);
  pending->file_identity.assign(identity.begin(), identity.end());
  pending->connection_key = info->ConnectionKey.Internal;
  pending->transfer_key = info->TransferKey.QuadPart;
  pending->request_key = info->RequestKey.QuadPart;
  pending->generation = ingress.generation();
  pending->kind = kind;
  if (kind == CallbackKind::fetch_data) pending->volume = volume_facts(info);

  const AdmissionAnswer answer =
      ingress.admit(pending, admission, info->TransferKey.QuadPart, info->RequestKey.QuadPart);
  CallbackLanes& lanes = ingress.lanes();
  if (answer.admission == Admission::queued) {
    const auto sent = lanes.channel(lane_of(kind)).try_send();
    lanes.bump_change();
    if (sent != WakeChannel::Send::closed) {
      lanes.bump_change();
      return;
    }
    if (kind == CallbackKind::delete_completion || kind == CallbackKind::rename_completion)
      lanes.missed_event.store(true);
    ingress.submit_outcome({outcome::refusal, ingress_code::busy}, answer.request->sequence);
    return;
  }
  lanes.bump_change();
  if (answer.admission == Admission::dropped) return;
  if (answer.admission == Admission::dropped_missed_event) {
    lanes.missed_event.store(true);
    return;
  }
  answer_not_admitted(ingress, kind, answer.code, pending, recycle_move);
}

template <CallbackKind kind>
void callback_wrapper(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept {
  if (!info_valid(info)) return;
  const std::shared_ptr<CallbackIngress> ingress = context_of(info).ingress;
  if (!ingress) return;
  ingress->enter_dispatcher();
  try {
    dispatch_callback(kind, info, params);
  } catch (const BrokenInvariant&) {
    // The failure's message is dropped; the platform still gets its refusal.
    // A failure while refusing ends the process (the wrapper is noexcept).
    if (info_valid(info)) {
      ingress->count(0, dispatch_count::broken_invariant, kind);
      refuse_callback(*ingress, kind, info, fallback_from(kind, info, params));
    }
  }
  ingress->leave_dispatcher();
}

}  // namespace

bool is_recycle_bin_item_path(std::u16string_view path) {
  while (path.starts_with(u'\\')) path.remove_prefix(1);
  std::array<std::u16string_view, 3> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != u'\\') continue;
    if (count == parts.size()) return false;
    parts[count++] = path.substr(start, i - start);
    start = i + 1;
  }
  if (count != 3) return false;
  return equal_ignoring_ascii_case(parts[0], std::u16string_view(u"$Recycle.Bin")) && parts[1].starts_with(u"S-1-") &&
         parts[1].size() > 3 && parts[2].size() > 2 && parts[2].starts_with(u"$R");
}

RenameTarget classify_rename_target(std::uint32_t flags, const char16_t* target_path,
                                    const std::optional<PathComponents>& root_components) {
  if (target_path == nullptr) return TargetClassificationError{error_target_missing};
  const auto target = units_to_terminator(target_path, target_path_limit);
  if (!target) return TargetClassificationError{error_target_unterminated};
  if (!root_components) return TargetClassificationError{error_no_root_components};
  const bool source_in = (flags & win::CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE) != 0;
  const bool target_in = (flags & win::CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE) != 0;
  const bool directory = (flags & win::CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY) != 0;
  constexpr std::u16string_view recycle = u"\\$Recycle.Bin";
  const bool names_recycle_bin = target->size() >= recycle.size() &&
                                 equal_ignoring_ascii_case(target->substr(0, recycle.size()), recycle) &&
                                 (target->size() == recycle.size() || (*target)[recycle.size()] == u'\\');
  if (source_in && !target_in && names_recycle_bin) return RecycleBinMove{std::u16string(*target)};
  if (const auto below = components_below_root(*root_components, *target)) {
    std::string joined;
    for (const auto& c : *below) {
      if (!joined.empty()) joined.push_back('\\');
      joined += c;
    }
    return TargetInsideRoot{*utf16_from_utf8(joined), {source_in, target_in, directory}};
  }
  const bool recycle_folder = names_recycle_bin && target->size() > recycle.size();
  return TargetClassificationError{static_cast<std::uint32_t>(source_in) | (static_cast<std::uint32_t>(target_in) << 8) |
                                   (static_cast<std::uint32_t>(directory) << 16) |
                                   (static_cast<std::uint32_t>(recycle_folder) << 24)};
}

void dispatch_callback(CallbackKind kind, const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) {
  if (!info_valid(info)) return;
  const CallbackContext& context = context_of(info);
  CallbackIngress& ingress = *context.ingress;

  if (params == nullptr || params->ParamSize < minimum_param_size(kind))
    return refuse_with_fallback(ingress, kind, dispatch_count::parameters, info, params);
  if (kind == CallbackKind::delete_item && acknowledge_own_delete(ingress, context, info, params)) return;
  if ((kind == CallbackKind::delete_item || kind == CallbackKind::delete_completion || kind == CallbackKind::rename) &&
      acknowledge_preoperation(ingress, context, kind, info, params))
    return;
  if (info->FileIdentity == nullptr)
    return refuse_with_fallback(ingress, kind, dispatch_count::parameters, info, params);
  if (info->FileIdentityLength == 0 || info->FileIdentityLength > max_file_identity_length)
    return refuse_with_fallback(ingress, kind, dispatch_count::identity_length, info, params);
  CallbackAdmission admission;
  if (!ranges_valid(kind, params, admission))
    return refuse_with_fallback(ingress, kind, dispatch_count::range, info, params);
  dispatch_admitted(ingress, context, kind, info, params, std::move(admission));
}

void on_fetch_data(const win::CF_CALLBACK_INFO* i, const win::CF_CALLBACK_PARAMETERS* p) noexcept {
  callback_wrapper<CallbackKind::fetch_data>(i, p);
}
void on_cancel_fetch_data(const win::CF_CALLBACK_INFO* i, const win::CF_CALLBACK_PARAMETERS* p) noexcept {
  callback_wrapper<CallbackKind::cancel_fetch_data>(i, p);
}
void on_open_completion(const win::CF_CALLBACK_INFO* i, const win::CF_CALLBACK_PARAMETERS* p) noexcept {
  callback_wrapper<CallbackKind::open_completion>(i, p);
}
void on_close_completion(const win::CF_CALLBACK_INFO* i, const win::CF_CALLBACK_PARAMETERS* p) noexcept {
  callback_wrapper<CallbackKind::close_completion>(i, p);
}
void on_dehydrate(const win::CF_CALLBACK_INFO* i, const win::CF_CALLBACK_PARAMETERS* p) noexcept {
  callback_wrapper<CallbackKind::dehydrate>(i, p);
}
void on_dehydrate_completion(const win::CF_CALLBACK_INFO* i, const win::CF_CALLBACK_PARAMETERS* p) noexcept {
  callback_wrapper<CallbackKind::dehydrate_completion>(i, p);
}
void on_delete(const win::CF_CALLBACK_INFO* i, const win::CF_CALLBACK_PARAMETERS* p) noexcept {
  callback_wrapper<CallbackKind::delete_item>(i, p);
}
void on_delete_completion(const win::CF_CALLBACK_INFO* i, const win::CF_CALLBACK_PARAMETERS* p) noexcept {
  callback_wrapper<CallbackKind::delete_completion>(i, p);
}
void on_rename(const win::CF_CALLBACK_INFO* i, const win::CF_CALLBACK_PARAMETERS* p) noexcept {
  callback_wrapper<CallbackKind::rename>(i, p);
}
void on_rename_completion(const win::CF_CALLBACK_INFO* i, const win::CF_CALLBACK_PARAMETERS* p) noexcept {
  callback_wrapper<CallbackKind::rename_completion>(i, p);
}

std::array<win::CF_CALLBACK_REGISTRATION, 11> platform_callback_table() {
  return {{
      {win::CF_CALLBACK_TYPE_FETCH_DATA, &on_fetch_data},
      {win::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, &on_cancel_fetch_data},
      {win::CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, &on_open_completion},
      {win::CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, &on_close_completion},
      {win::CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, &on_dehydrate},
      {win::CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION, &on_dehydrate_completion},
      {win::CF_CALLBACK_TYPE_NOTIFY_DELETE, &on_delete},
      {win::CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, &on_delete_completion},
      {win::CF_CALLBACK_TYPE_NOTIFY_RENAME, &on_rename},
      {win::CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, &on_rename_completion},
      {win::CF_CALLBACK_TYPE_NONE, nullptr},
  }};
}

}  // namespace velmora::windows

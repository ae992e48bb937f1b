// Security descriptors of the simulated machine: the SDDL subset the
// program writes ("D:", "P", allow entries with FA or GA for OW, SY or a
// literal SID), self-relative descriptors in the platform's binary layout,
// and the DACL of each item. An item created with a descriptor keeps its
// DACL; one created without carries the entries it inherits from its folder
// (unprotected, marked inherited). A protected DACL also makes the host file
// private to the host user (mode 0600), the one effect outside the model.
// Also the system random source, the file-type query and delete by path.

#include <sys/random.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "sim/state.h"
#include "sim/text.h"

namespace velmora::winsim {

using namespace velmora::win;

namespace {

constexpr std::u16string_view kOwnerRightsSid = u"S-1-3-4";
constexpr std::u16string_view kLocalSystemSid = u"S-1-5-18";

struct Ace {
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::vector<std::uint8_t> sid;
};

void put16(std::vector<std::uint8_t>& out, std::size_t at, WORD v) { std::memcpy(out.data() + at, &v, 2); }

std::vector<std::uint8_t> build_acl(const std::vector<Ace>& aces) {
  std::vector<std::uint8_t> acl(8, 0);
  acl[0] = 2;  // ACL_REVISION
  for (const Ace& ace : aces) {
    const std::size_t at = acl.size();
    acl.resize(at + 8 + ace.sid.size(), 0);
    acl[at] = ACCESS_ALLOWED_ACE_TYPE;
    acl[at + 1] = ace.flags;
    put16(acl, at + 2, static_cast<WORD>(8 + ace.sid.size()));
    std::memcpy(acl.data() + at + 4, &ace.mask, 4);
    std::memcpy(acl.data() + at + 8, ace.sid.data(), ace.sid.size());
  }
  put16(acl, 2, static_cast<WORD>(acl.size()));
  put16(acl, 4, static_cast<WORD>(aces.size()));
  return acl;
}

// One "(A;;FA;;;SY)" entry; nothing for anything outside the subset.
std::optional<Ace> parse_ace(std::u16string_view text) {
  std::vector<std::u16string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u';') continue;
    fields.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  if (fields.size() != 6 || fields[0] != u"A" || !fields[1].empty() || !fields[3].empty() || !fields[4].empty())
    return std::nullopt;
  Ace ace;
  if (fields[2] == u"FA") {
    ace.mask = FILE_ALL_ACCESS;
  } else if (fields[2] == u"GA") {
    ace.mask = GENERIC_ALL;
  } else {
    return std::nullopt;
  }
  const std::u16string_view who = fields[5];
  auto sid = sid_bytes(who == u"OW" ? kOwnerRightsSid : who == u"SY" ? kLocalSystemSid : who);
  if (!sid) return std::nullopt;
  ace.sid = std::move(*sid);
  return ace;
}

struct ParsedDescriptor {
  WORD control = SE_DACL_PRESENT;
  std::vector<std::uint8_t> acl;
};

std::optional<ParsedDescriptor> parse_sddl(std::u16string_view text) {
  if (!text.starts_with(u"D:")) return std::nullopt;
  text.remove_prefix(2);
  ParsedDescriptor out;
  if (text.starts_with(u"P")) {
    out.control = static_cast<WORD>(out.control | SE_DACL_PROTECTED);
    text.remove_prefix(1);
  }
  std::vector<Ace> aces;
  while (!text.empty()) {
    if (text.front() != u'(') return std::nullopt;
    const std::size_t end = text.find(u')');
    if (end == std::u16string_view::npos) return std::nullopt;
    auto ace = parse_ace(text.substr(1, end - 1));
    if (!ace) return std::nullopt;
    aces.push_back(std::move(*ace));
    text.remove_prefix(end + 1);
  }
  out.acl = build_acl(aces);
  return out;
}

WORD read16(const std::uint8_t* p) {
  WORD v = 0;
  std::memcpy(&v, p, 2);
  return v;
}

DWORD read32(const std::uint8_t* p) {
  DWORD v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

bool sid_is_valid(const std::uint8_t* sid) { return sid != nullptr && sid[0] == 1 && sid[1] <= 15; }

std::size_t sid_length(const std::uint8_t* sid) { return 8 + 4 * static_cast<std::size_t>(sid[1]); }

}  // namespace

std::vector<std::uint8_t> item_dacl(State& s, const Node& node, WORD* control) {
  if (node.dacl) {
    *control = node.dacl_control;
    return *node.dacl;
  }
  // What a folder passes down to an item made without a descriptor: full
  // access for the system and the item's owner, inherited and unprotected.
  std::vector<Ace> aces;
  for (std::u16string_view who : {kLocalSystemSid, std::u16string_view(node.owner.empty() ? s.user_sid : node.owner)}) {
    if (auto sid = sid_bytes(who)) aces.push_back({INHERITED_ACE, FILE_ALL_ACCESS, std::move(*sid)});
  }
  *control = SE_DACL_PRESENT;
  return build_acl(aces);
}

void apply_creation_descriptor(State&, Node& node, const void* descriptor) {
  const auto* block = static_cast<const std::uint8_t*>(descriptor);
  const WORD control = read16(block + 2);
  const DWORD dacl_at = read32(block + 16);
  if ((control & SE_DACL_PRESENT) == 0 || dacl_at == 0) return;
  const WORD size = read16(block + dacl_at + 2);
  node.dacl.emplace(block + dacl_at, block + dacl_at + size);
  node.dacl_control = static_cast<WORD>(control & (SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_DEFAULTED));
  if (control & SE_DACL_PROTECTED) ::chmod(host_of(node).c_str(), node.directory ? 0700 : 0600);
}

}  // namespace velmora::winsim

namespace velmora::win {

using winsim::State;
using winsim::state;

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size) {
  if (auto f = winsim::before_fault("ConvertStringSecurityDescriptorToSecurityDescriptorW")) {
    SetLastError(f->last_error);
    return static_cast<BOOL>(f->value);
  }
  if (text == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto parsed = winsim::parse_sddl(text);
  if (!parsed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::size_t total = 20 + parsed->acl.size();
  auto* block = static_cast<std::uint8_t*>(std::malloc(total));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memset(block, 0, 20);
  block[0] = 1;
  const auto control = static_cast<WORD>(parsed->control | SE_SELF_RELATIVE);
  std::memcpy(block + 2, &control, 2);
  const DWORD at = 20;
  std::memcpy(block + 16, &at, 4);
  std::memcpy(block + 20, parsed->acl.data(), parsed->acl.size());
  *descriptor = block;
  if (size) *size = static_cast<ULONG>(total);
  return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision) {
  if (descriptor == nullptr || control == nullptr || revision == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* block = static_cast<const std::uint8_t*>(descriptor);
  *revision = block[0];
  *control = winsim::read16(block + 2);
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
  if (descriptor == nullptr || present == nullptr || dacl == nullptr || defaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* block = static_cast<std::uint8_t*>(descriptor);
  const WORD control = winsim::read16(block + 2);
  const DWORD at = winsim::read32(block + 16);
  *present = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *defaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  *dacl = (*present && at != 0) ? reinterpret_cast<PACL>(block + at) : nullptr;
  return TRUE;
}

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD information_length,
                       ACL_INFORMATION_CLASS information_class) {
  if (acl == nullptr || information == nullptr || information_class != AclSizeInformation ||
      information_length < sizeof(ACL_SIZE_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The descriptors here are packed: every byte of an ACL is in use.
  auto* out = static_cast<ACL_SIZE_INFORMATION*>(information);
  out->AceCount = acl->AceCount;
  out->AclBytesInUse = acl->AclSize;
  out->AclBytesFree = 0;
  return TRUE;
}

BOOL IsValidSid(PSID sid) { return winsim::sid_is_valid(static_cast<const std::uint8_t*>(sid)) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID sid) {
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return winsim::sid_is_valid(bytes) ? static_cast<DWORD>(winsim::sid_length(bytes)) : 0;
}

BOOL EqualSid(PSID first, PSID second) {
  const auto* a = static_cast<const std::uint8_t*>(first);
  const auto* b = static_cast<const std::uint8_t*>(second);
  if (!winsim::sid_is_valid(a) || !winsim::sid_is_valid(b)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  const std::size_t n = winsim::sid_length(a);
  return (n == winsim::sid_length(b) && std::memcmp(a, b, n) == 0) ? TRUE : FALSE;
}

BOOL ProcessPrng(PBYTE data, SIZE_T length) {
  // A test may script the bytes (to make two names collide).
  if (auto f = winsim::before_fault("ProcessPrng")) {
    if (f->reply) {
      for (SIZE_T i = 0; i < length; ++i) data[i] = f->reply->empty() ? 0 : (*f->reply)[i % f->reply->size()];
    }
    return TRUE;
  }
  SIZE_T done = 0;
  while (done < length) {
    const ssize_t n = ::getrandom(data + done, length - done, 0);
    if (n > 0) done += static_cast<SIZE_T>(n);
  }
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  if (auto f = winsim::before_fault("GetFileType")) return static_cast<DWORD>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(ERROR_SUCCESS);
  return FILE_TYPE_DISK;
}

BOOL DeleteFileW(LPCWSTR file_name) {
  if (auto f = winsim::before_fault("DeleteFileW")) {
    SetLastError(f->last_error);
    return static_cast<BOOL>(f->value);
  }
  // As the platform does: open for delete (a folder is refused), mark
  // delete-on-close, close.
  HANDLE h = CreateFileW(file_name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  CloseHandle(h);
  return TRUE;
}

}  // namespace velmora::win

#pragma once

// Yes-or-no lookups of whether a local file is still exactly what a content
// change or upload was planned from. Each writes nothing; a failing read is
// {load, sqlite}.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct LinkedContentChangeQuery {
  PlatformKey platform_key;
  std::int64_t creation_evidence = 0;
  std::int64_t modified_100ns = 0;
  std::int64_t size = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t observed_usn = 0;
  std::string_view parent_platform_key;  // lower-case hex, as placements store it
  std::int64_t parent_creation_100ns = 0;
  std::string_view parent_kind;
  bool skip_link_identity = false;       // take the link as it stands
  bool awaiting_remote_echo = false;     // in place of dirty
  bool allow_newer_remote = false;
  bool allow_newer_remote_any_content = false;  // also skips the size and hash comparison
};

// The present, linked file with these facts is dirty (or awaiting its remote
// echo) with a complete base that its tree item (at the base revision, or
// newer when allowed), runtime state and present link agree with, under that
// stable parent, with no pending or blocked bind obligation on its item. Its
// link names the object itself, or the replaced file it took over (directly,
// or through a superseded bind whose update echoed), unless told to skip
// that. Awaiting its echo, it also needs its current change observed and the
// earlier update acknowledged but not yet echoed.
std::expected<bool, StoreError> linked_file_content_change_plannable(StateStore& store, const RootKey& root_key,
                                                                     const LinkedContentChangeQuery& query);

}  // namespace velmora::core

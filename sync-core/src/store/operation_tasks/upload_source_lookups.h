#pragma once

// Yes-or-no lookups of whether a local file is still exactly what a content
// change or upload was planned from. Each writes nothing; a failing read is
// {load, sqlite}.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/payload_bodies.h"
#include "model/operation/identifier.h"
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

// Whether an upload's source is still exactly what the upload read. Each
// takes the upload's own payload; numbers beyond the store's integers fail
// the bind rather than compare wrongly.

// A new file: present, dirty and unlinked, observed at the sequence with at
// most 256 metadata-only observations of it as it is now since, that
// observation planned to this upload from its source events, its stable MD5
// snapshot matching, and the upload's pending create echo expecting this
// parent and the promised checksum.
std::expected<bool, StoreError> unlinked_upload_source_current(StateStore& store, const RootKey& root_key,
                                                               const OperationId& upload,
                                                               const UploadContentPayloadV1& u);

struct LinkedUploadSourceAllowance {
  bool superseded_snapshot = false;  // the snapshot may have been superseded since
  // The observation may be planned to another plan whose only other uploads
  // are older saves that this upload's newer save covers.
  bool covered_predecessors = false;
};

// A linked file update: the dirty object at the sequence, its observation
// (planned to this upload, or to the one untouched update plan whose only
// transfer child it is), its snapshot, tree item at the revision, runtime
// state, writable scope and the upload's pending update echo all agree.
std::expected<bool, StoreError> linked_upload_source_current(StateStore& store, const RootKey& root_key,
                                                             const OperationId& upload,
                                                             const UploadContentPayloadV1& u,
                                                             const LinkedUploadSourceAllowance& allow);

// As the linked check for an upload that follows a rename or move: the
// object still carries the follow-up's base, the source echoed at that
// revision and was handed off to the target, whose latest attempt
// succeeded, and the observation is that source's settled one or newer.
std::expected<bool, StoreError> linked_upload_after_namespace_handoff_current(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              const OperationId& upload,
                                                                              const UploadContentPayloadV1& u,
                                                                              const NamespaceContentFollowupV1& f);

}  // namespace velmora::core

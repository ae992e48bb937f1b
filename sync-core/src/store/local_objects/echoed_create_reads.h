#pragma once

// Reads that tie a locally created object to the echo of its creation and to
// the placeholder bind that follows it. One fixed text and one reader each,
// run as a single-row read inside the caller's transaction; "no row"
// reaches the caller as the frame's no-rows failure. None writes.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace echoed_create_sql {

// ?1 root; ?2 the folder's platform key; ?3 its creation evidence. The
// echoed folder creation whose placeholder bind still waits or runs.
extern const std::string_view find_echoed_folder_create_awaiting_bind;
// ?1 root; ?2 local object id; ?3 platform key; ?4 identity generation;
// ?5 kind; ?6 linked item; ?7 tree revision (also the echo's
// authoritative revision); ?8 runtime identity generation; ?9 authority
// generation; ?10 the bind operation; ?11 sequence; ?12 name component;
// ?13 collision key; ?14 parent folder's platform key; ?15 snapshot
// required (not 0); ?16 snapshot size; ?17 snapshot USN; ?18 content
// fingerprint (hex); ?19 direct-checksum mode (1: the snapshot's checksum
// itself; 0: the fingerprint the depended-on upload promised).
extern const std::string_view confirm_echoed_object_for_bind;

}  // namespace echoed_create_sql

struct EchoedFolderCreateAwaitingBind {
  std::int64_t platform_identity_generation = 0;
  std::string echo_operation_id;
  std::int64_t echo_sequence = 0;
  std::int64_t echo_authority_generation = 0;
  std::string echo_expected_placement;
  std::string creating_payload;
  std::string bind_payload;
  std::string item_id;
  std::string bind_affected_identities;
};
sql::Result<EchoedFolderCreateAwaitingBind> read_echoed_folder_create_awaiting_bind(const sql::Row& row);

struct EchoedObjectForBind {
  std::int64_t local_change_sequence = 0;
  std::int64_t observed_usn = 0;
};
sql::Result<EchoedObjectForBind> read_echoed_object_for_bind(const sql::Row& row);

}  // namespace velmora::core

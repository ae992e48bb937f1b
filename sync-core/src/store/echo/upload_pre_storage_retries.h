#pragma once

// Whether an upload's whole attempt history failed before any byte reached
// remote storage, ending in the shape the caller expects.

#include <cstdint>
#include <expected>
#include <string_view>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// How the upload's last attempt must stand.
enum class PreStorageTail : std::uint8_t {
  running = 0,                // running, no category, not finished
  waiting_retry = 1,          // waiting after a pre-storage failure
  superseded = 2,             // cancelled with "source_superseded_before_storage"
  running_with_progress = 3,  // running after a retry; its transfer may have advanced
};

// Stand-in: answers no for every upload. Proving the pattern needs the
// upload lineage reads of the local object store, which do not exist yet, so
// no pre-storage history counts as proven until they do. Reads nothing.
std::expected<bool, StoreError> classify_upload_pre_storage_retries(sql::Connection& conn, std::string_view root_key,
                                                                    std::string_view operation_id,
                                                                    PreStorageTail tail);

// Stand-in: answers not confirmed. Confirming that a later plan of the same
// object superseded the upload needs the upload lineage reads, which do not
// exist yet; until then an upload cancelled as superseded is not excluded by
// it, so whatever waits on its echo keeps waiting. Reads nothing.
std::expected<bool, StoreError> resolve_superseded_upload_chain(sql::Connection& conn, std::string_view root_key,
                                                                std::string_view operation_id);

}  // namespace velmora::core

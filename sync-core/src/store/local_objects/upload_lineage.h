#pragma once

// Which upload a local object's content observation was planned into, and
// whether an upload that follows a rename matches what it follows. The
// pre-storage retry classification asks both before it looks at attempts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "item_state/identity.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct UploadLineageAdmissions {
  bool settled_source = false;          // a settled source observation is accepted
  bool first_attempt_in_flight = false;  // running, waiting for its first retry, or cancelled before storage
};

// Stand-in: answers none without reading. Following the replacement lineage
// to the content upload planned from the object's observation needs the
// local object store's lineage reads, which do not exist yet; until then no
// upload is found in a lineage, so the classifications built on it answer no.
std::expected<std::optional<std::string>, StoreError> uploads_for_object_lineage(
    sql::Connection& conn, std::string_view root_key, const LocalObjectId& local_object_id,
    std::optional<std::string_view> operation_filter, UploadLineageAdmissions admissions);

// Stand-in: answers no without reading. The match of a follow-up upload with
// the rename it follows, its journal entry, snapshot and object needs the
// reservation store's follow-up match, which does not exist yet.
std::expected<bool, StoreError> check_namespace_content_followup_upload(sql::Connection& conn,
                                                                        std::string_view root_key,
                                                                        std::string_view operation_id);

}  // namespace velmora::core

#pragma once

// Which upload a local object's content observation was planned into, and
// whether an upload that follows a rename matches what it follows. The
// pre-storage retry classification and the superseded-chain resolution ask
// both before they look at attempts. Read only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

struct UploadLineageAdmissions {
  bool settled_source = false;           // a settled source observation (and a later attempt) is accepted
  bool first_attempt_in_flight = false;  // running, waiting for its first retry, or cancelled before storage
};

// The one content upload planned from a watcher "content_modified"
// observation of the linked file `object` whose stored upload payload, source
// plan, snapshot and echo still describe exactly that observation. With no
// `upload_operation_id` the observation is the object's current one, the
// object dirty on an intact base with no other open change, and the upload's
// only attempt was cancelled as superseded by a later save; the admissions
// widen which attempts and observations count. Nothing found is none; a
// failed read is {load, sqlite}; a stored document that does not read, or a
// negative number in one, is invalid stored data.
std::expected<std::optional<std::string>, StoreError> find_content_observation_upload(
    sql::Connection& conn, std::string_view root_key, const LocalObjectId& object,
    std::optional<std::string_view> upload_operation_id, UploadLineageAdmissions admissions);

// Whether the lineage of the local object the operation's echo expectation
// names gives this very operation: looked up by its id (`by_id`) or as the
// object's current superseded save; with the given admissions. No echo is a
// no; failures are the lookup's.
std::expected<bool, StoreError> echo_object_lineage_names_upload(sql::Connection& conn, std::string_view root_key,
                                                                 std::string_view operation_id, bool by_id,
                                                                 UploadLineageAdmissions admissions = {});

// Whether the upload carries a namespace follow-up whose rename is a settled
// hand-off source under the root's newest retained authority, and whose
// journal entry, snapshot and object still agree with it. A failed read is
// {load, sqlite}; an unreadable payload, or a number in it that no stored
// integer holds, is invalid stored data.
std::expected<bool, StoreError> check_namespace_content_followup_upload(sql::Connection& conn,
                                                                        std::string_view root_key,
                                                                        std::string_view operation_id);

}  // namespace velmora::core

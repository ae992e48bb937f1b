#pragma once

// What the operation journal's start-up proof asks the task plan store about
// an upload's place in its object's lineage. Read only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Whether the operation is the upload the current dirty change of its echo
// expectation's object plans (and a later save superseded). No echo is a
// no; a failed read is {load, sqlite}; the lineage read's failures pass on.
std::expected<bool, StoreError> is_current_upload_of_dirty_object(sql::Connection& conn, const RootKey& root_key,
                                                                  const OperationId& operation_id);

// Whether the operation's echo object's lineage, asked for this upload with
// a settled source observation admitted, gives this very upload: then its
// request content version is bound and a superseded snapshot still stands
// for its content. No echo is a no; failures are the lookup's.
std::expected<bool, StoreError> bind_echo_request_content_version(sql::Connection& conn, const RootKey& root_key,
                                                                  const OperationId& operation_id);

// Whether a superseded replacement bind of the operation's update echo has
// an endpoint of the same identity chain. STAND-IN (fails closed) until the
// namespace reservation and task plan store walks replacement bind chains:
// answers no.
std::expected<bool, StoreError> resolve_superseded_bind_endpoint(sql::Connection& conn, const RootKey& root_key,
                                                                 const OperationId& operation_id);

}  // namespace velmora::core

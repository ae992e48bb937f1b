#pragma once

// The shared SQL condition that a local object's base is the item's bound,
// applied content, over the aliases `object` (local_objects) and `state`
// (item_runtime_states). A macro so that it joins compile-time statement text.
#define VELMORA_OBJECT_BASE_IS_BOUND_CONTENT                                                                 \
  " AND object.base_remote_revision=state.base_revision AND object.base_content_version=state.base_content_version" \
  " AND object.base_fingerprint=state.base_content_fingerprint"                                              \
  " AND state.base_revision<=state.content_bound_revision AND state.content_bound_revision=state.applied_revision" \
  " AND state.content_version>0 AND state.base_content_version=state.content_version"                        \
  " AND state.base_content_fingerprint=state.content_fingerprint"

#pragma once

// Reads of a root's open remote-apply checkpoints start at the root's
// checkpoint floor (store/db/history_floors.h): every applied item leaves a
// closed checkpoint behind, and a read from the first row would cost what
// the history costs.
//
// The floor is a position in rowid order. A checkpoint is closed once it is
// "writer_committed" or carries a terminal disposition, and no statement
// opens a closed one again. Checkpoints are only ever inserted, never
// written with a chosen rowid, so a new one takes a rowid above every row of
// the table: while the floor's own checkpoint exists, no new row can land
// before it. Before the floor every checkpoint of the root is closed, apart
// from the few open ones listed with it.

#include <cstdint>
#include <limits>
#include <string>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

// What a read binds: rows at or after `from_rowid` (the floor's own row is
// read again: it may be open), and the rows listed in `open_before` (a JSON
// array of rowids). Without a floor every row counts.
struct OpenCheckpointFloor {
  std::int64_t from_rowid = std::numeric_limits<std::int64_t>::min();
  std::string open_before = "[]";
};

// The root's floor, once its checkpoint is seen to exist still (otherwise
// the floor is dropped and every row counts). A failed look counts as no
// floor too: the read itself reports what failed.
OpenCheckpointFloor open_checkpoint_floor(StateStore& store, const RootKey& root_key);

// Moves the root's floor over the checkpoints closed since the last call
// (over all of them after an open). Read-only; run it before the
// transaction writes anything, so that what it sees closed is committed.
// It never fails its caller: on any failure the floor is dropped.
void advance_open_checkpoint_floor(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core

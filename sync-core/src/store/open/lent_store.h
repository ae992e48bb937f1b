#pragma once

// The open lends its connection to store handles through the ground's
// lending, which the journal's start-up proof shares.

#include "store/db/lent_store.h"

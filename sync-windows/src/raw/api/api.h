#pragma once

// Every Windows declaration the layer may call. Layer code includes this (or
// one of the headers below) and nothing from the simulator.

#include "raw/api/access_control.h"
#include "raw/api/item_properties.h"
#include "raw/api/base.h"
#include "raw/api/cloud_files.h"
#include "raw/api/com.h"
#include "raw/api/files.h"
#include "raw/api/native.h"
#include "raw/api/oplocks.h"
#include "raw/api/registry.h"
#include "raw/api/security.h"
#include "raw/api/shell.h"
#include "raw/api/storage_provider.h"

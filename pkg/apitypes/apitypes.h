// All hub wire records.
#pragma once

#include "pkg/apitypes/account.h"
#include "pkg/apitypes/catalog.h"
#include "pkg/apitypes/common.h"
#include "pkg/apitypes/console.h"
#include "pkg/apitypes/projects.h"
#include "pkg/apitypes/publish.h"
#include "pkg/apitypes/releases.h"
#include "pkg/apitypes/stats.h"
#include "pkg/apitypes/storage.h"
#include "pkg/apitypes/streams.h"
#include "pkg/apitypes/vote.h"

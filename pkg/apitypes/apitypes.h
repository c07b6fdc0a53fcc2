// All hub wire records.
#pragma once

#include "pkg/apitypes/account.h"
#include "pkg/apitypes/common.h"
#include "pkg/apitypes/projects.h"

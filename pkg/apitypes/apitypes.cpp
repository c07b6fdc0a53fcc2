// The records are header-only; this unit gives the library its object file
// and checks that the headers stand on their own.
#include "pkg/apitypes/apitypes.h"

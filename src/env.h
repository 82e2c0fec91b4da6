// The variable map that templates see, built from the process environment.
#pragma once

#include "template/template.h"

namespace quorvane {

// Builds the map from `environ`, taking entries in their order. An entry
// "NAME=VALUE" maps NAME to everything after the first "=" (so "A=b=c" gives
// A the value "b=c"); an entry without "=" is skipped; a later entry with the
// same name replaces an earlier one.
tmpl::Variables envToMap();

// The same for an explicit null-terminated list of "NAME=VALUE" entries.
tmpl::Variables envToMap(const char* const* entries);

}  // namespace quorvane

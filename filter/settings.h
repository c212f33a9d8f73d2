// The settings that the filter's core runs with in each program built over
// it: the installed ones in vorfilter and the backend, the test build's in
// vorfilter_test and the test backend. One library per flavour defines it.
#pragma once

#include "run.h"

namespace settings {

// This program's settings for run::filter.
run::settings built();

} // namespace settings

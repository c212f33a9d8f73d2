// What each program built over the filter's core runs it with: the
// installed values in vorfilter and the backend, the test build's in
// vorfilter_test and the test backend. One library per flavour defines it.
#pragma once

#include "run.h"

namespace variant {

// This program's variant for run::filter.
run::variant built();

} // namespace variant

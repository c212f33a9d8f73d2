// The run's record that the filter's unit tests call its modules with, without a run: its
// events reach standard error as vorfilter writes them, so that each test compares the lines
// the spoolers see, and its waits are poll's alone.
#pragma once

#include "run.h"

// The one record of the test program (its tests run one at a time).
run::job &unit_job();
// Makes fd the record's connection, fresh, as open_printer leaves it.
void unit_connection(int fd);

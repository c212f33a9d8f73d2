// Reading the settings file "vorprint.conf" into the settings records.
#pragma once

#include "records.h"

#include <cstdio>

namespace reader {

// Reads the entries by position, checking each as it is read; returns at
// the last entry or at the end of the file, and ends the run on a wrong entry.
void read_configuration_file(std::FILE *file, records::settings &to);

} // namespace reader

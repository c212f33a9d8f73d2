// Reading the settings file "vorprint.conf" into the settings records.
#pragma once

#include "records.h"

#include <cstdio>

namespace reader {

// The settings file, in the current directory, as the run opens it and the
// lines that say where name it.
inline constexpr const char *settings_file_name = "vorprint.conf";

// Reads the entries by position, checking each as it is read; returns at
// the last entry or at the end of the file, and ends the run on a wrong entry.
// A file that ends before the last entry gets a line on standard error that
// names the first entry not in it.
void read_configuration_file(std::FILE *file, records::settings &to);

// While the file is being read: writes on standard error the line that says
// which line of the file the entry being read took its value from, and that
// line's text. Called after an error report; does nothing at other times.
void say_where();

} // namespace reader

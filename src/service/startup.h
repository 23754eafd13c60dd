// Start-up of the process: configuration, logging and database.
#pragma once

#include <exception>
#include <string>

namespace service {

// Fills start-up's configuration record from the file (see ReadConfig), builds the
// subsystems' settings from it (SettingsFrom), installs the rotating log sink (records keep
// going to standard error when it cannot be made), sets the debug switch and connects the
// database with InitDB. A failure is logged with its call stack and returned.
std::exception_ptr loadConfig(const std::string& path);

// The whole program: command line, start-up, serving. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace service

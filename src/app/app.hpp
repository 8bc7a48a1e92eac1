// The program's start-up, serving and shutdown.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace app {

// Runs the program with the command-line arguments (without the program name) and gives the
// exit status: 0 after a normal stop, 2 for a bad command line. Fatal start-up failures end the
// process with status 1.
int Main(const std::vector<std::string>& args);

// True when the error, or an error it wraps, is the platform's address-in-use code.
bool isAddrInUse(const core::Error& err);

}  // namespace app

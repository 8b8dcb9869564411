// The program's entry, start-up and shut-down, and the command handler.
#pragma once

#include <string>

namespace vz {

int app_main(int argc, char** argv);
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace vz

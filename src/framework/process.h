// Process control for the pages: "plugin:process|restart" starts the program anew
// (the file on disk, which an installed update may just have replaced) and ends
// this process with status 0.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/command.h"

namespace vz::fw {

struct ProcessInfo {
    std::string executable;         // the program's file, as it was at start
    std::vector<std::string> args;  // argv[1..]
};

// Read at start-up: once an update has replaced the file, the kernel reports the
// running image as deleted and the path is lost.
ProcessInfo current_process(int argc, char** argv);

// Starts the program detached from our standard input, with our environment, and
// only the standard descriptors inherited. The error text when it cannot start.
std::optional<std::string> spawn_program(const ProcessInfo& info);

std::function<bool(AppHandle&, Invocation&)> make_process_service(ProcessInfo info);

}  // namespace vz::fw

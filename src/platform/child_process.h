// What a program we start inherits from us.
#pragma once

#include <spawn.h>

namespace vz::platform {

// Spawn file actions that hand a child the standard descriptors and nothing else: the
// web view's sockets, the display connection, the broadcast server's listening socket
// and open files belong to this process, whatever their close-on-exec flag says.
class StandardHandlesOnly {
public:
    // With `stdin_from_null`, the child's standard input reads /dev/null instead of ours.
    explicit StandardHandlesOnly(bool stdin_from_null = false);
    ~StandardHandlesOnly();
    StandardHandlesOnly(const StandardHandlesOnly&) = delete;
    StandardHandlesOnly& operator=(const StandardHandlesOnly&) = delete;

    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace vz::platform

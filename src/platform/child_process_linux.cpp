#include "platform/child_process.h"

#include <fcntl.h>

namespace vz::platform {

StandardHandlesOnly::StandardHandlesOnly(bool stdin_from_null) {
    posix_spawn_file_actions_init(&actions_);
    if (stdin_from_null) posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
}

StandardHandlesOnly::~StandardHandlesOnly() { posix_spawn_file_actions_destroy(&actions_); }

}  // namespace vz::platform

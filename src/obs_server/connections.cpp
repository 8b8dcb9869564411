#include "obs_server/connections.h"

#include "obs_server/http_session.h"

namespace vz::obs::detail {

bool Connections::shed_oldest() {
    std::shared_ptr<HttpSession> victim;
    {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            // A session already going is left to take itself off the list.
            if (auto s = it->lock()) {
                victim = std::move(s);
                victim->idle_mark().at.reset();
                idle_.erase(it);
                break;
            }
        }
    }
    if (!victim) return false;
    victim->shed();
    return true;
}

}  // namespace vz::obs::detail

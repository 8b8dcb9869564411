// Shared helpers for the broadcast-output tests: calling a command body the way the
// dispatcher does, and reading what it answered.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/command.h"
#include "framework/state.h"
#include "obs_server/hub.h"

namespace obs_test {

struct Answer {
    bool answered = false;
    bool ok = false;
    std::string payload;  // JSON text when ok, error text otherwise
};

struct CommandBench {
    std::shared_ptr<vz::obs::ObsHub> hub = std::make_shared<vz::obs::ObsHub>();
    vz::fw::StateRegistry states;

    CommandBench() { states.manage(hub); }

    template <class Body>
    Answer call(Body body, const std::string& name, std::variant<vz::fw::Json, vz::fw::Bytes> payload,
                std::map<std::string, std::string> headers = {}) {
        auto answer = std::make_shared<Answer>();
        vz::fw::Invocation inv;
        inv.name = name;
        inv.payload = std::move(payload);
        inv.headers = std::move(headers);
        inv.states = &states;
        inv.reply = std::make_shared<vz::fw::Reply>([answer](bool ok, std::string text) {
            answer->answered = true;
            answer->ok = ok;
            answer->payload = std::move(text);
        });
        body(inv);
        inv.reply.reset();
        return *answer;
    }
};

}  // namespace obs_test

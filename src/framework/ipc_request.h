// A raw-byte command request over the app's IPC scheme, decided without the web view:
// the scheme handler fills in what WebKit told it and answers what this says, so every
// check here is the one that guards the real road.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "framework/command.h"

namespace vz::fw {

struct IpcRequest {
    std::string method;
    std::string path;                           // "/<command>", percent-encoded
    std::map<std::string, std::string> headers;  // names in lower case
    // The calling window's label, only when the request comes from one of our windows
    // while it shows one of our pages.
    std::optional<std::string> window_label;
};

struct IpcAnswer {
    unsigned status = 200;
    std::string body;
};

inline constexpr const char* kIpcRefusal = "commands are answered only for the application's own pages";

// Refuses a request from anywhere but our own pages, answers the preflight, and
// otherwise reads the body (only then) and hands the invocation to `dispatch`, which
// gives it its reply; in that case there is no answer here.
std::optional<IpcAnswer> take_ipc_request(IpcRequest request, const std::function<Bytes()>& read_body,
                                          const std::function<void(Invocation)>& dispatch);

}  // namespace vz::fw

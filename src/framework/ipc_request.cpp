/*
 * Decides an IPC command request in a fixed order: no calling window means refusal, OPTIONS gets
 * 204, any method but POST gets 405, and the body is read and the invocation dispatched only after
 * the origin check passes.
 */
#include "framework/ipc_request.h"

#include "framework/utf8.h"

namespace vz::fw {

std::optional<IpcAnswer> take_ipc_request(IpcRequest request, const std::function<Bytes()>& read_body,
                                          const std::function<void(Invocation)>& dispatch) {
    if (!request.window_label) return IpcAnswer{403, kIpcRefusal};
    if (request.method == "OPTIONS") return IpcAnswer{204, ""};
    if (request.method != "POST") return IpcAnswer{405, "method not allowed"};
    Invocation inv;
    std::string_view path = request.path;
    // One leading slash is dropped before decoding, so "/greet" is decoded from "greet".
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    inv.name = percent_decode(path);
    inv.window_label = std::move(*request.window_label);
    inv.headers = std::move(request.headers);
    // A frame of another origin inside one of our pages still reaches this scheme.
    if (!called_from_own_origin(inv)) return IpcAnswer{403, kIpcRefusal};
    inv.payload = read_body();
    dispatch(std::move(inv));
    return std::nullopt;
}

}  // namespace vz::fw

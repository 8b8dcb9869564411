// The native side of a page's command call: what arrives, and how it is answered.
// Kept free of GTK so command bodies and the dispatcher are tested without a display.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/state.h"

namespace vz::fw {

using Json = nlohmann::json;
// For answers whose member order is part of their contract: written in insertion order.
using OrderedJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// The channel a command answers through. Whatever happens, the page hears once:
// a second answer is dropped, and a reply dropped unanswered rejects itself.
class Reply {
public:
    using Sink = std::function<void(bool ok, std::string payload)>;  // payload: JSON text or error text

    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        if (!answered_.exchange(true) && sink_) sink_(false, unanswered_text_);
    }

    bool resolve(const Json& value) { return answer(true, value.dump()); }
    // Only for an OrderedJson itself: any other value goes to the overload above.
    template <class T>
        requires std::same_as<T, OrderedJson>
    bool resolve(const T& value) { return answer(true, value.dump()); }
    bool reject(std::string text) { return answer(false, std::move(text)); }
    bool answered() const { return answered_.load(); }
    void set_unanswered_text(std::string text) { unanswered_text_ = std::move(text); }

private:
    bool answer(bool ok, std::string payload) {
        if (answered_.exchange(true)) return false;
        if (sink_) sink_(ok, std::move(payload));
        return true;
    }
    Sink sink_;
    std::atomic<bool> answered_{false};
    std::string unanswered_text_ = "command ended without an answer";
};

class AppHandle;  // the running application; opaque to the core

struct Invocation {
    std::string name;
    std::variant<Json, Bytes> payload = Json::object();
    std::map<std::string, std::string> headers;  // names in lower case
    std::string window_label;
    std::shared_ptr<Reply> reply;
    AppHandle* app = nullptr;
    const StateRegistry* states = nullptr;

    const Json* args() const { return std::get_if<Json>(&payload); }
    const Bytes* bytes() const { return std::get_if<Bytes>(&payload); }
    std::optional<std::string> header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

// Takes the arguments a page sent (JSON text) as the invocation's payload. Text that is
// not JSON reads as no arguments. Text nested deeper than kMaxJsonDepth is refused before
// anything is built from it: the answer is the text to reject the call with.
std::optional<std::string> take_command_args(Invocation& inv, std::string_view text);

// Thrown by command_arg; the dispatcher turns it into the call's rejection.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A JSON number as a 32-bit float; values beyond float range become +-inf explicitly.
float json_to_float(const Json& v);

namespace detail {
std::string type_mismatch(const Json& found, const char* expected);
std::string arg_error(const Invocation& inv, const std::string& key, const std::string& reason);
}  // namespace detail

// Reads one named argument: text (std::string), boolean (bool) or number (float).
template <class T>
T command_arg(const Invocation& inv, const std::string& key) {
    const Json* obj = inv.args();
    if (!obj || !obj->is_object() || !obj->contains(key)) {
        throw CommandError(detail::arg_error(
            inv, key, "command " + inv.name + " missing required key " + key));
    }
    const Json& v = (*obj)[key];
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) throw CommandError(detail::arg_error(inv, key, detail::type_mismatch(v, "a string")));
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) throw CommandError(detail::arg_error(inv, key, detail::type_mismatch(v, "a boolean")));
        return v.get<bool>();
    } else if constexpr (std::is_same_v<T, float>) {
        if (!v.is_number()) throw CommandError(detail::arg_error(inv, key, detail::type_mismatch(v, "f32")));
        return json_to_float(v);
    } else {
        static_assert(sizeof(T) == 0, "unsupported argument type");
    }
}

// Shared state by its parameter name: "hub" or "capture".
template <class T>
std::shared_ptr<T> command_state(const Invocation& inv) {
    if (!inv.states) throw CommandError("state not available to command " + inv.name);
    return find_managed_state<T>(*inv.states);
}

// The origin of the app's own pages.
inline constexpr const char* kPageOrigin = "vozimbra://localhost";

// Whether an address is one of the app's own pages.
inline bool is_our_page(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string_view(kPageOrigin)) &&
           std::string_view(uri).substr(std::string_view(kPageOrigin).size()).starts_with('/');
}

// Whether the calling frame, where the web view names it (the request's "origin"
// header), is one of our pages. The top-level address alone does not say it: a frame
// inside our page could be another origin.
bool called_from_own_origin(const Invocation& inv);

inline void resolve_command(const Invocation& inv, const Json& value) { inv.reply->resolve(value); }
template <class T>
    requires std::same_as<T, OrderedJson>
inline void resolve_command(const Invocation& inv, const T& value) { inv.reply->resolve(value); }
inline void reject_command(const Invocation& inv, std::string text) { inv.reply->reject(std::move(text)); }

}  // namespace vz::fw

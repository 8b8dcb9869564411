// Raw-byte commands over the IPC scheme: what the scheme handler answers by itself and
// what it hands on, for the requests a frame of ours, another origin's frame, or a view
// that is not ours can make.
#include <gtest/gtest.h>

#include "framework/ipc_request.h"

using vz::fw::Bytes;
using vz::fw::Invocation;
using vz::fw::IpcRequest;

namespace {

// One request's effects: the answer when the handler replied by itself, whether the body reader
// was called, and the invocation handed on, if any.
struct Outcome {
    std::optional<vz::fw::IpcAnswer> answer;
    bool body_read = false;
    std::optional<Invocation> dispatched;
};

// The body reader returns fixed bytes {1, 2, 3} and flags body_read, so a test can check that a
// handed-on invocation carries those bytes and that a refused one never read them.
Outcome take(IpcRequest req) {
    Outcome out;
    out.answer = vz::fw::take_ipc_request(
        std::move(req),
        [&] {
            out.body_read = true;
            return Bytes{1, 2, 3};
        },
        [&](Invocation inv) { out.dispatched = std::move(inv); });
    return out;
}

// A request to /obs_put_image from the view labelled "main", with the given headers and method
// (POST unless told otherwise).
IpcRequest from_main(std::map<std::string, std::string> headers, std::string method = "POST") {
    return {std::move(method), "/obs_put_image", std::move(headers), "main"};
}

}  // namespace

TEST(IpcRequest, OnlyOurOwnPagesReachACommand) {
    const struct {
        const char* what;
        IpcRequest req;
        unsigned status;  // 0: handed on
    } cases[] = {
        {"our page, our origin", from_main({{"origin", "vozimbra://localhost"}, {"x-id", "a"}}), 0},
        {"our page, no origin named", from_main({{"x-id", "a"}}), 0},
        {"a sandboxed frame inside our page", from_main({{"origin", "null"}}), 403},
        {"another origin's frame inside our page", from_main({{"origin", "http://127.0.0.1:7654"}}), 403},
        {"a look-alike origin", from_main({{"origin", "vozimbra://localhost.example"}}), 403},
        {"a view that is not ours, or not on our page", {"POST", "/obs_put_image", {}, std::nullopt}, 403},
        {"the preflight", from_main({{"origin", "vozimbra://localhost"}}, "OPTIONS"), 204},
        {"another method", from_main({{"origin", "vozimbra://localhost"}}, "GET"), 405},
    };
    // Handed-on cases must produce no answer and an invocation with name, label, body and headers
    // intact; every other case must answer with its status and hand nothing on.
    for (const auto& c : cases) {
        Outcome out = take(c.req);
        if (c.status == 0) {
            EXPECT_FALSE(out.answer) << c.what;
            ASSERT_TRUE(out.dispatched) << c.what;
            EXPECT_EQ(out.dispatched->name, "obs_put_image") << c.what;
            EXPECT_EQ(out.dispatched->window_label, "main") << c.what;
            EXPECT_EQ(std::get<Bytes>(out.dispatched->payload), (Bytes{1, 2, 3})) << c.what;
            EXPECT_EQ(out.dispatched->header("x-id").value_or(""), "a") << c.what;
            continue;
        }
        ASSERT_TRUE(out.answer) << c.what;
        EXPECT_EQ(out.answer->status, c.status) << c.what;
        EXPECT_FALSE(out.dispatched) << c.what;
        // A refused caller's bytes are not even read.
        EXPECT_FALSE(out.body_read) << c.what;
        // Only 403 refusals have their body checked; the 204 and 405 answers are checked by status
        // alone.
        if (c.status == 403) {
            EXPECT_EQ(out.answer->body, vz::fw::kIpcRefusal) << c.what;
        }
    }
}

TEST(IpcRequest, TheCommandNameIsDecodedFromThePath) {
    // The path is percent-decoded before it becomes the name: %3A gives ':' and %7C gives '|'.
    Outcome out = take({"POST", "/plugin%3Aevent%7Cemit", {}, "stage"});
    ASSERT_TRUE(out.dispatched);
    EXPECT_EQ(out.dispatched->name, "plugin:event|emit");
    EXPECT_EQ(out.dispatched->window_label, "stage");
}

// A broadcast hub and its HTTP server, driven over stdin, for tests with a real browser.
//
//   obs_server_harness [FIRST_PORT LAST_PORT]
//
// Prints "port N" once listening (or "no port" and exits 1). Then reads lines:
//   call <command> <JSON arguments>   runs that broadcast command, prints "answer ok|error <payload>"
//   clients                           prints "clients N"
// and exits at the end of its input.
#include <cstdio>
#include <iostream>
#include <random>
#include <string>

#include <brotli/encode.h>

#include "framework/command.h"
#include "framework/runtime.h"
#include "obs_server/commands.h"
#include "obs_server/hub.h"
#include "obs_server/pose.h"
#include "obs_server/server.h"

namespace {

// `size` goes in as the buffer's capacity (the encoder's worst-case bound plus 16 spare bytes) and
// comes out as the number of bytes written, which the buffer is then shrunk to; quality is 5.
std::vector<std::uint8_t> brotli(const std::string& text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// A stand-in broadcast page: it records the events its EventSource receives.
const char* const kProbePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>probe</title></head>"
    "<body><script type=\"module\" src=\"/assets/probe.js\"></script></body></html>";
// For each of the four listened event names the probe pushes [name, data] into window.events, and
// it sets data-open on the body once the stream opens, so a browser test can poll both.
const char* const kProbeScript = R"JS(
window.events = [];
const source = new EventSource('/api/events');
for (const name of ['project', 'levels', 'camera', 'input']) {
  source.addEventListener(name, (e) => window.events.push([name, e.data]));
}
source.onopen = () => { document.body.dataset.open = '1'; };
)JS";

// Maps a command name to its body; any other name gives nullptr, which the loop answers with
// "unknown command".
void (*body_for(const std::string& name))(vz::fw::Invocation&) {
    if (name == "obs_info") return vz::obs::obs_info;
    if (name == "obs_set_project") return vz::obs::obs_set_project;
    if (name == "obs_levels") return vz::obs::obs_levels;
    if (name == "obs_camera") return vz::obs::obs_camera;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    auto hub = std::make_shared<vz::obs::ObsHub>();
    vz::fw::StateRegistry states;
    // Registered so command bodies reach the hub through inv.states, which each call below points
    // at this registry.
    states.manage(hub);
    const auto assets = vz::fw::AssetTable::from_files({
        {"/index.html", brotli("<!doctype html><title>main</title>")},
        {"/obs.html", brotli(kProbePage)},
        {"/assets/probe.js", brotli(kProbeScript)},
    });
    vz::fw::Runtime runtime(2);

    vz::obs::ServerOptions options = vz::obs::server_options_from_config(runtime, &assets);
    std::shared_ptr<vz::obs::ObsServer> server;
    // With two arguments the given range is tried once; otherwise up to 20 random single ports
    // between 20000 and 60000 are tried until a server starts.
    if (argc == 3) {
        options.first_port = static_cast<std::uint16_t>(std::stoi(argv[1]));
        options.last_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
        server = vz::obs::run_obs_server(hub, options);
    } else {
        std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<int> pick(20000, 60000);
        for (int attempt = 0; attempt < 20 && !server; ++attempt) {
            options.first_port = options.last_port = static_cast<std::uint16_t>(pick(rng));
            server = vz::obs::run_obs_server(hub, options);
        }
    }
    if (!server) {
        std::puts("no port");
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(server->port()));
    // Flushed so a test reading the pipe sees the port before it sends any input.
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "clients") {
            std::printf("clients %zu\n", hub->clients.load());
        } else if (line.rfind("call ", 0) == 0) {
            // The name runs from after "call " to the next space: "call obs_levels {\"a\":1}"
            // gives name "obs_levels" and a payload parsed from {"a":1}; with no space the rest of
            // the line is the name and the payload is an empty object.
            auto space = line.find(' ', 5);
            std::string name = line.substr(5, space == std::string::npos ? std::string::npos : space - 5);
            auto body = body_for(name);
            if (!body) {
                std::printf("answer error unknown command\n");
            } else {
                vz::fw::Invocation inv;
                inv.name = name;
                inv.payload = space == std::string::npos ? vz::fw::Json::object()
                                                         : vz::fw::Json::parse(line.substr(space + 1));
                inv.states = &states;
                // Prints the answer line on whatever thread the reply is delivered on.
                inv.reply = std::make_shared<vz::fw::Reply>([](bool ok, std::string payload) {
                    std::printf("answer %s %s\n", ok ? "ok" : "error", payload.c_str());
                });
                body(inv);
            }
        }
        // Flushed after every input line so the reading side gets each answer without waiting for
        // more input.
        std::fflush(stdout);
    }
    server.reset();
    return 0;
}

// The updater: release manifest, version order, download, signature check and the
// installation of the new program file (see docs/updater.md), and the framework
// service that answers the pages' "plugin:updater|..." calls. Nothing is installed
// unless its minisign signature verifies against the configured public key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/command.h"

namespace vz::fw::updater {

struct UpdateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The check's refusal in a build with no signing key or no update server.
inline constexpr const char* kNotConfiguredText = "updates are not configured in this build";

struct Settings {
    std::string endpoint;         // "{{current_version}}" is replaced by current_version
    std::string pubkey;           // minisign public key as configured; empty: nothing verifies
    std::string current_version;  // the running program's version
    std::string target;           // manifest platform key, e.g. "linux-x86_64"
    // Tests only: plain-HTTP endpoints and downloads on 127.0.0.1. HTTPS otherwise.
    bool allow_local_http = false;
};

// The platform key this build looks for in a manifest ("linux-x86_64", ...).
std::string platform_target();

// Semantic-version order (-1, 0, 1); nullopt when either side is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The endpoint with the running version in place of {{current_version}}.
std::string endpoint_url(const Settings& settings);

// HTTPS only; plain http://127.0.0.1 too when the test setting allows it.
bool url_allowed(std::string_view url, bool allow_local_http);

// A newer version offered by the manifest.
struct Release {
    std::string current_version;
    std::string version;
    std::string notes;
    Json date;  // the manifest's "pub_date" text, or null
    std::string url;
    std::string signature;  // minisign signature file, Base64
    Json raw;               // the whole manifest
};

// Nothing when the manifest offers no newer version; UpdateError when it is malformed
// or offers a newer version without a usable build for this platform.
std::optional<Release> parse_manifest(std::string_view text, const Settings& settings);

struct RequestOptions {
    std::chrono::milliseconds timeout{30000};
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

// Asks the endpoint. Refuses before any request when no usable key is configured,
// since nothing it offered could be installed. HTTP 204 means no update.
std::optional<Release> check(const Settings& settings, const RequestOptions& options);

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> progress;
    std::function<void()> finished;
};

// Downloads the release's file and verifies its signature; only verified bytes return.
Bytes download(const Settings& settings, const Release& release, const RequestOptions& options,
               const DownloadEvents& events);

// Throws UpdateError unless the bytes carry the release's valid signature.
void verify_update(const Settings& settings, const Release& release, std::span<const std::uint8_t> bytes);

// Replaces the program file at target_path with the verified bytes: a temporary file
// in the same folder, flushed, then renamed over it. Verifies again first.
void install(const Settings& settings, const Release& release, const Bytes& bytes, const std::string& target_path);

// Why the program's folder cannot take the new file, or nothing when it can.
std::optional<std::string> install_location_problem(const std::string& target_path);

// The framework service for "plugin:updater|check", "|download" and "|install". Its
// resources live in the app's ResourceTable (shared state); slow work runs on the
// app's run time.
std::function<bool(AppHandle&, Invocation&)> make_updater_service(Settings settings, std::string install_path);

}  // namespace vz::fw::updater

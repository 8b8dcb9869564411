/*
 * Tests for the updater and the services around it: semantic version order, which update addresses
 * are allowed, minisign key and signature checks, manifest parsing, the check, download and
 * install commands run end to end, program restart, and which windows may call which plugin
 * commands. Rig holds a temporary folder with an old program file, a fake app with a resource
 * table, a local HTTP server and a key pair made for this run. Each call builds a fresh updater
 * service from the current settings_ and exe_, so a test can change them between calls. The update
 * and the downloaded bytes live as resource ids owned by the calling window, and install needs
 * both.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_app.h"
#include "fake_call.h"
#include "config/app_config.h"
#include "framework/minisign.h"
#include "framework/process.h"
#include "framework/resources.h"
#include "framework/updater.h"
#include "local_http.h"
#include "test_env.h"
#include "test_signer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vz::fw::Bytes;
using vz::fw::Json;
using vz::test::Answers;
using vz::test::LocalHttp;
using vz::test::TestKey;
namespace up = vz::fw::updater;
namespace ms = vz::fw::minisign;

namespace {

// Copies each character into Bytes so text can be signed or verified as a byte span.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads the whole file in binary mode through its buffer; used to compare program contents byte
// for byte.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A program file as an update would carry it: an ELF header and some body.
std::string program(const std::string& tag, std::size_t size = 300000) {
    // The literal is split so the hex escape ends after 7f; written as one literal, the E and F
    // would be read as more hex digits.
    std::string s = "\x7f" "ELF" + tag;
    s.reserve(size);
    // Pads with letters cycling through 23 values until the size is reached, so program("old",
    // 5000) is exactly 5000 bytes; a tag longer than size adds nothing.
    for (std::size_t i = 0; s.size() < size; ++i) s += static_cast<char>('a' + i % 23);
    return s;
}

// Builds a manifest with one platform entry under target; the default target is this build's own,
// which is the entry the updater looks up.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& target = up::platform_target()) {
    return Json{{"version", version},
                {"notes", "Novidades:\n- boca mais suave"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{target, {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

}  // namespace

// compare_versions gives -1, 0 or 1, or no value when either side is not a full three-part
// version. Build metadata after + is ignored, a pre-release sorts below its release, numeric parts
// compare as numbers (2 < 10), and a numeric part sorts below a word.
TEST(UpdaterVersions, SemanticOrder) {
    struct Case { const char* a; const char* b; std::optional<int> order; };
    const Case cases[] = {
        {"0.2.11", "0.2.11", 0},   {"0.2.12", "0.2.11", 1},  {"0.10.0", "0.9.9", 1},
        {"1.0.0", "0.99.99", 1},   {"0.2.11", "0.3.0", -1},  {"1.0.0-beta", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
        {"1.0.0-1", "1.0.0-alpha", -1},       {"1.0.0+build.7", "1.0.0", 0},
        {"99999999999999999999.0.0", "1.0.0", std::nullopt},  // beyond 64 bits
        {"1.0", "1.0.0", std::nullopt},       {"v1.0.0", "1.0.0", std::nullopt},
        {"01.0.0", "1.0.0", std::nullopt},    {"1.0.0-", "1.0.0", std::nullopt},
        {"1.0.0-01", "1.0.0", std::nullopt},  {"", "1.0.0", std::nullopt},
        {"1.0.0.0", "1.0.0", std::nullopt},   {"1. 0.0", "1.0.0", std::nullopt},
    };
    // The message names the pair, so a failure shows which case broke.
    for (const auto& c : cases) EXPECT_EQ(up::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdaterUrls, HttpsOnlyUnlessLoopbackTestSetting) {
    struct Case { const char* url; bool strict; bool testing; };
    const Case cases[] = {
        {"https://updates.example/latest.json", true, true},
        {"HTTPS://updates.example/x", true, true},
        {"https://", false, false},
        {"http://updates.example/latest.json", false, false},
        {"http://127.0.0.1:8080/latest.json", false, true},
        {"http://127.0.0.1/latest.json", false, true},
        {"http://127.0.0.1.evil.example/latest.json", false, false},
        {"http://127.0.0.10:80/", false, false},
        {"http://localhost:8080/", false, false},
        {"file:///etc/passwd", false, false},
        {"ftp://127.0.0.1/x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(up::url_allowed(c.url, false), c.strict) << c.url;
        EXPECT_EQ(up::url_allowed(c.url, true), c.testing) << c.url;
    }
    up::Settings s;
    // Both placeholders are replaced, and the version is percent-encoded: + becomes %2B and the
    // space %20.
    s.endpoint = "https://u.example/updates/latest.json?current={{current_version}}&again={{current_version}}";
    s.current_version = "1.0.0+b 1";
    EXPECT_EQ(up::endpoint_url(s), "https://u.example/updates/latest.json?current=1.0.0%2Bb%201&again=1.0.0%2Bb%201");
}

TEST(Minisign, AcceptsOnlyTheKeysOwnSignature) {
    // Two key pairs: signatures from other must never pass under key.
    TestKey key, other;
    Bytes data = bytes_of(program("v2"));
    auto pk = ms::parse_public_key(key.pubkey());
    // A public key parses the same from the full key text and from the bare key line; equal key
    // ids show both read the same key.
    EXPECT_EQ(pk.key_id, ms::parse_public_key(key.pubkey_line()).key_id);  // the bare key line too

    // Prehashed and legacy signatures, as Base64 or as the file's own text.
    EXPECT_NO_THROW(ms::verify(pk, ms::parse_signature(key.sign(data)), data));
    EXPECT_NO_THROW(ms::verify(pk, ms::parse_signature(key.sign(data, false)), data));
    EXPECT_NO_THROW(ms::verify(pk, ms::parse_signature(TestKey::unb64(key.sign(data))), data));

    // Every refusal must throw ms::Error from verify or from parsing; why labels the case in the
    // failure output.
    auto refused = [&](const std::string& sig, std::span<const std::uint8_t> bytes, const char* why) {
        EXPECT_THROW(ms::verify(pk, ms::parse_signature(sig), bytes), ms::Error) << why;
    };
    refused(other.sign(data), data, "another key");
    Bytes altered = data;
    // Flips the lowest bit of one byte inside the 300000-byte program.
    altered[1000] ^= 1;
    refused(key.sign(data), altered, "one bit changed");
    refused(key.sign(data, false), altered, "one bit changed, legacy");
    // Checks the signed data minus its final byte, so a prefix of the signed data does not pass.
    refused(key.sign(data), std::span(data).first(data.size() - 1), "one byte short");

    // A trusted comment edited after signing.
    std::string text = TestKey::unb64(key.sign(data));
    // The signature text carries this 13-character marker; swapping it after signing must break
    // the check over the trusted comment.
    auto at = text.find("file:vozimbra");
    text.replace(at, 13, "file:outracoisa");
    refused(TestKey::b64(text), data, "trusted comment altered");

    // Empty, non-Base64 and malformed inputs must all be refused as public keys.
    for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK", "RWQAAAA="})
        EXPECT_THROW(ms::parse_public_key(bad), ms::Error) << bad;
    // A public key given where a signature is expected must be refused too.
    for (const std::string& bad : {std::string(""), std::string("%%%"), TestKey::b64("untrusted comment: x\nAAAA\n"),
                                  key.pubkey()})
        EXPECT_THROW(ms::parse_signature(bad), ms::Error) << bad;
}

TEST(UpdaterManifest, ParsesOffersAndRefusesMalformed) {
    // Fields in order: endpoint, public key, current version, platform target, and whether local
    // HTTP is allowed (off here).
    up::Settings s{"", "", "0.2.11", "linux-x86_64", false};
    // A newer version for this target yields a Release holding the manifest's fields.
    auto r = up::parse_manifest(manifest("0.3.0", "https://u.example/v", "c2ln", "linux-x86_64"), s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "0.3.0");
    EXPECT_EQ(r->current_version, "0.2.11");
    EXPECT_EQ(r->notes, "Novidades:\n- boca mais suave");
    EXPECT_EQ(r->date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(r->url, "https://u.example/v");
    EXPECT_EQ(r->signature, "c2ln");
    // raw keeps the whole parsed manifest.
    EXPECT_EQ(r->raw.at("version"), "0.3.0");
    // Optional fields may be missing; the same or an older version offers nothing.
    auto bare = up::parse_manifest(
        R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://u/x","signature":"s"}}})", s);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->notes, "");
    // A missing pub_date leaves date as JSON null, while missing notes become an empty string.
    EXPECT_TRUE(bare->date.is_null());
    // The same or an older version gives an empty result, not an error.
    EXPECT_FALSE(up::parse_manifest(manifest("0.2.11", "https://u/x", "s", "linux-x86_64"), s));
    EXPECT_FALSE(up::parse_manifest(manifest("0.2.9", "https://u/x", "s", "linux-x86_64"), s));
    // Even with no platforms an older version gives an empty result, so the version is weighed
    // before the platforms are checked.
    EXPECT_FALSE(up::parse_manifest(R"({"version":"0.1.0"})", s));

    // Each text must throw UpdateError: not JSON, not an object, a version that is not a string or
    // not a full version, no platforms, no entry for this target, no signature, a plain HTTP
    // download without the test setting, or an entry that is not an object.
    const char* malformed[] = {
        "", "null", "[]", "{", R"({"version":3})", R"({"notes":"x"})", R"({"version":"0.3"})",
        R"({"version":"0.3.0"})",                                                   // no platforms
        R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://u/x","signature":"s"}}})",
        R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://u/x"}}})",
        R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"http://u/x","signature":"s"}}})",
        R"({"version":"0.3.0","platforms":{"linux-x86_64":"https://u/x"}})",
    };
    for (const char* text : malformed) EXPECT_THROW(up::parse_manifest(text, s), up::UpdateError) << text;
}

// The whole road through the service, as the main page drives it, against a local
// server and a key pair of this run.
class Rig {
public:
    // Writes the old program as an executable file and registers the resource table the service
    // stores its ids in. Local HTTP is allowed because the test server speaks plain HTTP on
    // loopback.
    Rig() {
        exe_ = dir_ / "vozimbra";
        std::ofstream(exe_, std::ios::binary) << old_;
        fs::permissions(exe_, fs::perms(0755));
        app_.registry.manage(std::make_shared<vz::fw::ResourceTable>());
        settings_ = {http_.url("/updates/latest.json?current={{current_version}}"), key_.pubkey(), "0.2.11",
                     up::platform_target(), true};
    }

    // Serves the manifest and the new program, signed as given.
    void publish(const std::string& version, const std::string& signature) {
        // The download address points back at this server; the signature is taken as given, so
        // cases can publish a mismatched one.
        std::string m = manifest(version, http_.url("/dl/vozimbra"), signature);
        http_.route("/updates/latest.json", [m](const std::string&) { return LocalHttp::ok(m, "application/json"); });
        // The handler captures this and reads new_ when a request arrives, not when the route is
        // set.
        http_.route("/dl/vozimbra", [this](const std::string&) { return LocalHttp::ok(new_); });
    }

    // The service returning true means it took the command; the answer arrives apart from that
    // call, so it waits up to ten seconds for exactly one. No answer becomes a refusal reading "no
    // answer".
    Answers::Answer call(const std::string& name, Json args, const std::string& window = "main") {
        auto answers = std::make_shared<Answers>();
        auto inv = vz::test::fake_call(name, std::move(args), answers);
        inv.window_label = window;
        inv.app = &app_;
        inv.states = &app_.registry;
        auto service = up::make_updater_service(settings_, exe_.string());
        EXPECT_TRUE(service(app_, inv));
        auto got = answers->wait_for(1, 10s);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Answers::Answer{false, "no answer"} : got[0];
    }
    Answers::Answer check() {
        // Extra headers go as name and value pairs; the time limit comes from check_timeout_ms_ so
        // a case can shorten it.
        Json args = Json::parse(R"({"headers":[["Cache-Control","no-cache"]]})");
        args["timeout"] = check_timeout_ms_;
        return call("plugin:updater|check", std::move(args));
    }

    // Nothing replaced the program and nothing was left behind in its folder.
    void expect_nothing_installed() {
        EXPECT_EQ(read_file(exe_), old_);
        // The folder must still hold only the program: no new file and no temporary file left
        // behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }

    // Runs check, download and install as far as they go; the first refusal's text.
    std::optional<std::string> run_update() {
        // Stops at the first refused step and returns its text; a null check result becomes "no
        // update", which the fault cases match on.
        auto c = check();
        if (!c.ok) return c.payload;
        Json meta = Json::parse(c.payload);
        if (meta.is_null()) return "no update";
        // The check's rid names the update; the download answers with a second rid for the bytes,
        // and install needs both.
        auto d = call("plugin:updater|download", {{"onEvent", "__CHANNEL__:7"}, {"rid", meta["rid"]}, {"timeout", 5000}});
        if (!d.ok) return d.payload;
        auto i = call("plugin:updater|install",
                      {{"updateRid", meta["rid"]}, {"bytesRid", Json::parse(d.payload)}, {"restartAfterInstall", true}});
        if (!i.ok) return i.payload;
        return std::nullopt;
    }

    LocalHttp http_;
    TestKey key_;
    vz::test::FakeApp app_;
    up::Settings settings_;
    vz::test::TempDir tmp_{"vz-updater"};
    fs::path dir_ = tmp_.path(), exe_;
    std::string old_ = program("old", 5000);
    std::string new_ = program("new");
    int check_timeout_ms_ = 5000;
};

// Joins the gtest fixture with Rig so tests use its members directly.
class UpdaterFlow : public ::testing::Test, public Rig {};

TEST_F(UpdaterFlow, ValidSignatureInstallsTheNewProgram) {
    publish("0.3.0", key_.sign(new_));
    auto c = check();
    ASSERT_TRUE(c.ok) << c.payload;
    Json meta = Json::parse(c.payload);
    EXPECT_EQ(meta["currentVersion"], "0.2.11");
    EXPECT_EQ(meta["version"], "0.3.0");
    EXPECT_EQ(meta["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(meta["body"], "Novidades:\n- boca mais suave");
    EXPECT_EQ(meta["rawJson"]["platforms"].size(), 1u);
    // The first request recorded is the manifest fetch, with the current version filled into the
    // query.
    auto head = http_.requests().at(0);
    EXPECT_EQ(head.rfind("GET /updates/latest.json?current=0.2.11 HTTP/1.1\r\n", 0), 0u) << head;
    // The page's header reaches the server with its name in lower case.
    EXPECT_NE(head.find("\r\ncache-control: no-cache\r\n"), std::string::npos) << head;

    auto d = call("plugin:updater|download", {{"onEvent", "__CHANNEL__:7"}, {"rid", meta["rid"]}, {"timeout", 5000}});
    ASSERT_TRUE(d.ok) << d.payload;
    // Downloading only holds the bytes; the program file is untouched until install.
    EXPECT_EQ(read_file(exe_), old_) << "downloading installs nothing";

    // Progress: Started with the length, pieces adding up to it, Finished, then the end.
    std::uint64_t sum = 0;
    // Each message holds the window label, the channel id parsed from __CHANNEL__:7, a running
    // index from 0, and the message itself.
    const auto& msgs = app_.channel_messages;
    ASSERT_GE(msgs.size(), 4u);
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const auto& [label, channel, index, m] = msgs[i];
        EXPECT_EQ(label, "main");
        EXPECT_EQ(channel, 7u);
        EXPECT_EQ(index, i);
        // The first message gives the full length, the last two are Finished and the channel's
        // end, and all between are Progress pieces.
        if (i == 0) EXPECT_EQ(m, (Json{{"event", "Started"}, {"data", {{"contentLength", new_.size()}}}}));
        else if (i == msgs.size() - 2) EXPECT_EQ(m, (Json{{"event", "Finished"}}));
        else if (i == msgs.size() - 1) EXPECT_EQ(m, (Json{{"end", true}}));
        else {
            EXPECT_EQ(m["event"], "Progress");
            sum += m["data"]["chunkLength"].get<std::uint64_t>();
        }
    }
    // The pieces add up to the file, 300000 bytes for program("new").
    EXPECT_EQ(sum, new_.size());

    auto i = call("plugin:updater|install",
                  {{"updateRid", meta["rid"]}, {"bytesRid", Json::parse(d.payload)}, {"restartAfterInstall", true}});
    ASSERT_TRUE(i.ok) << i.payload;
    // A finished install answers with JSON null.
    EXPECT_EQ(i.payload, "null");
    EXPECT_EQ(read_file(exe_), new_);
    // The new file keeps the old file's mode, 0755 here.
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
    // The downloaded bytes are released; the update itself stays until the page closes it.
    auto table = app_.registry.try_get<vz::fw::ResourceTable>();
    // Install released the bytes' id; only the update's id remains, owned by the main window.
    EXPECT_EQ(table->size(), 1u);
    // Closing needs both the owning window's label and the id.
    EXPECT_TRUE(table->close("main", meta["rid"].get<std::uint32_t>()));
}

// Each case arranges a fresh Rig, runs the whole road, and must be refused with the given text
// while leaving the old program alone. Offline cases must also be refused before any request
// reaches the server.
TEST(UpdaterFaults, EveryFaultRefusesWithNothingInstalled) {
    TestKey other;
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        const char* refusal;  // part of the first refusal's text
        bool offline = false;  // refused before any request
    };
    const Case cases[] = {
        {"bad signature", [](Rig& r) { r.publish("0.3.0", r.key_.sign(program("something else"))); }, "signature"},
        {"wrong key", [&](Rig& r) { r.publish("0.3.0", other.sign(r.new_)); }, "different key"},
        {"garbage signature", [](Rig& r) { r.publish("0.3.0", "bm90IGEgc2lnbmF0dXJl"); }, "signature"},
        {"truncated download",
         [](Rig& r) {
             r.publish("0.3.0", r.key_.sign(r.new_));
             // The server announces the full length but sends half, so the download fails before
             // any signature check.
             std::string half = r.new_.substr(0, r.new_.size() / 2);
             std::size_t full = r.new_.size();
             r.http_.route("/dl/vozimbra", [=](const std::string&) { return LocalHttp::truncated(half, full); });
         },
         "failed"},
        {"short download of unknown length",
         [](Rig& r) {
             r.publish("0.3.0", r.key_.sign(r.new_));
             // Without a length the short body arrives as if complete, so only the signature check
             // can catch it.
             std::string shorter = r.new_.substr(0, r.new_.size() - 10);
             r.http_.route("/dl/vozimbra", [=](const std::string&) { return LocalHttp::unsized(shorter); });
         },
         "signature"},
        {"download missing",
         [](Rig& r) {
             r.publish("0.3.0", r.key_.sign(r.new_));
             // The manifest is fine but the program address answers 404.
             r.http_.route("/dl/vozimbra", [](const std::string&) { return LocalHttp::status(404, "Not Found"); });
         },
         "HTTP 404"},
        {"malformed manifest",
         [](Rig& r) {
             // The body stops partway through the JSON object.
             r.http_.route("/updates/latest.json",
                           [](const std::string&) { return LocalHttp::ok("{\"version\": \"0.3.0\", ", "application/json"); });
         },
         "not a JSON object"},
        {"no update", [](Rig& r) { r.publish("0.2.11", r.key_.sign(r.new_)); }, "no update"},
        {"no update (204)",
         [](Rig& r) {
             // A 204 answer from the manifest address counts as no update.
             r.http_.route("/updates/latest.json", [](const std::string&) { return LocalHttp::status(204, "No Content"); });
         },
         "no update"},
        {"server error",
         [](Rig& r) {
             r.http_.route("/updates/latest.json", [](const std::string&) { return LocalHttp::status(500, "Oops"); });
         },
         "HTTP 500"},
        {"network failure",
         [](Rig& r) {
             // A port nobody listens on: bound, then released.
             boost::asio::io_context io;
             // Port 0 lets the system choose a free port; the acceptor closes when this lambda
             // returns.
             boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
             r.settings_.endpoint = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/latest.json";
         },
         "failed"},
        {"server silent past the time limit",
         [](Rig& r) {
             r.http_.route("/updates/latest.json", [](const std::string&) { return LocalHttp::Answer{"", true}; });
             // 300 ms leaves the service time to answer well within call's ten-second wait.
             r.check_timeout_ms_ = 300;
         },
         "timed out"},
        {"plain HTTP without the test setting",
         [](Rig& r) {
             r.publish("0.3.0", r.key_.sign(r.new_));
             // Without the test setting the plain HTTP endpoint is refused before any request.
             r.settings_.allow_local_http = false;
         },
         "non-HTTPS", true},
        {"download address not HTTPS",
         [](Rig& r) {
             // The manifest itself comes over allowed local HTTP, but its download address is
             // plain HTTP on another host.
             std::string m = manifest("0.3.0", "http://updates.example/vozimbra", r.key_.sign(r.new_));
             r.http_.route("/updates/latest.json", [m](const std::string&) { return LocalHttp::ok(m); });
         },
         "non-HTTPS"},
        {"no key configured",
         [](Rig& r) {
             r.publish("0.3.0", r.key_.sign(r.new_));
             // An empty public key means the build cannot verify updates, so it is refused
             // offline.
             r.settings_.pubkey = "";
         },
         "updates are not configured in this build", true},
        {"not a program",
         [](Rig& r) {
             // A correct signature over a shell script still fails: the bytes are checked as a
             // program apart from the signature.
             r.new_ = "#!/bin/sh\nexit 0\n";
             r.publish("0.3.0", r.key_.sign(r.new_));
         },
         "not a program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        auto refusal = rig.run_update();
        // ASSERT stops this case at once if nothing was refused, since no text could then be
        // matched.
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
        rig.expect_nothing_installed();
        if (c.offline) {
            EXPECT_TRUE(rig.http_.requests().empty()) << "refused before asking the network";
        }
    }
}

// Clearing either the public key or the endpoint must give the fixed not-configured text without
// contacting the server, and restoring both lets check succeed again.
TEST_F(UpdaterFlow, ABuildWithoutKeyOrServerSaysSoWithoutAsking) {
    publish("0.3.0", key_.sign(new_));
    const auto configured = settings_;
    for (int which = 0; which < 2; ++which) {
        settings_ = configured;
        (which == 0 ? settings_.pubkey : settings_.endpoint).clear();
        auto c = check();
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.payload, up::kNotConfiguredText);
    }
    EXPECT_TRUE(http_.requests().empty()) << "nothing was contacted";
    settings_ = configured;
    EXPECT_TRUE(check().ok);
}

TEST_F(UpdaterFlow, UnwritableProgramFolderRefusesBeforeDownloading) {
    publish("0.3.0", key_.sign(new_));
    // Even root may not create files in /proc/self, so this holds for every user.
    exe_ = "/proc/self/cmdline";
    auto c = check();
    ASSERT_TRUE(c.ok);
    Json meta = Json::parse(c.payload);
    auto d = call("plugin:updater|download", {{"onEvent", "__CHANNEL__:1"}, {"rid", meta["rid"]}});
    ASSERT_FALSE(d.ok);
    EXPECT_NE(d.payload.find("the program's folder cannot be written: /proc/self"), std::string::npos) << d.payload;
    // The refusal comes before the program is fetched, so only the manifest request was made.
    EXPECT_EQ(http_.requests().size(), 1u) << "only the manifest was fetched";
    // The channel still ends, so the page forgets it.
    ASSERT_FALSE(app_.channel_messages.empty());
    EXPECT_EQ(std::get<3>(app_.channel_messages.back()), (Json{{"end", true}}));
}

// Two checks of the same manifest give two separate update ids; the first is downloaded, the
// second never is.
TEST_F(UpdaterFlow, ResourcesBelongToTheirUpdateAndWindow) {
    publish("0.3.0", key_.sign(new_));
    Json first = Json::parse(check().payload);
    Json second = Json::parse(check().payload);
    // Without onEvent the download sends no channel messages.
    auto d = call("plugin:updater|download", {{"rid", first["rid"]}});  // no channel: no progress
    ASSERT_TRUE(d.ok) << d.payload;
    EXPECT_TRUE(app_.channel_messages.empty());
    Json bytes = Json::parse(d.payload);

    struct Case { const char* name; const char* command; Json args; const char* window; const char* refusal; };
    // Each case must be refused: bytes id 999 was never handed out; the first update's bytes do
    // not belong to the second; the palco window cannot use main's ids; a bytes id is not an
    // update; rid is required; onEvent must have the channel form; headers must be pairs; a header
    // value with CR LF is refused; a time limit cannot be negative.
    const Case cases[] = {
        {"install before download", "plugin:updater|install", {{"updateRid", second["rid"]}, {"bytesRid", 999}}, "main",
         "no longer available"},
        {"bytes of another update", "plugin:updater|install", {{"updateRid", second["rid"]}, {"bytesRid", bytes}}, "main",
         "another update"},
        {"another window's update", "plugin:updater|download", {{"rid", first["rid"]}}, "palco", "no longer available"},
        {"rid of the wrong kind", "plugin:updater|download", {{"rid", bytes}}, "main", "no longer available"},
        {"no rid", "plugin:updater|download", Json::object(), "main", "invalid args `rid`"},
        {"channel of another form", "plugin:updater|download", {{"rid", first["rid"]}, {"onEvent", "7"}}, "main",
         "invalid args `onEvent`"},
        {"headers not pairs", "plugin:updater|check", Json::parse(R"({"headers":{"a":"b"}})"), "main",
         "invalid args `headers`"},
        {"header injection", "plugin:updater|check", Json::parse(R"({"headers":[["x-a","b\r\nx-evil: 1"]]})"), "main",
         "invalid request header"},
        {"negative time limit", "plugin:updater|check", {{"timeout", -5}}, "main", "invalid args `timeout`"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args, c.window);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.payload.find(c.refusal), std::string::npos) << c.name << ": " << r.payload;
    }
    // None of these refusals touched the program or left files.
    expect_nothing_installed();

    auto table = app_.registry.try_get<vz::fw::ResourceTable>();
    // Only the owning window can close an id, and a second close of the same id fails.
    EXPECT_FALSE(table->close("palco", bytes.get<std::uint32_t>())) << "another window cannot release it";
    EXPECT_TRUE(table->close("main", bytes.get<std::uint32_t>()));
    EXPECT_FALSE(table->close("main", bytes.get<std::uint32_t>()));
    auto i = call("plugin:updater|install", {{"updateRid", first["rid"]}, {"bytesRid", bytes}});
    // After its id is closed the bytes cannot be installed, even with the right update.
    EXPECT_FALSE(i.ok) << "released bytes cannot be installed";

    // Names that are not the updater's pass on to the next service.
    for (const char* name : {"plugin:updater|download_and_install", "plugin:process|restart", "plugin:app|version"}) {
        auto answers = std::make_shared<Answers>();
        auto inv = vz::test::fake_call(name, Json::object(), answers);
        EXPECT_FALSE(up::make_updater_service(settings_, exe_.string())(app_, inv)) << name;
    }
}

// install checks the signature again itself, so forged bytes are refused and the old file stays. A
// missing target file is refused too, and a good install keeps the old mode 0750 and leaves one
// file in the folder.
TEST(UpdaterInstall, VerifiesAgainAndKeepsTheOldFileOnFailure) {
    TestKey key;
    vz::test::TempDir tmp("vz-install");
    fs::path dir = tmp.path(), exe = dir / "vozimbra";
    std::ofstream(exe, std::ios::binary) << "old";
    fs::permissions(exe, fs::perms(0750));
    up::Settings s{"", key.pubkey(), "0.2.11", up::platform_target(), false};
    Bytes good = bytes_of(program("new", 1000));
    up::Release r;
    r.signature = key.sign(good);

    Bytes forged = good;
    // Flips one bit of the last byte after signing.
    forged.back() ^= 1;
    EXPECT_THROW(up::install(s, r, forged, exe.string()), up::UpdateError);
    EXPECT_EQ(read_file(exe), "old");
    EXPECT_THROW(up::install(s, r, good, (dir / "missing").string()), up::UpdateError);

    up::install(s, r, good, exe.string());
    EXPECT_EQ(read_file(exe), std::string(good.begin(), good.end()));
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0750));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(ProcessService, RestartStartsTheProgramThenExits) {
    vz::test::TempDir tmp("vz-restart");
    fs::path dir = tmp.path(), exe = dir / "program", out = dir / "started";
    // The script writes its arguments, each followed by |, to a .tmp file and then renames it, so
    // once the output file exists its content is complete.
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << out.string() << ".tmp' && mv '" << out.string()
                       << ".tmp' '" << out.string() << "'\n";
    fs::permissions(exe, fs::perms(0755));

    auto run = [](vz::test::FakeApp& app, vz::fw::ProcessInfo info) {
        auto answers = std::make_shared<Answers>();
        auto inv = vz::test::fake_call("plugin:process|restart", Json::object(), answers);
        inv.app = &app;
        auto service = vz::fw::make_process_service(std::move(info));
        EXPECT_TRUE(service(app, inv));
        return answers->wait_for(1).at(0);
    };

    vz::test::FakeApp app;
    // A restart starts the program with these arguments, then runs the app's cleanup once and
    // exits with 0.
    auto answer = run(app, {exe.string(), {"--flag", "two words"}});
    EXPECT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(app.cleanups, 1);
    EXPECT_EQ(app.exits, std::vector<int>{0});
    // Polls up to 200 times at 10 ms, about two seconds, for the started program to write its
    // file.
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    // The argument with a space arrives whole, not split into two.
    EXPECT_EQ(read_file(out), "--flag|two words|");

    // A program that cannot start: refused, and the app goes on untouched.
    vz::test::FakeApp app2;
    // A program that does not exist is refused, and neither cleanup nor exit runs.
    auto refused = run(app2, {(dir / "gone").string(), {}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.payload.find("cannot start the program again"), std::string::npos) << refused.payload;
    EXPECT_EQ(app2.cleanups, 0);
    EXPECT_TRUE(app2.exits.empty());

    // Other names are not this service's.
    auto answers = std::make_shared<Answers>();
    auto other = vz::test::fake_call("plugin:process|exit", Json::object(), answers);
    // Any other process command is not taken by this service.
    EXPECT_FALSE(vz::fw::make_process_service({exe.string(), {}})(app2, other));

    // With no arguments the current process is still found by its own executable.
    auto self = vz::fw::current_process(0, nullptr);
    EXPECT_TRUE(fs::equivalent(self.executable, "/proc/self/exe"));
}

// Updating and restarting are allowed only for the exact label main; a different case or a longer
// name is refused.
TEST(UpdaterPermissions, OnlyTheMainWindowUpdatesAndRestarts) {
    for (const char* name : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                             "plugin:process|restart"}) {
        EXPECT_TRUE(vz::plugin_command_allowed("main", name)) << name;
        for (const char* label : {"palco", "config", "main2", "Main", ""})
            EXPECT_FALSE(vz::plugin_command_allowed(label, name)) << name << " in " << label;
    }
    for (const char* label : {"main", "palco", "config"}) {
        // download_and_install and process exit are refused in every window, while closing a
        // resource is allowed in all of them.
        EXPECT_FALSE(vz::plugin_command_allowed(label, "plugin:updater|download_and_install")) << label;
        EXPECT_FALSE(vz::plugin_command_allowed(label, "plugin:process|exit")) << label;
        EXPECT_TRUE(vz::plugin_command_allowed(label, "plugin:resources|close")) << label;
    }
}

TEST(PluginPermissions, EveryWindowGetsExactlyTheReadOnlyDefaultSets) {
    for (const char* label : {"main", "palco", "config"}) {
        auto granted = vz::granted_plugin_commands(label);
        // The main window's set has six more commands than the others; each granted name must also
        // pass the single-command check.
        EXPECT_EQ(granted.size(), std::string(label) == "main" ? 99u : 93u) << label;
        for (const auto& name : granted) EXPECT_TRUE(vz::plugin_command_allowed(label, name)) << name;
        // Whatever opens, closes, moves, restyles or clears a window or web view is refused,
        // however its service prefix is otherwise granted.
        for (const char* name :
             {"plugin:window|close", "plugin:window|destroy", "plugin:window|set_size", "plugin:window|set_position",
              "plugin:window|set_always_on_top", "plugin:window|set_decorations", "plugin:window|create",
              "plugin:window|activity_name", "plugin:webview|create_webview", "plugin:webview|create_webview_window",
              "plugin:webview|webview_close", "plugin:webview|set_webview_size", "plugin:webview|set_webview_zoom",
              "plugin:webview|internal_toggle_devtools", "plugin:webview|clear_all_browsing_data",
              "plugin:webview_window|create", "plugin:app|set_app_theme", "plugin:app|remove_data_store",
              "plugin:app|app_hide", "plugin:event|emit_anything", "plugin:menu|", "plugin:tray|", "plugin:"})
            EXPECT_FALSE(vz::plugin_command_allowed(label, name)) << name << " in " << label;
    }
    // A label outside the three known windows is granted nothing.
    EXPECT_TRUE(vz::granted_plugin_commands("stage").empty());
}

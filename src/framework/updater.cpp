/*
 * Finds, fetches, checks and installs a newer build of the program. check() reads the manifest
 * from the endpoint with the current version filled in, and keeps it only when its version is
 * newer. download() fetches the build named for this target and verifies its minisign signature.
 * install() verifies again, writes a temporary file beside the program and renames it over the
 * program. The service turns the three page commands into these calls, checking arguments at once
 * and running each body on a task thread; results pass between steps as resources owned by the
 * calling window, first a pending release and then its downloaded bytes.
 */
#include "framework/updater.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/json_depth.h"
#include "framework/minisign.h"
#include "framework/resources.h"

namespace vz::fw::updater {

namespace {

// Caps on the received body: the manifest or the build is refused once it would pass these sizes.
constexpr std::size_t kManifestMax = 1u << 20;   // 1 MiB
constexpr std::size_t kDownloadMax = 512u << 20;  // 512 MiB
constexpr std::string_view kVersionSlot = "{{current_version}}";

// ---- versions ---------------------------------------------------------------

struct Version {
    // Pre-release identifiers are views into the parsed text, so a Version must not outlive the
    // string it came from.
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string_view> pre;  // dot-separated identifiers
};

bool is_numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parse_number(std::string_view s, std::uint64_t& out) {
    // Leading zeros are refused ("01" fails, "0" passes), and from_chars also fails on a value too
    // large for 64 bits.
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool valid_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<Version> parse_version(std::string_view s) {
    // Build metadata after '+' must consist of valid dot-separated identifiers, but is then
    // dropped: "1.0.0+a.b" compares equal to "1.0.0".
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        auto build = s.substr(plus + 1);
        s = s.substr(0, plus);
        for (std::size_t i = 0;;) {
            auto dot = build.find('.', i);
            if (!valid_identifier(build.substr(i, dot == std::string_view::npos ? dot : dot - i))) return std::nullopt;
            if (dot == std::string_view::npos) break;
            i = dot + 1;
        }
    }
    Version v;
    // The first '-' starts the pre-release, whose identifiers may hold further dashes:
    // "1.0.0-rc-1.2" has "rc-1" and "2".
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        auto pre = s.substr(dash + 1);
        s = s.substr(0, dash);
        for (std::size_t i = 0;;) {
            auto dot = pre.find('.', i);
            auto id = pre.substr(i, dot == std::string_view::npos ? dot : dot - i);
            // A numeric identifier with a leading zero, such as "01", is refused.
            if (!valid_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.pre.push_back(id);
            if (dot == std::string_view::npos) break;
            i = dot + 1;
        }
    }
    auto d1 = s.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : s.find('.', d1 + 1);
    // Exactly three parts are needed; a fourth leaves a dot in the patch text, which parse_number
    // refuses.
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(s.substr(0, d1), v.major) || !parse_number(s.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(s.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
    bool na = is_numeric(a), nb = is_numeric(b);
    if (na && nb) {
        // Leading zeros were refused at parse time, so a longer numeric identifier is the larger
        // one: "9" sorts before "10".
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- HTTP -----------------------------------------------------------------------

void curl_once() {
    static std::once_flag flag;
    // libcurl's global setup runs once in the process, whichever task thread makes the first
    // request.
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool valid_header(const std::pair<std::string, std::string>& h) {
    const auto& [name, value] = h;
    if (name.empty()) return false;
    // Names may hold no control characters, spaces, colons or non-ASCII bytes, and values no line
    // ends or NUL, so a pair cannot add a header line of its own.
    for (unsigned char c : name)
        if (c <= 32 || c >= 127 || c == ':') return false;
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == 0) return false;
    return true;
}

struct Transfer {
    CURL* curl = nullptr;
    std::size_t max_bytes = 0;
    std::size_t received = 0;
    bool body_started = false;
    long status = 0;
    std::string failure;  // set by a callback that stopped the transfer
    std::function<void(long status, std::optional<std::uint64_t> length)> on_start;
    std::function<void(const char*, std::size_t)> on_data;

    // Runs once, at the first body byte or after the transfer for an empty body, so on_start sees
    // the status and the announced length (absent when the server gave none) before any data.
    void start() {
        if (body_started) return;
        body_started = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        on_start(status, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
    }

    static std::size_t write(char* data, std::size_t, std::size_t n, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        try {
            self->start();
            // received never exceeds max_bytes, so this subtraction cannot wrap; with a 1 MiB cap
            // and 1 MiB received, any further byte is refused.
            if (n > self->max_bytes - self->received) throw UpdateError("the answer is larger than allowed");
            self->received += n;
            self->on_data(data, n);
            return n;
        } catch (const std::exception& e) {
            // An exception must not pass through libcurl; its text is kept, and http_get throws it
            // after the transfer ends.
            self->failure = e.what();
            return 0;  // stops the transfer
        }
    }
};

// GET url; on_start hears the status and announced length before the first byte.
void http_get(const std::string& url, const Settings& settings, const RequestOptions& options,
              std::size_t max_bytes, const char* accept,
              std::function<void(long, std::optional<std::uint64_t>)> on_start,
              std::function<void(const char*, std::size_t)> on_data) {
    if (!url_allowed(url, settings.allow_local_http)) throw UpdateError("refusing a non-HTTPS address: " + url);
    for (const auto& h : options.headers)
        if (!valid_header(h)) throw UpdateError("invalid request header");
    curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw UpdateError("the HTTP client cannot start");
    curl_slist* list = nullptr;
    // Owned once the list is complete, so every exit, thrown or not, frees it.
    auto free_list = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>(nullptr, &curl_slist_free_all);
    std::string accept_header = std::string("accept: ") + accept;
    list = curl_slist_append(list, accept_header.c_str());
    for (const auto& [name, value] : options.headers) {
        std::string line = name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    free_list.reset(list);

    Transfer t;
    t.curl = curl.get();
    t.max_bytes = max_bytes;
    t.on_start = std::move(on_start);
    t.on_data = std::move(on_data);
    std::string agent = "Vozimbra/" + settings.current_version;
    // A CURLOPT_TIMEOUT_MS of 0 would mean no limit, so the timeout is at least 1 ms.
    long timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, options.timeout.count()));

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Plain HTTP is allowed only under the local-HTTP setting, and redirects may lead only to
    // HTTPS, at most five times.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, settings.allow_local_http ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // NOSIGNAL keeps libcurl from using signals for its timeouts, since it runs on task threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // A body announced larger than the cap is refused before it starts; the write callback
    // enforces the cap for bodies of unknown length.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    CURLcode rc = curl_easy_perform(c);
    // A callback's own reason wins over libcurl's generic write error.
    if (!t.failure.empty()) throw UpdateError(t.failure);
    if (rc != CURLE_OK) {
        std::string why = error[0] ? error : curl_easy_strerror(rc);
        throw UpdateError("request to " + url + " failed: " + why);
    }
    t.start();  // an empty body still has a status
}

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Unreserved characters stay as they are; every other byte becomes %XX in upper-case hex,
        // so a space becomes "%20".
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void log_failure(const char* step, const std::string& why) {
    std::fprintf(stderr, "Vozimbra: updater: %s failed: %s\n", step, why.c_str());
}

}  // namespace

// ---- public -----------------------------------------------------------------------

std::string platform_target() {
#if defined(__x86_64__)
    // Chosen at build time from the compiler's architecture macros.
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    // Major, minor and patch decide first: "1.2.10" is newer than "1.2.9".
    for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}})
        if (x != y) return x < y ? -1 : 1;
    // A pre-release sorts before its release.
    if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
    // Identifiers compare in turn; when all shared ones are equal, the longer list is newer, so
    // "1.0.0-rc.1" is newer than "1.0.0-rc".
    for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
        if (int c = compare_identifiers(va->pre[i], vb->pre[i])) return c;
    if (va->pre.size() != vb->pre.size()) return va->pre.size() < vb->pre.size() ? -1 : 1;
    return 0;
}

std::string endpoint_url(const Settings& settings) {
    std::string url = settings.endpoint;
    std::string version = percent_encode(settings.current_version);
    // The search resumes after the inserted text; with version "1.0.0-rc 1", each slot becomes
    // "1.0.0-rc%201".
    for (auto at = url.find(kVersionSlot); at != std::string::npos; at = url.find(kVersionSlot, at + version.size()))
        url.replace(at, kVersionSlot.size(), version);
    return url;
}

bool url_allowed(std::string_view url, bool allow_local_http) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    std::string u = lower(url.substr(0, std::min<std::size_t>(url.size(), 24)));
    if (u.starts_with("https://") && url.size() > 8) return true;
    if (!allow_local_http || !u.starts_with("http://127.0.0.1")) return false;
    // Exactly the loopback host: a port or a path must follow, not more host text.
    char next = url.size() > 16 ? url[16] : '\0';
    return next == ':' || next == '/';
}

std::optional<Release> parse_manifest(std::string_view text, const Settings& settings) {
    // Depth is counted before parsing, and the parse throws no exceptions, so malformed text
    // becomes the error below.
    if (!json_depth_within(text)) throw UpdateError("the update manifest is refused: " + too_deep_text());
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw UpdateError("the update manifest is not a JSON object");
    auto version = j.find("version");
    if (version == j.end() || !version->is_string()) throw UpdateError("the update manifest has no version");
    auto order = compare_versions(version->get<std::string>(), settings.current_version);
    if (!order) throw UpdateError("the update manifest's version is not a version: " + version->get<std::string>());
    // A version equal to or older than the running one means there is no update.
    if (*order <= 0) return std::nullopt;

    Release r;
    r.current_version = settings.current_version;
    r.version = version->get<std::string>();
    if (auto n = j.find("notes"); n != j.end() && n->is_string()) r.notes = n->get<std::string>();
    // date stays null unless the manifest gives pub_date as a string.
    r.date = nullptr;
    if (auto d = j.find("pub_date"); d != j.end() && d->is_string()) r.date = *d;
    auto platforms = j.find("platforms");
    if (platforms == j.end() || !platforms->is_object()) throw UpdateError("the update manifest lists no platforms");
    // The build is chosen by settings.target; a missing or non-object entry fails rather than
    // falling back to another.
    auto entry = platforms->find(settings.target);
    if (entry == platforms->end() || !entry->is_object())
        throw UpdateError("the update offers no build for " + settings.target);
    auto url = entry->find("url");
    auto sig = entry->find("signature");
    if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string())
        throw UpdateError("the update's build for " + settings.target + " has no address or signature");
    r.url = url->get<std::string>();
    r.signature = sig->get<std::string>();
    // The build's address must pass the same scheme rule as the request that will fetch it.
    if (!url_allowed(r.url, settings.allow_local_http)) throw UpdateError("refusing a non-HTTPS address: " + r.url);
    // The whole manifest is kept for the page as rawJson.
    r.raw = std::move(j);
    return r;
}

std::optional<Release> check(const Settings& settings, const RequestOptions& options) {
    try {
        // The key is parsed only to fail before contacting the server when it could never verify a
        // download.
        minisign::parse_public_key(settings.pubkey);
    } catch (const minisign::Error& e) {
        throw UpdateError(std::string("updates cannot be verified: ") + e.what());
    }
    std::string body;
    long status = 0;
    http_get(
        endpoint_url(settings), settings, options, kManifestMax, "application/json",
        [&](long s, std::optional<std::uint64_t>) { status = s; },
        [&](const char* data, std::size_t n) {
            // A body under any status but 200 stops the transfer instead of being gathered.
            if (status != 200) throw UpdateError("the update server answered HTTP " + std::to_string(status));
            body.append(data, n);
        });
    // A 204 from the server means no update is offered.
    if (status == 204) return std::nullopt;
    if (status != 200) throw UpdateError("the update server answered HTTP " + std::to_string(status));
    return parse_manifest(body, settings);
}

Bytes download(const Settings& settings, const Release& release, const RequestOptions& options,
               const DownloadEvents& events) {
    Bytes bytes;
    long status = 0;
    http_get(
        release.url, settings, options, kDownloadMax, "application/octet-stream",
        [&](long s, std::optional<std::uint64_t> length) {
            status = s;
            // A status other than 200 is refused before any of its body is kept.
            if (s != 200) throw UpdateError("the download answered HTTP " + std::to_string(s));
            // The announced length only sizes the buffer, capped at the download limit; the write
            // callback still enforces that limit.
            if (length) bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kDownloadMax)));
            if (events.started) events.started(length);
        },
        [&](const char* data, std::size_t n) {
            bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(data),
                         reinterpret_cast<const std::uint8_t*>(data) + n);
            if (events.progress) events.progress(n);
        });
    if (status != 200) throw UpdateError("the download answered HTTP " + std::to_string(status));
    if (events.finished) events.finished();
    // The bytes are returned only after their signature verifies against the configured key.
    verify_update(settings, release, bytes);
    return bytes;
}

void verify_update(const Settings& settings, const Release& release, std::span<const std::uint8_t> bytes) {
    try {
        auto key = minisign::parse_public_key(settings.pubkey);
        auto sig = minisign::parse_signature(release.signature);
        minisign::verify(key, sig, bytes);
    } catch (const minisign::Error& e) {
        // Every minisign error becomes an UpdateError that keeps its reason.
        throw UpdateError(std::string("the update's signature was refused: ") + e.what());
    }
}

std::optional<std::string> install_location_problem(const std::string& target_path) {
    namespace fs = std::filesystem;
    if (target_path.empty()) return "the program's own file is unknown";
    struct stat st {};
    // stat follows links; the target must end in a regular file.
    if (::stat(target_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "the program's file is missing: " + target_path;
    std::string dir = fs::path(target_path).parent_path().string();
    if (dir.empty()) dir = ".";
    // Replacing the file needs write access to its folder, since the new file is created there and
    // renamed over it.
    if (::access(dir.c_str(), W_OK) != 0)
        return "the program's folder cannot be written: " + dir + ": " + std::strerror(errno);
    return std::nullopt;
}

void install(const Settings& settings, const Release& release, const Bytes& bytes, const std::string& target_path) {
    namespace fs = std::filesystem;
    // Verified again here, so no bytes reach the disk without a valid signature, wherever they
    // came from.
    verify_update(settings, release, bytes);
    static constexpr std::uint8_t kElf[] = {0x7f, 'E', 'L', 'F'};
    // The first four bytes must be the ELF magic, so a file that is not a program is refused even
    // when signed.
    if (bytes.size() < 4 || !std::equal(std::begin(kElf), std::end(kElf), bytes.begin()))
        throw UpdateError("the update is not a program for this system");
    if (auto problem = install_location_problem(target_path)) throw UpdateError(*problem);

    // stat again for the mode to copy; install_location_problem has just checked that the file
    // exists.
    struct stat st {};
    ::stat(target_path.c_str(), &st);
    std::string dir = fs::path(target_path).parent_path().string();
    if (dir.empty()) dir = ".";
    // The temporary file sits in the same folder, so the rename below replaces the program in one
    // step on the same file system.
    std::string tmp = dir + "/.vozimbra-update-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw UpdateError("the program's folder cannot be written: " + dir + ": " + std::strerror(errno));
    auto fail = [&](const std::string& what) {
        // errno is read before close and unlink can change it.
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw UpdateError(what + ": " + std::strerror(err));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A write cut short by a signal is retried, and a partial write continues from where
            // it stopped.
            if (errno == EINTR) continue;
            fail("writing the new program failed");
        }
        done += static_cast<std::size_t>(n);
    }
    // The new file keeps the old one's permissions (never set-id bits) and runs.
    if (::fchmod(fd, (st.st_mode & 0777) | S_IXUSR) != 0) fail("setting the new program's permissions failed");
    // Data is flushed before the rename, so the program's name never points at a file whose
    // contents are not yet on disk.
    if (::fsync(fd) != 0) fail("flushing the new program failed");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw UpdateError(std::string("writing the new program failed: ") + std::strerror(err));
    }
    // On failure the temporary file is removed and the program stays as it was.
    if (::rename(tmp.c_str(), target_path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw UpdateError("replacing the program failed: " + target_path + ": " + std::strerror(err));
    }
    // Syncing the folder records the rename itself; a failure to open or sync it is ignored.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// ---- the service ---------------------------------------------------------------

namespace {

// A release found by check, kept as a resource so that download can find it by number.
struct PendingUpdate {
    Release release;
};

// Downloaded bytes together with the release they were fetched for; install compares that pointer
// to make sure the two belong together.
struct DownloadedUpdate {
    std::shared_ptr<const PendingUpdate> update;
    Bytes bytes;
};

std::chrono::milliseconds timeout_arg(const Json& a, std::chrono::milliseconds fallback) {
    auto t = a.find("timeout");
    if (t == a.end() || t->is_null()) return fallback;
    // !(x > 0) also refuses NaN. The value is capped at one hour and a fraction is cut, so 0.5
    // becomes 0 ms, which http_get raises to 1 ms.
    if (!t->is_number() || !(t->get<double>() > 0)) throw CommandError("invalid args `timeout`: expected a positive number");
    double ms = std::min(t->get<double>(), 3'600'000.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::uint32_t rid_arg(const Json& a, const char* key) {
    auto r = a.find(key);
    // An absent value, or anything but an integer from 0 to 2^32 - 1, is an argument error.
    auto number = r == a.end() ? std::nullopt : resource_number(*r);
    if (!number) throw CommandError(std::string("invalid args `") + key + "`: expected a resource number");
    return *number;
}

std::optional<std::uint32_t> channel_arg(const Json& a) {
    auto c = a.find("onEvent");
    if (c == a.end() || c->is_null()) return std::nullopt;
    constexpr std::string_view prefix = "__CHANNEL__:";
    // The channel arrives as "__CHANNEL__:" plus a decimal number: "__CHANNEL__:7" gives channel
    // 7, and anything else, or a non-string, is refused.
    std::string_view s = c->is_string() ? c->get_ref<const std::string&>() : std::string_view();
    std::uint32_t id = 0;
    if (!s.starts_with(prefix)) throw CommandError("invalid args `onEvent`: expected a channel");
    s.remove_prefix(prefix.size());
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (ec != std::errc() || p != s.data() + s.size()) throw CommandError("invalid args `onEvent`: expected a channel");
    return id;
}

// Progress pieces are gathered to at most ~20 messages a second, so a large download
// does not flood the page's main thread.
class ProgressChannel {
public:
    ProgressChannel(AppHandle& app, std::string label, std::optional<std::uint32_t> id)
        : app_(app), label_(std::move(label)), id_(id) {}
    // The end marker is sent on destruction, so it goes out on failure as well as on success.
    ~ProgressChannel() { send({{"end", true}}); }

    void started(std::optional<std::uint64_t> length) {
        Json data = Json::object();
        if (length) data["contentLength"] = *length;
        send({{"event", "Started"}, {"data", data}});
        // The first Progress message can come no sooner than 50 ms after Started.
        last_ = std::chrono::steady_clock::now();
    }
    void progress(std::uint64_t n) {
        pending_ += n;
        auto now = std::chrono::steady_clock::now();
        // Chunks within 50 ms of the last message only add up; finished flushes whatever is left.
        if (now - last_ < std::chrono::milliseconds(50)) return;
        last_ = now;
        flush();
    }
    void finished() {
        flush();
        send({{"event", "Finished"}});
    }

private:
    void flush() {
        if (pending_ == 0) return;
        send({{"event", "Progress"}, {"data", {{"chunkLength", pending_}}}});
        pending_ = 0;
    }
    void send(const Json& message) {
        // Without a channel nothing is sent; index_ numbers the sent messages from 0.
        if (id_) app_.channel_send(label_, *id_, index_++, message);
    }
    AppHandle& app_;
    std::string label_;
    std::optional<std::uint32_t> id_;
    std::uint64_t index_ = 0;
    std::uint64_t pending_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

std::shared_ptr<ResourceTable> resources_of(AppHandle& app) {
    // The table is looked up in shared state on each call; its absence is reported as a command
    // error.
    auto table = app.states().try_get<ResourceTable>();
    if (!table) throw CommandError("the framework's resource table is missing");
    return table;
}

}  // namespace

std::function<bool(AppHandle&, Invocation&)> make_updater_service(Settings settings, std::string install_path) {
    // Settings and install path are shared read-only by every call; install_lock is one mutex for
    // all windows, so two installs never write the program at once.
    auto shared = std::make_shared<const Settings>(std::move(settings));
    auto target = std::make_shared<const std::string>(std::move(install_path));
    auto install_lock = std::make_shared<std::mutex>();
    return [shared, target, install_lock](AppHandle& app, Invocation& inv) -> bool {
        const std::string& n = inv.name;
        if (n != "plugin:updater|check" && n != "plugin:updater|download" && n != "plugin:updater|install")
            return false;
        const Json* args = inv.args();
        // Args that are missing or not an object count as empty, so each lookup below finds
        // nothing.
        const Json a = args && args->is_object() ? *args : Json::object();
        std::function<void(Invocation&)> body;
        // Everything up to the body's creation runs on the caller's thread, so a bad argument or a
        // missing resource is rejected at once, without starting a task.
        try {
            auto table = resources_of(app);
            if (n == "plugin:updater|check") {
                // A build without a key or a server cannot update itself: said at once,
                // without contacting anything, so the page can say so instead of
                // blaming the network.
                if (shared->pubkey.empty() || shared->endpoint.empty()) throw CommandError(kNotConfiguredText);
                RequestOptions options;
                options.timeout = timeout_arg(a, std::chrono::milliseconds(30000));
                if (auto h = a.find("headers"); h != a.end() && !h->is_null()) {
                    if (!h->is_array()) throw CommandError("invalid args `headers`: expected a list of pairs");
                    for (const auto& pair : *h) {
                        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                            throw CommandError("invalid args `headers`: expected a list of pairs");
                        std::string name = pair[0].get<std::string>();
                        // Names are lowered while values pass unchanged; both are checked later by
                        // valid_header.
                        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                        options.headers.emplace_back(std::move(name), pair[1].get<std::string>());
                    }
                }
                body = [shared, table, options](Invocation& call) {
                    std::optional<Release> release;
                    try {
                        release = check(*shared, options);
                    } catch (const std::exception& e) {
                        log_failure("check", e.what());
                        throw;
                    }
                    if (!release) return resolve_command(call, nullptr);
                    auto pending = std::make_shared<PendingUpdate>(PendingUpdate{*release});
                    // The release becomes a resource of the calling window under a new number,
                    // which the page passes to download as rid.
                    auto rid = table->add(call.window_label, std::shared_ptr<const PendingUpdate>(pending));
                    const Release& r = pending->release;
                    resolve_command(call, {{"rid", rid},
                                           {"currentVersion", r.current_version},
                                           {"version", r.version},
                                           {"date", r.date},
                                           {"body", r.notes},
                                           {"rawJson", r.raw}});
                };
            } else if (n == "plugin:updater|download") {
                // Only the calling window's own pending release is found; another window's number
                // yields null.
                auto pending = table->get<const PendingUpdate>(inv.window_label, rid_arg(a, "rid"));
                if (!pending) throw CommandError("the update is no longer available");
                RequestOptions options;
                options.timeout = timeout_arg(a, std::chrono::milliseconds(120000));
                auto channel = channel_arg(a);
                // The handle is carried into the task as a pointer, for the progress channel.
                AppHandle* host = &app;
                body = [shared, target, table, pending, options, channel, host](Invocation& call) {
                    Bytes bytes;
                    try {
                        // The channel's end marker goes out before the answer.
                        ProgressChannel progress(*host, call.window_label, channel);
                        // Refuse before fetching what could never be put in place.
                        if (auto problem = install_location_problem(*target)) throw UpdateError(*problem);
                        // download verifies the signature before it returns, so a kept resource
                        // holds only verified bytes.
                        bytes = download(*shared, pending->release, options,
                                         {[&](auto len) { progress.started(len); },
                                          [&](auto chunk) { progress.progress(chunk); }, [&] { progress.finished(); }});
                    } catch (const std::exception& e) {
                        log_failure("download", e.what());
                        throw;
                    }
                    auto done = std::make_shared<DownloadedUpdate>(DownloadedUpdate{pending, std::move(bytes)});
                    // The bytes become a second resource of the same window; install takes both
                    // numbers.
                    auto rid = table->add(call.window_label, std::shared_ptr<const DownloadedUpdate>(done));
                    resolve_command(call, rid);
                };
            } else {
                auto pending = table->get<const PendingUpdate>(inv.window_label, rid_arg(a, "updateRid"));
                std::uint32_t bytes_rid = rid_arg(a, "bytesRid");
                auto downloaded = table->get<const DownloadedUpdate>(inv.window_label, bytes_rid);
                if (!pending || !downloaded) throw CommandError("the update is no longer available");
                // Pointer equality: bytes downloaded for one release cannot be installed as
                // another.
                if (downloaded->update != pending) throw CommandError("the downloaded file belongs to another update");
                // restartAfterInstall: the page restarts through the process service.
                body = [shared, target, table, pending, downloaded, bytes_rid, install_lock](Invocation& call) {
                    try {
                        // Held across the whole install, so concurrent calls replace the program
                        // one after another.
                        std::lock_guard lock(*install_lock);
                        install(*shared, pending->release, downloaded->bytes, *target);
                    } catch (const std::exception& e) {
                        log_failure("install", e.what());
                        throw;
                    }
                    // Only the bytes are released after a successful install; the pending release
                    // stays until the page closes it.
                    table->close(call.window_label, bytes_rid);
                    resolve_command(call, nullptr);
                };
            }
        } catch (const std::exception& e) {
            // Errors found before the task starts answer the call here and mark it handled.
            reject_command(inv, e.what());
            return true;
        }
        // Exceptions from the body become rejections in spawn_command_task.
        spawn_command_task(app.runtime(), std::move(inv), std::move(body));
        return true;
    };
}

}  // namespace vz::fw::updater

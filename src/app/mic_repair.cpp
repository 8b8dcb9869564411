// Start-up repair of the web view's saved microphone blocks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "framework/files.h"
#include "framework/json_depth.h"
#include "framework/utf8.h"
#include "app/startup.h"

namespace vz {

namespace {

using Json = nlohmann::json;

constexpr const char* kFailurePrefix = "Vozimbra: não deu para limpar o bloqueio de microfone salvo: ";
// The web view keeps one decision per site here; "setting" 2 is a block.
constexpr const char* kMicExceptions = "/profile/content_settings/exceptions/media_stream_mic";
constexpr std::uint64_t kBlocked = 2;

std::string system_error_text(int err) {
    return std::string(std::strerror(err)) + " (código " + std::to_string(err) + ")";
}

enum class ReadResult { ok, not_found, failed };

ReadResult read_whole_file(const std::filesystem::path& path, std::string& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::not_found;
        error = system_error_text(errno);
        return ReadResult::failed;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = system_error_text(errno);
            ::close(fd);
            return ReadResult::failed;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!fw::is_valid_utf8(out)) {
        error = "o conteúdo do arquivo não é UTF-8 válido";
        return ReadResult::failed;
    }
    return ReadResult::ok;
}

bool is_saved_block(const Json& decision) {
    if (!decision.is_object()) return false;
    auto it = decision.find("setting");
    // Only the integer 2: 2.0, "2" and -2 are something else and stay.
    return it != decision.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == kBlocked;
}

}  // namespace

std::string clear_saved_mic_blocks_at(const std::filesystem::path& preferences, const ReplaceFile& write) {
    std::string text, error;
    switch (read_whole_file(preferences, text, error)) {
        case ReadResult::not_found: return {};  // first start: no profile yet
        case ReadResult::failed: return kFailurePrefix + error;
        case ReadResult::ok: break;
    }

    // A file we cannot read as JSON, or nested too deep to write back, is left exactly
    // as it is.
    Json doc = fw::parse_outside_json(text);
    if (doc.is_discarded()) return {};

    const Json::json_pointer where(kMicExceptions);
    Json* decisions = nullptr;
    try {
        if (doc.contains(where)) decisions = &doc.at(where);
    } catch (const Json::exception&) {
        return {};
    }
    if (!decisions || !decisions->is_object()) return {};

    std::size_t removed = 0;
    for (auto it = decisions->begin(); it != decisions->end();) {
        if (is_saved_block(*it)) {
            it = decisions->erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed == 0) return {};

    std::string out;
    try {
        out = doc.dump();
    } catch (const Json::exception& e) {
        return kFailurePrefix + std::string(e.what());
    }
    if (!write(preferences, out, &error)) return kFailurePrefix + error;
    return "Vozimbra: " + std::to_string(removed) + " bloqueio(s) de microfone salvos no WebView2 foram removidos";
}

void clear_saved_mic_blocks() {
    const char* base = std::getenv("LOCALAPPDATA");
    // A relative value would point into whatever folder we were started from.
    if (!base || !std::filesystem::path(base).is_absolute()) return;
    std::string identifier;
    try {
        identifier = app_config().identifier;
    } catch (const std::exception&) {
        return;  // the configuration's own start-up step reports this
    }
    const auto preferences =
        std::filesystem::path(base) / identifier / "EBWebView" / "Default" / "Preferences";
    const std::string line = clear_saved_mic_blocks_at(preferences, fw::write_file_atomically);
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace vz

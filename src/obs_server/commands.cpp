/*
 * Implements the broadcast-output commands. Each body runs inside answer_guarded, takes the shared
 * ObsHub from the invocation's command state, checks its arguments, then either rejects the call
 * or updates the hub and resolves it. obs_set_project prunes stored images to those the new
 * project names before storing the text and broadcasting a project event. obs_levels turns two
 * floats into locale-independent text for a levels broadcast.
 */
#include "obs_server/commands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include "commands/dispatcher.h"
#include "framework/json_depth.h"
#include "obs_server/hub.h"
#include "obs_server/level_trace.h"
#include "obs_server/pose.h"

namespace vz::obs {
namespace {

// Only tab and bytes 0x20 to 0x7E pass, so DEL, control bytes and every byte of a multi-byte UTF-8
// character fail; an empty string passes here and is refused by usable_image_id instead.
bool visible_ascii_or_tab(std::string_view s) {
    for (unsigned char c : s) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    }
    return true;
}

}  // namespace

std::string fixed3(float value) {
    std::array<char, 64> buf;
    // The 64-byte buffer holds the widest float in fixed form (39 integer digits, sign, point and
    // three decimals), so 0.5f becomes "0.500" without regard to locale.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 3);
    if (ec != std::errc()) return "nan";
    return std::string(buf.data(), end);
}

std::string shortest_float(float value) {
    std::array<char, 64> buf;
    // Without a format, to_chars gives the shortest text that reads back as the same float, e.g.
    // 1e-07f as "1e-07", which the exponent step turns into "1e-7", and 1e20f as "1e+20", which
    // becomes "1e20".
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    if (ec != std::errc()) return "0.0";
    std::string text(buf.data(), end);
    // Infinities and NaN come back as to_chars wrote them, without the ".0" suffix.
    if (!std::isfinite(value)) return text;
    auto e = text.find('e');
    if (e != std::string::npos) {
        // "1e-07" -> "1e-7": the exponent without a plus sign or leading zeros.
        std::string mantissa = text.substr(0, e);
        std::string_view exp = std::string_view(text).substr(e + 1);
        bool negative = !exp.empty() && exp.front() == '-';
        if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
        while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
        return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
    }
    // A whole value such as 2.0f prints as "2" and gains ".0" to read as a float.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// For example 0.25f and 1200.0f give "0.250,1200.000".
std::string format_levels(float level, float centroid) { return fixed3(level) + "," + fixed3(centroid); }

bool usable_image_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && visible_ascii_or_tab(id);
}

std::string image_mime_from_header(const std::optional<std::string>& header) {
    // The type is sent back as a response header: only "image/" and one token, no
    // parameters, blanks or control characters that could add to what the browser reads,
    // and no longer than any real type (a huge one could not be sent back at all).
    auto token_char = [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    };
    // A size above 6 demands at least one character after "image/", so a bare "image/" falls back
    // to the octet-stream type.
    if (header && header->size() > 6 && header->size() <= kMaxImageTypeLength && header->starts_with("image/") &&
        std::all_of(header->begin() + 6, header->end(), [&](char c) { return token_char(static_cast<unsigned char>(c)); })) {
        return *header;
    }
    return "application/octet-stream";
}

std::unordered_set<std::string> collect_referenced_image_ids(std::string_view project_text) {
    std::unordered_set<std::string> ids;
    const fw::Json doc = fw::parse_outside_json(project_text);
    if (!doc.is_object()) return ids;  // also covers text that did not parse or nests too deep (discarded)
    auto expressions = doc.find("expressions");
    if (expressions == doc.end() || !expressions->is_array()) return ids;
    for (const auto& expression : *expressions) {
        if (!expression.is_object()) continue;
        auto layers = expression.find("layers");
        if (layers == expression.end() || !layers->is_object()) continue;
        // Each member value of layers is a slot; slots that are not arrays and entries that are
        // not strings are skipped, and repeated ids collapse in the set.
        for (const auto& slot : *layers) {
            if (!slot.is_array()) continue;
            for (const auto& id : slot) {
                if (id.is_string()) ids.insert(id.get<std::string>());
            }
        }
    }
    return ids;
}

void obs_info(fw::Invocation& inv) {
    answer_guarded(inv, [&] {
        auto hub = fw::command_state<ObsHub>(inv);
        fw::OrderedJson answer = fw::OrderedJson::object();
        answer["url"] = nullptr;
        // With no port the url stays null rather than being left out.
        if (auto port = hub->port()) answer["url"] = "http://127.0.0.1:" + std::to_string(*port) + "/obs";
        answer["clients"] = hub->clients.load();
        // Only when the server gave up: the page says why there is no link.
        if (auto none = hub->no_free_port()) {
            answer["error"] = "no_free_port";
            answer["ports"] = fw::OrderedJson::array({none->first, none->last});
        }
        fw::resolve_command(inv, answer);
    });
}

void obs_set_project(fw::Invocation& inv) {
    answer_guarded(inv, [&] {
        auto hub = fw::command_state<ObsHub>(inv);
        std::string project = fw::command_arg<std::string>(inv, "project");
        // Served as it stands to every broadcast page, which reads it as JSON.
        if (!fw::json_depth_within(project))
            return fw::reject_command(inv, "invalid args `project` for command `obs_set_project`: " + fw::too_deep_text());
        // Text that is not an object with an expressions array yields an empty set, which is
        // passed on as it is.
        hub->retain_images(collect_referenced_image_ids(project));
        hub->set_project(std::move(project));
        hub->broadcast(kEventProject, "1");
        fw::resolve_command(inv, nullptr);
    });
}

void obs_put_image(fw::Invocation& inv) {
    answer_guarded(inv, [&] {
        auto hub = fw::command_state<ObsHub>(inv);
        const fw::Bytes* bytes = inv.bytes();
        if (!bytes) {
            fw::reject_command(inv, "esperava os bytes da imagem");
            return;
        }
        auto id = inv.header("x-id");
        // A missing header and an id that fails the length or character check get the same
        // rejection.
        if (!id || !usable_image_id(*id)) {
            fw::reject_command(inv, "faltou o id da imagem");
            return;
        }
        hub->put_image(std::move(*id), image_mime_from_header(inv.header("x-mime")), *bytes);
        fw::resolve_command(inv, nullptr);
    });
}

void obs_levels(fw::Invocation& inv) {
    answer_guarded(inv, [&] {
        auto hub = fw::command_state<ObsHub>(inv);
        const float level = fw::command_arg<float>(inv, "level");
        const float centroid = fw::command_arg<float>(inv, "centroid");
        std::string data = format_levels(level, centroid);
        // The "taken" trace pairs with the "written" trace each event stream records once the
        // batch holding this level has gone out.
        if (level_trace_on()) trace_level("taken", data);
        hub->broadcast(kEventLevels, std::move(data));
        fw::resolve_command(inv, nullptr);
    });
}

void register_obs_commands(CommandTable& table) {
    // All five are at-once commands; add returns the table so the registrations chain.
    table.add("obs_info", CommandKind::at_once, obs_info)
        .add("obs_set_project", CommandKind::at_once, obs_set_project)
        .add("obs_put_image", CommandKind::at_once, obs_put_image)
        .add("obs_levels", CommandKind::at_once, obs_levels)
        .add("obs_camera", CommandKind::at_once, obs_camera);
}

}  // namespace vz::obs

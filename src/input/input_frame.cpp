#include "input/input_frame.h"

#include <algorithm>
#include <array>

namespace vz::input {

namespace {

constexpr std::array<const char*, 256> make_key_table() {
    std::array<const char*, 256> t{};
    constexpr const char* digits[] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                      "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
    constexpr const char* numpad[] = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                      "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};
    constexpr const char* letters[] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                                       "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
                                       "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
    constexpr const char* fkeys[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10",
                                     "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20"};
    for (int i = 0; i < 10; ++i) t[48 + i] = digits[i], t[96 + i] = numpad[i];
    for (int i = 0; i < 26; ++i) t[65 + i] = letters[i];
    for (int i = 0; i < 20; ++i) t[112 + i] = fkeys[i];
    t[8] = "Backspace", t[9] = "Tab", t[13] = "Enter", t[20] = "CapsLock", t[27] = "Escape", t[32] = "Space";
    t[33] = "PageUp", t[34] = "PageDown", t[35] = "End", t[36] = "Home";
    t[37] = "ArrowLeft", t[38] = "ArrowUp", t[39] = "ArrowRight", t[40] = "ArrowDown";
    t[45] = "Insert", t[46] = "Delete";
    t[91] = "MetaLeft", t[92] = "MetaRight";
    t[106] = "NumpadMultiply", t[107] = "NumpadAdd", t[109] = "NumpadSubtract";
    t[110] = "NumpadDecimal", t[111] = "NumpadDivide", t[146] = "NumpadEqual";
    t[160] = "ShiftLeft", t[161] = "ShiftRight", t[162] = "ControlLeft", t[163] = "ControlRight";
    t[164] = "AltLeft", t[165] = "AltRight";
    t[186] = "Semicolon", t[187] = "Equal", t[188] = "Comma", t[189] = "Minus";
    t[190] = "Period", t[191] = "Slash", t[192] = "Backquote";
    t[219] = "BracketLeft", t[220] = "Backslash", t[221] = "BracketRight", t[222] = "Quote";
    return t;
}

constexpr auto kKeyCodeNames = make_key_table();

void append_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += nlohmann::json(items[i]).dump();
    }
    out += ']';
}

}  // namespace

const char* key_code_name(int vk) {
    if (vk < 0 || vk > 255) return nullptr;
    return kKeyCodeNames[static_cast<std::size_t>(vk)];
}

std::string InputFrame::to_json() const {
    std::string out = "{\"keys\":";
    append_list(out, keys);
    out += ",\"buttons\":";
    append_list(out, buttons);
    out += moving ? ",\"moving\":true}" : ",\"moving\":false}";
    return out;
}

nlohmann::json InputFrame::to_value() const {
    return {{"keys", keys}, {"buttons", buttons}, {"moving", moving}};
}

std::optional<InputFrame> FrameTracker::pass(const platform::InputSnapshot& snap, Clock::time_point now) {
    InputFrame frame;
    for (int vk = 0; vk < 256; ++vk) {
        if (!snap.keys.test(static_cast<std::size_t>(vk))) continue;
        if (const char* name = key_code_name(vk)) frame.keys.emplace_back(name);
    }
    std::sort(frame.keys.begin(), frame.keys.end());
    frame.keys.erase(std::unique(frame.keys.begin(), frame.keys.end()), frame.keys.end());

    // A cursor that cannot be read counts as being at (0, 0).
    const auto pos = snap.cursor.value_or(platform::InputSnapshot::Point{});
    if (previous_ && *previous_ != pos) last_move_ = now;
    previous_ = pos;
    // A clock reading before the last movement counts as no time passed.
    frame.moving = now < last_move_ || now - last_move_ < kMovingWindow;

    if (snap.left) frame.buttons.emplace_back("left");
    if (snap.right) frame.buttons.emplace_back("right");
    if (snap.middle) frame.buttons.emplace_back("middle");

    if (frame == last_sent_) return std::nullopt;
    last_sent_ = frame;
    return frame;
}

}  // namespace vz::input

// Global input state on X11: XQueryKeymap for the keys, XQueryPointer for the buttons
// and the cursor. Two round trips to the X server per poll; no focus, grab or hook.
#include <X11/Xlib.h>

#include <array>
#include <cstdlib>

#include "platform/input_source.h"

namespace vz::platform {

namespace {

// Linux input codes (linux/input-event-codes.h) to virtual-key codes.
constexpr std::array<unsigned char, 256> make_evdev_table() {
    std::array<unsigned char, 256> t{};
    t[1] = 27;  // Esc
    for (int i = 0; i < 9; ++i) t[2 + i] = static_cast<unsigned char>('1' + i);
    t[11] = '0';
    t[12] = 189, t[13] = 187, t[14] = 8, t[15] = 9;  // minus, equal, backspace, tab
    const char top[] = "QWERTYUIOP";
    for (int i = 0; i < 10; ++i) t[16 + i] = static_cast<unsigned char>(top[i]);
    t[26] = 219, t[27] = 221, t[28] = 13, t[29] = 162;  // brackets, enter, left ctrl
    const char home[] = "ASDFGHJKL";
    for (int i = 0; i < 9; ++i) t[30 + i] = static_cast<unsigned char>(home[i]);
    t[39] = 186, t[40] = 222, t[41] = 192, t[42] = 160, t[43] = 220;  // ; ' ` lshift backslash
    const char bottom[] = "ZXCVBNM";
    for (int i = 0; i < 7; ++i) t[44 + i] = static_cast<unsigned char>(bottom[i]);
    t[51] = 188, t[52] = 190, t[53] = 191, t[54] = 161;  // comma, period, slash, rshift
    t[55] = 106, t[56] = 164, t[57] = 32, t[58] = 20;    // kp*, lalt, space, caps lock
    for (int i = 0; i < 10; ++i) t[59 + i] = static_cast<unsigned char>(112 + i);  // F1..F10
    t[69] = 144, t[70] = 145;                                                     // num lock, scroll lock
    t[71] = 103, t[72] = 104, t[73] = 105, t[74] = 109;                           // kp 7 8 9 -
    t[75] = 100, t[76] = 101, t[77] = 102, t[78] = 107;                           // kp 4 5 6 +
    t[79] = 97, t[80] = 98, t[81] = 99, t[82] = 96, t[83] = 110;                  // kp 1 2 3 0 .
    t[86] = 226;                                                                  // the ISO extra key
    t[87] = 122, t[88] = 123;                                                     // F11, F12
    t[89] = 193;                                                                  // ABNT /?
    t[96] = 13, t[97] = 163, t[98] = 111, t[99] = 44, t[100] = 165;  // kp enter, rctrl, kp /, print, ralt
    t[102] = 36, t[103] = 38, t[104] = 33, t[105] = 37, t[106] = 39;  // home up pgup left right
    t[107] = 35, t[108] = 40, t[109] = 34, t[110] = 45, t[111] = 46;  // end down pgdn insert delete
    t[117] = 146, t[119] = 19;                                        // kp =, pause
    t[121] = 194;                                                     // ABNT keypad separator
    t[125] = 91, t[126] = 92, t[127] = 93;                            // meta left/right, menu
    for (int i = 0; i < 12; ++i) t[183 + i] = static_cast<unsigned char>(124 + i);  // F13..F24
    return t;
}

constexpr auto kEvdevToVk = make_evdev_table();

class X11Input final : public InputSource {
public:
    explicit X11Input(Display* d) : display_(d), root_(DefaultRootWindow(d)) {}
    ~X11Input() override { XCloseDisplay(display_); }

    InputSnapshot poll() override {
        InputSnapshot s;
        char map[32];
        XQueryKeymap(display_, map);
        for (unsigned code = 8; code < 256; ++code) {
            if (map[code / 8] & (1 << (code % 8))) {
                if (int vk = vk_from_x11_keycode(code)) s.keys.set(static_cast<std::size_t>(vk));
            }
        }
        Window root_ret = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // False only says the pointer is on another screen; the root position holds.
        XQueryPointer(display_, root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
        if (root_ret != 0) s.cursor = InputSnapshot::Point{rx, ry};
        s.left = mask & Button1Mask;
        s.middle = mask & Button2Mask;
        s.right = mask & Button3Mask;
        return s;
    }

private:
    Display* display_;
    Window root_;
};

}  // namespace

int vk_from_x11_keycode(unsigned keycode) {
    if (keycode < 8 || keycode > 255) return 0;
    return kEvdevToVk[keycode - 8];
}

std::unique_ptr<InputSource> open_system_input(std::string& error) {
    // A connection of its own: Xlib connections are not shared between threads, and
    // the window framework keeps its own on the main thread.
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        const char* name = std::getenv("DISPLAY");
        error = std::string("sem acesso à tela X11 (DISPLAY=") + (name ? name : "") + ")";
        return nullptr;
    }
    return std::make_unique<X11Input>(d);
}

}  // namespace vz::platform

/*
 * Tests the obs command handlers for setting the project, putting images, levels, camera poses and
 * info, each run through CommandBench against its ObsHub. Listener counts as a connected page so
 * that published events reach it. ForeignLocale installs a comma-decimal locale to show that
 * number output does not follow the process locale. Each test checks the answer's ok flag and
 * payload text, then what the hub stored or published. The last test registers the handlers in a
 * CommandTable and calls them through invoke_handler.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <regex>

#include "commands/dispatcher.h"
#include "obs_server/commands.h"
#include "obs_server/level_trace.h"
#include "obs_server/pose.h"
#include "obs_test_support.h"

using obs_test::CommandBench;
using vz::fw::Bytes;
using vz::fw::Json;
using vz::obs::RecvStatus;

namespace {

// A receiver that counts as a connected page, so publishing is not gated away.
struct Listener {
    // Raises clients for the Listener's lifetime and lowers it in the destructor, so the hub
    // publishes only while a Listener exists.
    explicit Listener(vz::obs::ObsHub& hub) : hub(hub), rx(hub.subscribe()) { hub.clients.fetch_add(1); }
    ~Listener() { hub.clients.fetch_sub(1); }
    // Returns nullopt for anything but a message, so a lag report or a close reads as no message.
    std::optional<vz::obs::HubMessage> next() {
        auto r = rx.try_recv();
        if (r.status != RecvStatus::Message) return std::nullopt;
        return r.value;
    }
    vz::obs::ObsHub& hub;
    vz::obs::HubReceiver rx;
};

// Decimal comma and digit grouping, whatever locales the machine has installed.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

class ForeignLocale {
public:
    // Saves the current C++ locale and then installs the facet globally. The destructor restores
    // both this and the C locale.
    ForeignLocale() : saved_(std::locale()) {
        std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
        // Reads the C locale's name before changing it; if the query returns null, saved_c_ keeps
        // "C".
        if (const char* c = std::setlocale(LC_ALL, nullptr)) saved_c_ = c;
        std::setlocale(LC_ALL, "pt_BR.UTF-8");  // where installed; the facet above applies regardless
    }
    ~ForeignLocale() {
        std::locale::global(saved_);
        std::setlocale(LC_ALL, saved_c_.c_str());
    }

private:
    std::locale saved_;
    std::string saved_c_ = "C";
};

}  // namespace

// Collects every string inside an array that is a value of expressions[*].layers. Any other shape,
// including text that is not JSON, gives an empty set rather than an error.
TEST(ObsCommands, CollectsReferencedImageIds) {
    using Set = std::unordered_set<std::string>;
    struct Case { const char* text; Set ids; };
    const Case cases[] = {
        {"null", {}},
        {"not json at all", {}},
        {"[1,2]", {}},
        {R"({"expressions": 5})", {}},
        {R"({"expressions": [{"layers": {"base": ["a", "b"], "eyes": ["b"]}}, {"layers": {"x": ["a", "c"]}}]})",
         {"a", "b", "c"}},
        // Only arrays of strings count; everything else is skipped without failing.
        {R"({"expressions": [7, {"layers": []}, {"layers": {"base": "solo", "m": [1, null, ["n"], {"o": "p"}, "q"]}}]})",
         {"q"}},
        {R"({"expressions": [{"layers": {"Base": ["Id", "id", "id with space/slash"]}}]})",
         {"Id", "id", "id with space/slash"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vz::obs::collect_referenced_image_ids(c.text), c.ids);
    }
}

// Setting a project drops the images it does not reference, stores the text verbatim, and
// publishes project with the data 1. Unknown arguments such as extra are ignored.
TEST(ObsCommands, SetProjectKeepsOnlyReferencedImagesStoresTextAndPublishes) {
    CommandBench b;
    Listener page(*b.hub);
    for (const char* id : {"a", "b", "c"}) b.hub->put_image(id, "image/png", {1, 2});

    const std::string project = R"({"expressions":[{"layers":{"base":["a"],"eyes":["a","c"],"mouth":"b"}}]})";
    auto answer = b.call(vz::obs::obs_set_project, "obs_set_project", Json{{"project", project}, {"extra", 1}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, "null");
    auto ids = b.hub->image_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(b.hub->project(), project);
    auto msg = page.next();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->event, "project");
    EXPECT_EQ(msg->data, "1");

    // Text that is not a project still replaces the old one, as received, and empties the images.
    answer = b.call(vz::obs::obs_set_project, "obs_set_project", Json{{"project", "{broken"}});
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(b.hub->image_ids().empty());
    EXPECT_EQ(b.hub->project(), "{broken");
    EXPECT_TRUE(page.next());

    // A project that is not a string is refused with a type error, and the stored project stays as
    // it was.
    answer = b.call(vz::obs::obs_set_project, "obs_set_project", Json{{"project", 5}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload,
              "invalid args `project` for command `obs_set_project`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(b.hub->project(), "{broken");
}

TEST(ObsCommands, PutImageChecksIdAndMime) {
    struct Case {
        std::optional<std::string> id, mime;
        const char* error;     // nullptr: stored
        const char* stored_mime;
    };
    // 64 characters is the longest id accepted here; 65 is refused.
    const std::string id64(64, 'i'), id65(65, 'i');
    // A type is sent back as a response header: a longer one than any real image type
    // falls back rather than being stored and then refused by the server.
    const std::string mime127 = "image/" + std::string(121, 'x'), mime128 = mime127 + "x";
    const std::string mime100k = "image/" + std::string(100 * 1024, 'x');
    // In these cases, an unusable mime type is never refused: it is stored as
    // application/octet-stream. That covers uppercase, a non-image type, an empty subtype, ';',
    // spaces, tabs, CRLF, non-ASCII and too much length. A bad id is refused instead: empty,
    // absent, 65 long, non-ASCII, or containing a line break.
    const Case cases[] = {
        {"img1", "image/png", nullptr, "image/png"},
        {"img1", "image/svg+xml", nullptr, "image/svg+xml"},
        {"tab\tand space ~", "image/webp", nullptr, "image/webp"},
        {id64, "image/png", nullptr, "image/png"},
        {"img1", "IMAGE/PNG", nullptr, "application/octet-stream"},
        {"img1", "application/pdf", nullptr, "application/octet-stream"},
        {"img1", "image", nullptr, "application/octet-stream"},
        {"img1", "image/", nullptr, "application/octet-stream"},
        {"img1", "image/x;text/html", nullptr, "application/octet-stream"},
        {"img1", "image/png; charset=x", nullptr, "application/octet-stream"},
        {"img1", "image/png\t", nullptr, "application/octet-stream"},
        {"img1", "image/png\r\nx-a: b", nullptr, "application/octet-stream"},
        {"img1", "image/x-icon", nullptr, "image/x-icon"},
        {"img1", "", nullptr, "application/octet-stream"},
        {"img1", std::nullopt, nullptr, "application/octet-stream"},
        {"img1", "image/p\xC3\xA9", nullptr, "application/octet-stream"},
        {"img1", mime127, nullptr, mime127.c_str()},
        {"img1", mime128, nullptr, "application/octet-stream"},
        {"img1", mime100k, nullptr, "application/octet-stream"},
        {id65, "image/png", "faltou o id da imagem", nullptr},
        {"", "image/png", "faltou o id da imagem", nullptr},
        {std::nullopt, "image/png", "faltou o id da imagem", nullptr},
        {"caf\xC3\xA9", "image/png", "faltou o id da imagem", nullptr},
        {"line\nbreak", "image/png", "faltou o id da imagem", nullptr},
    };
    for (const auto& c : cases) {
        // The mime in the trace is cut to 140 characters so the 100 KiB case does not flood the
        // log.
        SCOPED_TRACE(c.id.value_or("<none>") + " / " + c.mime.value_or("<none>").substr(0, 140));
        CommandBench b;
        std::map<std::string, std::string> headers;
        if (c.id) headers["x-id"] = *c.id;
        if (c.mime) headers["x-mime"] = *c.mime;
        // The body is the raw bytes 7, 8 and 9; the id and the type travel in the x-id and x-mime
        // headers.
        auto answer = b.call(vz::obs::obs_put_image, "obs_put_image", Bytes{7, 8, 9}, headers);
        if (c.error) {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.payload, c.error);
            EXPECT_TRUE(b.hub->image_ids().empty());
        } else {
            EXPECT_TRUE(answer.ok);
            EXPECT_EQ(answer.payload, "null");
            auto img = b.hub->image(*c.id);
            ASSERT_TRUE(img);
            // Compared with == so that the failure message can print only the first 140
            // characters.
            EXPECT_TRUE(img->mime == c.stored_mime) << img->mime.substr(0, 140);
            EXPECT_EQ(*img->bytes, (std::vector<std::uint8_t>{7, 8, 9}));
        }
    }
}

TEST(ObsCommands, PutImageWantsRawBytesAndReplacesById) {
    CommandBench b;
    Listener page(*b.hub);
    // A JSON body instead of raw bytes is refused with its own message.
    auto answer = b.call(vz::obs::obs_put_image, "obs_put_image", Json::object(), {{"x-id", "a"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "esperava os bytes da imagem");

    b.call(vz::obs::obs_put_image, "obs_put_image", Bytes{1}, {{"x-id", "a"}, {"x-mime", "image/png"}});
    // Putting the same id again replaces both the bytes and the type.
    b.call(vz::obs::obs_put_image, "obs_put_image", Bytes{2, 2}, {{"x-id", "a"}, {"x-mime", "image/gif"}});
    auto img = b.hub->image("a");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->mime, "image/gif");
    EXPECT_EQ(*img->bytes, (std::vector<std::uint8_t>{2, 2}));
    EXPECT_FALSE(page.next()) << "putting an image publishes nothing";
}

// Level and centroid are each printed with three decimals, a dot and no grouping, joined by a
// comma. For example, 1234.5678 becomes 1234.568, not 1.234,568, under ForeignLocale.
TEST(ObsCommands, LevelsAreFormattedWithThreeDecimalsInAnyLocale) {
    struct Case { Json level, centroid; const char* data; };
    const Case cases[] = {
        {0.12345, 0.5, "0.123,0.500"},
        {1, 0, "1.000,0.000"},
        {0.0005, 0.9995, "0.001,0.999"},  // the float nearest 0.9995 lies below it
        {-0.25, 1234.5678, "-0.250,1234.568"},
        {1e39, -1e39, "inf,-inf"},
    };
    ForeignLocale foreign;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        CommandBench b;
        Listener page(*b.hub);
        auto answer = b.call(vz::obs::obs_levels, "obs_levels", Json{{"level", c.level}, {"centroid", c.centroid}});
        EXPECT_TRUE(answer.ok);
        auto msg = page.next();
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->event, "levels");
        EXPECT_EQ(msg->data, c.data);
    }
}

// Each trace line holds the stage, the wall-clock time in milliseconds since the epoch with three
// decimals, and only the first value of the data.
TEST(ObsCommands, LevelTraceLineCarriesStageWallClockAndLevelInAnyLocale) {
    ForeignLocale foreign;
    const auto before = std::chrono::system_clock::now();
    testing::internal::CaptureStderr();
    vz::obs::trace_level("taken", "0.668,0.500");
    vz::obs::trace_level("written", "1.000");
    const std::string out = testing::internal::GetCapturedStderr();
    std::smatch m;
    // From "0.668,0.500" only 0.668 is printed, so the part after the comma never appears.
    ASSERT_TRUE(std::regex_match(out, m, std::regex("VZTRACE levels taken (\\d+)\\.\\d{3} 0\\.668\nVZTRACE levels written \\d+\\.\\d{3} 1\\.000\n")))
        << out;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    // The captured milliseconds must fall within a minute of the time taken before the calls.
    EXPECT_NEAR(std::stod(m[1].str()), static_cast<double>(ms), 60000.0);
}

// A missing centroid or a string level is refused. A valid call with no counted page succeeds but
// publishes nothing.
TEST(ObsCommands, LevelsNeedBothNumbersAndAreDroppedWithNoPage) {
    CommandBench b;
    auto answer = b.call(vz::obs::obs_levels, "obs_levels", Json{{"level", 0.5}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "invalid args `centroid` for command `obs_levels`: command obs_levels missing required key centroid");
    answer = b.call(vz::obs::obs_levels, "obs_levels", Json{{"level", "0.5"}, {"centroid", 0}});
    EXPECT_FALSE(answer.ok);

    auto rx = b.hub->subscribe();  // subscribed, but no page counted
    answer = b.call(vz::obs::obs_levels, "obs_levels", Json{{"level", 0.5}, {"centroid", 0.5}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(ObsCommands, InfoGivesTheLinkOnceAPortIsBound) {
    CommandBench b;
    auto answer = b.call(vz::obs::obs_info, "obs_info", Json::object());
    EXPECT_TRUE(answer.ok);
    // "url" then "clients": the order is part of the answer, so the bytes are compared.
    EXPECT_EQ(answer.payload, R"({"url":null,"clients":0})");

    b.hub->set_port(7655);
    b.hub->clients = 2;
    answer = b.call(vz::obs::obs_info, "obs_info", Json::object());
    EXPECT_EQ(answer.payload, R"({"url":"http://127.0.0.1:7655/obs","clients":2})");
}

TEST(ObsCommands, InfoSaysWhyThereIsNoLinkWhenEveryPortWasTaken) {
    CommandBench b;
    // set_no_free_port records the first and last port tried, and info then adds the error and
    // both ends of that range.
    b.hub->set_no_free_port(7654, 7663);
    auto answer = b.call(vz::obs::obs_info, "obs_info", Json::object());
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, R"({"url":null,"clients":0,"error":"no_free_port","ports":[7654,7663]})");
}

// An Invocation with no states set: the handler answers with an error through reply instead of
// throwing.
TEST(ObsCommands, MissingHubIsRefusedNotThrown) {
    vz::fw::Invocation inv;
    inv.name = "obs_info";
    std::string error;
    inv.reply = std::make_shared<vz::fw::Reply>([&](bool ok, std::string text) { if (!ok) error = text; });
    vz::obs::obs_info(inv);
    EXPECT_EQ(error, "state not available to command obs_info");
}

// ---- pose relay --------------------------------------------------------------

namespace {
// The base pose gives every required key once, with integer numbers.
const std::string kPose = R"({"active":true,"face":true,"x":20,"y":-7,"roll":0,"mouth":0.5,"closed":false})";
// Numbers come back as shortest floats, x clamped from 20 to 8 and y from -7 to -6. The missing
// yaw, pitch, blinkL and blinkR are filled with 0.0, and keys are written in a fixed order.
const std::string kRelayed =
    R"({"active":true,"face":true,"x":8.0,"y":-6.0,"roll":0.0,"mouth":0.5,"closed":false,"yaw":0.0,"pitch":0.0,"blinkL":0.0,"blinkR":0.0})";

// Inserts extra members just before the pose's closing brace.
std::string with(const std::string& extra) { return kPose.substr(0, kPose.size() - 1) + extra + "}"; }
// Inserts spaces before the closing brace until the text reaches size bytes; size must not be
// smaller than the text.
std::string padded_to(std::string text, std::size_t size) {
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
}
}  // namespace

// A frame is relayed only with the exact keys, each once and with the right JSON type, and finite
// float values. Only JSON white space may surround it, and it may be at most 512 bytes; values are
// clamped, for example roll -12.5 to -12 and yaw -30 to -25.
TEST(ObsCamera, RelaysOnlyAStrictlyFormedPose) {
    struct Case { std::string frame; std::optional<std::string> relayed; };
    const Case cases[] = {
        {kPose, kRelayed},
        {" \t\r\n" + kPose + "\n ", kRelayed},
        {with(R"(,"yaw":-30,"pitch":18.5,"blinkL":1.5,"blinkR":-0.2)"),
         R"({"active":true,"face":true,"x":8.0,"y":-6.0,"roll":0.0,"mouth":0.5,"closed":false,"yaw":-25.0,"pitch":18.0,"blinkL":1.0,"blinkR":0.0})"},
        {R"({"closed":true,"mouth":-1,"roll":-12.5,"y":5.999,"x":-5.65,"face":false,"active":false,"pitch":1e-7})",
         R"({"active":false,"face":false,"x":-5.65,"y":5.999,"roll":-12.0,"mouth":0.0,"closed":true,"yaw":0.0,"pitch":1e-7,"blinkL":0.0,"blinkR":0.0})"},
        {with(R"(,"extra":1)"), std::nullopt},
        {with(R"(,"x":1)"), std::nullopt},                                 // key given twice
        {R"({"active":true,"face":true,"x":1,"y":1,"roll":0,"mouth":0.5,"closed":0})", std::nullopt},
        {R"({"active":true,"face":true,"x":1,"y":1,"roll":0,"mouth":null,"closed":false})", std::nullopt},
        {R"({"active":true,"face":true,"x":"1","y":1,"roll":0,"mouth":0,"closed":false})", std::nullopt},
        {R"({"active":true,"face":true,"x":1,"y":1,"roll":0,"closed":false})", std::nullopt},  // mouth missing
        {with(R"(,"yaw":1e39)"), std::nullopt},                             // infinite as a float
        {with(R"(,"yaw":1e400)"), std::nullopt},                            // beyond even a double
        {with(R"(,"yaw":{"v":1})"), std::nullopt},
        {with(R"(,"yaw":[1])"), std::nullopt},
        {kPose + "x", std::nullopt},
        {kPose + kPose, std::nullopt},
        {kPose + "\f", std::nullopt},                                     // not JSON white space
        {"[true,true,1,1,0,0.5,false]", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
        {padded_to(kPose, 512), kRelayed},
        {padded_to(kPose, 513), std::nullopt},
    };
    ForeignLocale foreign;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        CommandBench b;
        Listener page(*b.hub);
        auto answer = b.call(vz::obs::obs_camera, "obs_camera", Json{{"frame", c.frame}});
        // Bad frames are still answered ok with null; they are simply not relayed.
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.payload, "null");
        auto msg = page.next();
        if (c.relayed) {
            ASSERT_TRUE(msg);
            EXPECT_EQ(msg->event, "camera");
            EXPECT_EQ(msg->data, *c.relayed);
        } else {
            EXPECT_FALSE(msg) << msg->data;
        }
    }
}

TEST(ObsCamera, RefusesOnlyAMissingOrNonTextFrame) {
    CommandBench b;
    auto answer = b.call(vz::obs::obs_camera, "obs_camera", Json{{"frame", Json::object()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "invalid args `frame` for command `obs_camera`: invalid type: map, expected a string");
    answer = b.call(vz::obs::obs_camera, "obs_camera", Json::object());
    EXPECT_FALSE(answer.ok);
    // With no page connected the pose is dropped by the hub, and the page still hears null.
    answer = b.call(vz::obs::obs_camera, "obs_camera", Json{{"frame", kPose}});
    EXPECT_TRUE(answer.ok);
}

// Prints the fewest digits that read back as the same float, always with a point or an exponent.
// For example, 1/3 gives 0.33333334 and 1e-7 stays 1e-7.
TEST(ObsNumbers, ShortestFloatTextReadsBackExactly) {
    struct Case { float v; const char* text; };
    const Case cases[] = {
        {8.0f, "8.0"}, {-5.65f, "-5.65"}, {0.0f, "0.0"}, {-0.0f, "-0.0"}, {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"}, {1e-7f, "1e-7"}, {1.5e-6f, "1.5e-6"}, {25.0f, "25.0"},
    };
    ForeignLocale foreign;
    for (const auto& c : cases) {
        EXPECT_EQ(vz::obs::shortest_float(c.v), c.text);
        // Parsing the text as a double and narrowing it must give back exactly the original float.
        EXPECT_EQ(static_cast<float>(Json::parse(vz::obs::shortest_float(c.v)).get<double>()), c.v);
    }
}

// names lists the commands sorted. These handlers answer before invoke_handler returns, so the
// answer can be checked right after the call.
TEST(ObsCommands, RegisteredInTheCommandTableAndAnsweredAtOnce) {
    vz::CommandTable table;
    vz::obs::register_obs_commands(table);
    EXPECT_EQ(table.names(), (std::vector<std::string>{"obs_camera", "obs_info", "obs_levels", "obs_put_image",
                                                        "obs_set_project"}));
    CommandBench b;
    vz::fw::Runtime runtime(1);
    Listener page(*b.hub);
    struct Case { std::string name; Json args; bool ok; std::string payload; };
    const Case cases[] = {
        {"obs_levels", Json{{"level", 1}, {"centroid", 0}, {"extra", "ignored"}}, true, "null"},
        {"obs_levels", Json{{"level", true}, {"centroid", 0}}, false,
         "invalid args `level` for command `obs_levels`: invalid type: boolean `true`, expected f32"},
        {"obs_info", Json::object(), true, R"({"url":null,"clients":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        obs_test::Answer answer;
        vz::fw::Invocation inv;
        inv.name = c.name;
        inv.payload = c.args;
        inv.states = &b.states;
        inv.reply = std::make_shared<vz::fw::Reply>([&](bool ok, std::string text) {
            answer = {true, ok, std::move(text)};
        });
        EXPECT_TRUE(vz::invoke_handler(table, runtime, std::move(inv)));
        EXPECT_TRUE(answer.answered) << "at-once bodies answer before the handler returns";
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.payload, c.payload);
    }
    // Only the first obs_levels call publishes; the second was refused before reaching the hub.
    auto msg = page.next();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->data, "1.000,0.000");
}

/*
 * These tests check two platform graphics helpers. has_gpu_render_node is given a temporary
 * directory and reports a GPU only once it holds a renderD-named entry that opens as a file; a
 * display node or a directory with that name is not enough. set_rendering_environment sets the
 * CPU-rendering variable to "1" only when there is no GPU, and keeps a value the user already set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/graphics.h"
#include "test_env.h"

namespace fs = std::filesystem;
using vz::platform::has_gpu_render_node;
using vz::platform::set_rendering_environment;

TEST(Graphics, ARenderNodeThatOpensIsAGpu) {
    vz::test::TempDir tmp("vz-dri");
    EXPECT_FALSE(has_gpu_render_node(tmp.path() / "missing"));
    EXPECT_FALSE(has_gpu_render_node(tmp.path()));
    std::ofstream(tmp.path() / "card0") << "";
    EXPECT_FALSE(has_gpu_render_node(tmp.path())) << "a display node alone renders nothing here";
    fs::create_directory(tmp.path() / "renderD129");
    EXPECT_FALSE(has_gpu_render_node(tmp.path())) << "not a node that opens";
    std::ofstream(tmp.path() / "renderD128") << "";
    EXPECT_TRUE(has_gpu_render_node(tmp.path()));
}

namespace {
// Turns an unset variable into nullopt so it compares directly with a case's expected optional.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
}  // namespace

TEST(Graphics, SoftwareDrawingPaintsLayersWithTheCpu) {
    struct Case {
        bool gpu;
        std::optional<std::string> user, expected;
    };
    // Without a GPU and no user value the variable becomes "1"; with a GPU it stays unset; a
    // user's "0" is kept even without a GPU.
    const Case cases[] = {
        {false, std::nullopt, "1"},
        {true, std::nullopt, std::nullopt},
        {false, "0", "0"},  // the user's own choice stays
    };
    for (const Case& c : cases) {
        vz::test::EnvVar cpu("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.user);
        set_rendering_environment(c.gpu);
        EXPECT_EQ(env("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), c.expected) << "gpu " << c.gpu;
    }
}

#include <gtest/gtest.h>

#include <sched.h>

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

TEST(Graphics, UsableCoresFollowTheAffinity) {
    unsigned all = vz::platform::usable_cores();
    EXPECT_GE(all, 1u);
    cpu_set_t saved, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(vz::platform::usable_cores(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(vz::platform::usable_cores(), all);
}

namespace {
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
}  // namespace

TEST(Graphics, SoftwareDrawingPaintsWithTheCpuAndAtMostFourRasterThreads) {
    struct Case {
        bool gpu;
        unsigned cores;
        std::optional<std::string> user_threads, user_cpu;
        std::optional<std::string> threads, cpu;
    };
    const Case cases[] = {
        {false, 8, std::nullopt, std::nullopt, "4", "1"},
        {true, 16, std::nullopt, std::nullopt, "4", std::nullopt},
        {false, 4, std::nullopt, std::nullopt, std::nullopt, "1"},  // a thread a core already
        {false, 2, std::nullopt, std::nullopt, std::nullopt, "1"},
        {false, 8, "8", "0", "8", "0"},  // the user's own choice stays
    };
    for (const Case& c : cases) {
        vz::test::EnvVar threads("LP_NUM_THREADS", c.user_threads);
        vz::test::EnvVar cpu("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.user_cpu);
        set_rendering_environment(c.gpu, c.cores);
        EXPECT_EQ(env("LP_NUM_THREADS"), c.threads) << "gpu " << c.gpu << ", " << c.cores << " cores";
        EXPECT_EQ(env("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), c.cpu) << "gpu " << c.gpu << ", " << c.cores << " cores";
    }
}

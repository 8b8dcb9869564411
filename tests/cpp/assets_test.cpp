#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "framework/assets.h"

using vz::fw::AssetTable;
using vz::fw::resolve_embedded_asset;

namespace {

std::vector<std::uint8_t> compress(const std::string& text) { return vz::fw::brotli_compress(text); }

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

AssetTable sample_table() {
    auto broken = compress("<html>truncated page</html>");
    broken.resize(broken.size() / 2);
    return AssetTable::from_files({
        {"/index.html", compress("<html>main</html>")},
        {"/palco.html", compress("<html>palco</html>")},
        {"/assets/engine-AB12.js", compress("export const x = 1;")},
        {"/assets/app-X.css", compress("body{}")},
        {"/assets/icon-Q.png", compress(kPng)},
        {"/assets/font-a.woff", compress("wOFFdata")},
        {"/assets/font-b.woff2", compress("wOF2data")},
        {"/camera/wasm/vision.wasm", compress(std::string("\0asm\1\0\0\0", 8))},
        {"/camera/origin.json", compress("{\"package\":\"x\"}")},
        {"/assets/pic.svg", compress("<svg xmlns='http://www.w3.org/2000/svg'/>")},
        {"/broken.html", broken},
    });
}

}  // namespace

TEST(EmbeddedAssets, ResolvesByTheServingRules) {
    const auto table = sample_table();
    struct Case { const char* path; const char* body; const char* mime; bool csp; };
    const Case cases[] = {
        {"/", "<html>main</html>", "text/html", true},
        {"", "<html>main</html>", "text/html", true},
        {"/palco", "<html>palco</html>", "text/html", true},
        {"/palco.html", "<html>palco</html>", "text/html", true},
        {"/palco/", "<html>palco</html>", "text/html", true},
        // An unknown path is the main page, typed as the page it is whatever was asked for.
        {"/assets/missing.png", "<html>main</html>", "text/html", true},
        {"/assets/missing.js", "<html>main</html>", "text/html", true},
        {"/assets/missing.css", "<html>main</html>", "text/html", true},
        {"/assets/engine%2DAB12.js", "export const x = 1;", "text/javascript", false},
        {"/assets/app-X.css", "body{}", "text/css", false},
        {"/assets/font-a.woff", "wOFFdata", "application/font-woff", false},
        {"/assets/font-b.woff2", "wOF2data", "application/font-woff", false},
        {"/camera/origin.json", "{\"package\":\"x\"}", "application/json", false},
        {"/assets/pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = resolve_embedded_asset(table, c.path, "default-src 'self'");
        ASSERT_TRUE(r.asset) << r.error;
        EXPECT_EQ(std::string(r.asset->bytes.begin(), r.asset->bytes.end()), c.body);
        EXPECT_EQ(r.asset->mime, c.mime);
        EXPECT_EQ(r.asset->csp.has_value(), c.csp);
    }
    EXPECT_EQ(resolve_embedded_asset(table, "/assets/missing.js", "").asset->path, "/index.html");
    EXPECT_EQ(resolve_embedded_asset(table, "/palco", "").asset->path, "/palco.html");
    auto png = resolve_embedded_asset(table, "/assets/icon-Q.png", "");
    ASSERT_TRUE(png.asset);
    EXPECT_EQ(png.asset->mime, "image/png");
    auto wasm = resolve_embedded_asset(table, "/camera/wasm/vision.wasm", "");
    ASSERT_TRUE(wasm.asset);
    EXPECT_EQ(wasm.asset->mime, "application/wasm");
}

TEST(EmbeddedAssets, DamagedStreamFailsOnlyThatRequest) {
    const auto table = sample_table();
    auto r = resolve_embedded_asset(table, "/broken.html", "");
    EXPECT_FALSE(r.asset);
    EXPECT_NE(r.error.find("Unexpected EOF"), std::string::npos) << r.error;
    EXPECT_TRUE(resolve_embedded_asset(table, "/palco", "").asset);
}

TEST(EmbeddedAssets, NoMainPageIsAnError) {
    auto table = AssetTable::from_files({{"/palco.html", compress("p")}});
    auto r = resolve_embedded_asset(table, "/nothing", "");
    EXPECT_FALSE(r.asset);
    EXPECT_NE(r.error.find("nothing"), std::string::npos);
}

TEST(EmbeddedAssets, PercentDecodingReplacesInvalidUtf8) {
    EXPECT_EQ(vz::fw::percent_decode_lossy("/a%2Db%20c"), "/a-b c");
    EXPECT_EQ(vz::fw::percent_decode_lossy("/bad%FF"), "/bad\xEF\xBF\xBD");
    EXPECT_EQ(vz::fw::percent_decode_lossy("/keep%zz%4"), "/keep%zz%4");
}

TEST(EmbeddedAssets, LargeFilesAreDecompressedOnceAndKept) {
    std::string big(AssetTable::kKeepFrom + 100, 'w');
    big.replace(0, 8, std::string("\0asm\1\0\0\0", 8));
    const auto table = AssetTable::from_files({
        {"/camera/wasm/big.wasm", compress(big)},
        {"/index.html", compress("<html>main</html>")},
    });
    for (int i = 0; i < 3; ++i) {
        auto r = resolve_embedded_asset(table, "/camera/wasm/big.wasm", "");
        ASSERT_TRUE(r.asset) << r.error;
        EXPECT_EQ(std::string(r.asset->bytes.begin(), r.asset->bytes.end()), big);
        EXPECT_EQ(r.asset->mime, "application/wasm");
        ASSERT_TRUE(resolve_embedded_asset(table, "/index.html", "").asset);
    }
    EXPECT_EQ(table.large_decompressions(), 1u) << "the large file is decompressed on its first request only";
}

// Build tool: compresses every file of the built pages with Brotli and writes one
// table blob that the executable links in with .incbin.
//
// Layout (little-endian): "VZA1", u32 count, then per entry u32 path length,
// path, u64 size, u64 offset, u64 compressed size; then the compressed data.
// Entries are sorted by path, so the same input gives the same bytes.
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

static void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
static void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pack_assets <dist-dir> <out.bin>\n";
        return 2;
    }
    fs::path root = argv[1];
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string rel = "/" + fs::relative(e.path(), root).generic_string();
        if (e.path().filename().string().front() == '.') continue;  // build stamps
        paths.push_back(rel);
    }
    std::sort(paths.begin(), paths.end());

    struct Packed { std::string path; std::uint64_t size; std::vector<std::uint8_t> data; bool ok = false; };
    std::vector<Packed> packed(paths.size());
    // Files are compressed in parallel (each into its own slot, so the output does not
    // depend on the order they finish in).
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < paths.size();) {
            const auto& p = paths[i];
            std::ifstream in(root / p.substr(1), std::ios::binary);
            std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), {});
            // Large binaries (WebAssembly, the model) compress nearly as well at a lower
            // quality in a fraction of the time. The face-tracking runtimes (13 MB each)
            // take 11 s apiece at 9 and 2 s at 5, for 6 % more bytes.
            int quality = raw.size() > (8u << 20) ? 5 : raw.size() > (2u << 20) ? 9 : BROTLI_MAX_QUALITY;
            std::size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
            if (cap == 0) cap = raw.size() + 1024;
            std::vector<std::uint8_t> out(cap);
            std::size_t out_size = cap;
            bool ok = BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                            raw.data(), &out_size, out.data());
            out.resize(ok ? out_size : 0);
            packed[i] = {p, raw.size(), std::move(out), ok};
        }
    };
    std::vector<std::thread> pool;
    unsigned n = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    for (unsigned t = 0; t < n; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    for (const auto& p : packed) {
        if (!p.ok) {
            std::cerr << "pack_assets: cannot compress " << p.path << "\n";
            return 1;
        }
    }

    std::vector<std::uint8_t> header;
    header.insert(header.end(), {'V', 'Z', 'A', '1'});
    put_u32(header, static_cast<std::uint32_t>(packed.size()));
    std::size_t header_size = 8;
    for (const auto& p : packed) header_size += 4 + p.path.size() + 24;
    std::uint64_t offset = header_size;
    for (const auto& p : packed) {
        put_u32(header, static_cast<std::uint32_t>(p.path.size()));
        header.insert(header.end(), p.path.begin(), p.path.end());
        put_u64(header, p.size);
        put_u64(header, offset);
        put_u64(header, p.data.size());
        offset += p.data.size();
    }
    fs::path tmp = fs::path(argv[2]).string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
        for (const auto& p : packed)
            out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
        if (!out) {
            std::cerr << "pack_assets: cannot write " << tmp << "\n";
            return 1;
        }
    }
    fs::rename(tmp, argv[2]);
    return 0;
}

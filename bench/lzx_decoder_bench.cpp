// The Amiga LZX decoder on a 50 MB stream packed by the tests' encoder,
// beside libarchive inflating the same bytes from a zip in the same run:
//   taskset -c 14 build/default/bench/lzx_decoder_bench
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/lzx_encoder.h"
#include "xad/detail/lzx_decoder.h"
#include "xad/xadmaster.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kSize = 50'000'000;

// Mixed data from a fixed seed: text from a vocabulary of words, records
// of counters and small numbers as binaries hold them, and some noise.
Bytes Mixed()
{
    static const char* const kWords[] = {"the ",    "archive ", "Amiga ",  "drawer ", "file ",  "and ",    "of ",
                                         "window ", "block ",   "tree ",   "\n",      "match ", "offset ", "length ",
                                         "return ", "struct ",  "int ",    "{\n",     "}\n",    "    ",    "= "};
    std::mt19937 random(11);
    Bytes out;
    out.reserve(kSize + 4096);
    std::uint32_t counter = 0;
    while (out.size() < kSize) {
        const unsigned pick = random() % 100;
        if (pick < 80) {
            for (int i = 0; i < 12; ++i) {
                const char* word = kWords[random() % std::size(kWords)];
                out.insert(out.end(), word, word + std::char_traits<char>::length(word));
            }
        } else if (pick < 95) {
            for (int i = 0; i < 16; ++i, ++counter) {
                const std::uint32_t value[2] = {counter, static_cast<std::uint32_t>(random() % 64)};
                const auto* bytes = reinterpret_cast<const unsigned char*>(value);
                out.insert(out.end(), bytes, bytes + sizeof value);
            }
        } else {
            for (int i = 0; i < 64; ++i) out.push_back(static_cast<unsigned char>(random()));
        }
    }
    out.resize(kSize);
    return out;
}

struct Inputs {
    Bytes data = Mixed();
    Bytes lzx = qbx_test::EncodeLzx(data, {qbx_test::LzxBlocks::Rotation, 1u << 20});
    Bytes zip = Zip(data);

    static Bytes Zip(const Bytes& data)
    {
        Bytes out(data.size() / 2 + (1u << 20));
        std::size_t used = 0;
        archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        archive_write_set_options(a, "zip:compression=deflate");
        if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
            throw std::runtime_error("zip in memory");
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, "data");
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, entry);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(entry);
        archive_write_close(a);
        archive_write_free(a);
        out.resize(used);
        return out;
    }
};

const Inputs& TheInputs()
{
    static const Inputs inputs;
    return inputs;
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Decodes the stream in 1 MiB pieces, its packed bytes read in 64 KiB.
double DecodeLzx(const Inputs& in, Bytes* out)
{
    const auto start = std::chrono::steady_clock::now();
    std::size_t at = 0;
    xad::lzx::Decoder decoder([&](unsigned char* buffer, std::size_t size) -> long {
        const std::size_t n = std::min({size, in.lzx.size() - at, std::size_t{65536}});
        std::copy_n(in.lzx.data() + at, n, buffer);
        at += n;
        return static_cast<long>(n);
    });
    for (std::size_t done = 0; done < in.data.size();) {
        const std::size_t n = std::min(out->size(), in.data.size() - done);
        if (decoder.Decode(out->data(), n) != XADERR_OK) throw std::runtime_error("lzx decode failed");
        done += n;
    }
    return Since(start);
}

double InflateZip(const Inputs& in, Bytes* out)
{
    const auto start = std::chrono::steady_clock::now();
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    archive_read_open_memory(a, in.zip.data(), in.zip.size());
    archive_entry* entry = nullptr;
    if (archive_read_next_header(a, &entry) != ARCHIVE_OK) throw std::runtime_error("zip header");
    std::size_t total = 0;
    for (la_ssize_t n; (n = archive_read_data(a, out->data(), out->size())) > 0;) total += static_cast<std::size_t>(n);
    archive_read_free(a);
    if (total != in.data.size()) throw std::runtime_error("zip data");
    return Since(start);
}

void LzxDecode50MB(benchmark::State& state)
{
    const Inputs& in = TheInputs();
    Bytes out(1u << 20);
    double ours = 0;
    double libarchive = 0;
    for (auto _ : state) {
        const double seconds = DecodeLzx(in, &out);
        state.SetIterationTime(seconds);
        ours += seconds;
        libarchive += InflateZip(in, &out);
    }
    const double megabytes = static_cast<double>(in.data.size()) / 1e6 * static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = megabytes / ours;
    state.counters["libarchive_deflate_MB_per_s"] = megabytes / libarchive;
    state.counters["ratio_vs_libarchive_deflate"] = libarchive / ours;
    state.counters["lzx_packed_MB"] = static_cast<double>(in.lzx.size()) / 1e6;
    state.counters["zip_packed_MB"] = static_cast<double>(in.zip.size()) / 1e6;
}

BENCHMARK(LzxDecode50MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

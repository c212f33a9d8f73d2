// Times the filter's job-language recognition of a first block against
// libmagic's magic_buffer on the same three 1024-byte blocks: the start of a
// PostScript job, of a PCL job and of plain text. Before timing, each block
// is checked to be classified as what it is by both, so a change that makes
// either answer wrong cannot pass as a speed-up.
#include "recognize.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <magic.h>
#include <string_view>

namespace {

constexpr int block_size = 1024;

struct sample {
    std::string_view name;
    std::string_view head;        // the job's first bytes
    std::string_view filler;      // repeated after the head up to the block size
    recognize::language language; // what recognize must answer
    std::string_view magic;       // what magic_buffer's answer must contain
};

constexpr std::array<sample, 3> samples = {{
    {"postscript",
     "%!PS-Adobe-3.0\n%%Creator: groff version 1.22.4\n%%CreationDate: Sun Dec 20 10:00:00 2026\n"
     "%%DocumentNeededResources: font Times-Roman\n%%DocumentSuppliedResources: procset grops 1.22 "
     "4\n"
     "%%Pages: 12\n%%PageOrder: Ascend\n%%DocumentMedia: Default 595 842 0 () ()\n%%Orientation: "
     "Portrait\n"
     "%%EndComments\n%%BeginDefaults\n%%PageMedia: Default\n%%EndDefaults\n%%BeginProlog\n",
     "/m{moveto}bind def /l{lineto}bind def /s{show}bind def /f{findfont exch scalefont "
     "setfont}bind def\n",
     recognize::language::postscript, "PostScript"},
    {"pcl",
     "\x1b"
     "E\x1b&l0O\x1b&l26A\x1b&l1H\x1b&l6D\x1b&a0L\x1b(10U\x1b(s0p12h10v0s0b3T",
     "Quarterly report page 1 of 4: all figures are in thousands of units.\r\n",
     recognize::language::pcl, "PCL"},
    {"text", "Minutes of the meeting of the print room committee\n\n",
     "The queue on the second floor was slow again this week; the operators asked for a second\n"
     "line and a spare toner cartridge. Nobody objected, and the chair closed the item.\n",
     recognize::language::text, "text"},
}};

char blocks[samples.size()][block_size];
// The classification text, as the filter keeps it.
char upper[recognize::text_size];
magic_t cookie;

void fill_block(const sample &s, char *block) {
    int used = 0;
    for (char c : s.head)
        block[used++] = c;
    while (used < block_size) {
        for (char c : s.filler) {
            if (used == block_size)
                break;
            block[used++] = c;
        }
    }
}

bool check_samples() {
    bool ok = true;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        recognize::make_uppercase(blocks[i], block_size, upper);
        const recognize::language language = recognize::recognize(upper);
        const char *kind = magic_buffer(cookie, blocks[i], block_size);
        if (language != samples[i].language) {
            std::fprintf(stderr, "bench_recognize: %.*s block recognised as %d, not %d\n",
                         int(samples[i].name.size()), samples[i].name.data(),
                         static_cast<int>(language), static_cast<int>(samples[i].language));
            ok = false;
        }
        if (!kind || std::string_view(kind).find(samples[i].magic) == std::string_view::npos) {
            std::fprintf(stderr, "bench_recognize: magic_buffer calls the %.*s block \"%s\"\n",
                         int(samples[i].name.size()), samples[i].name.data(),
                         kind ? kind : "(error)");
            ok = false;
        }
    }
    return ok;
}

void bm_recognize(benchmark::State &state, int index) {
    const char *block = blocks[index];
    for (auto _ : state) {
        recognize::make_uppercase(block, block_size, upper);
        benchmark::DoNotOptimize(recognize::recognize(upper));
        benchmark::ClobberMemory();
    }
}

void bm_magic(benchmark::State &state, int index) {
    const char *block = blocks[index];
    for (auto _ : state)
        benchmark::DoNotOptimize(magic_buffer(cookie, block, block_size));
}

} // namespace

int main(int argc, char **argv) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        fill_block(samples[i], blocks[i]);
    // The database is loaded once here, outside every timing.
    cookie = magic_open(MAGIC_NONE);
    if (!cookie || magic_load(cookie, nullptr) != 0) {
        std::fprintf(stderr, "bench_recognize: cannot load the magic database\n");
        return 1;
    }
    if (!check_samples())
        return 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "recognize/%.*s", int(samples[i].name.size()),
                      samples[i].name.data());
        benchmark::RegisterBenchmark(name, bm_recognize, int(i));
        std::snprintf(name, sizeof name, "magic_buffer/%.*s", int(samples[i].name.size()),
                      samples[i].name.data());
        benchmark::RegisterBenchmark(name, bm_magic, int(i));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    magic_close(cookie);
    return 0;
}

// Microbenchmarks of the two hot paths of a full-size run: insert_ordered
// while a list grows to 3,000 entries, and the line reader over a 40 KB
// PHONES.DAT (load_phone_file, which reads every line and appends it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "files/phone_file.h"
#include "phones/data_area.h"
#include "phones/phone_list.h"

namespace {

constexpr int list_size = 3000;

const string_id scratch = named_string(run_string::phone);
const string_id addon_dir = named_string(run_string::addon_dir);

std::vector<std::string> phones(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        char text[13];
        std::snprintf(text, sizeof text, "555-%03d-%04d", i / 10000, i % 10000);
        out.emplace_back(text, 12);
    }
    return out;
}

void fill(benchmark::State& state, const std::vector<std::string>& order) {
    for (auto _ : state) {
        area_reset();
        create_phone_list();
        for (const std::string& p : order) {
            area_try_assign(scratch, reinterpret_cast<const uint8_t*>(p.data()), 12);
            insert_ordered(scratch);
            area_release(scratch);
        }
        benchmark::DoNotOptimize(entry_count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(order.size()));
}

// Ascending: each phone is greater than every entry, so a scan from the
// first position walks the whole list and nothing moves.
void insert_ordered_ascending(benchmark::State& state) { fill(state, phones(list_size)); }

// Descending: each phone goes to position 1, so every entry moves.
void insert_ordered_descending(benchmark::State& state) {
    std::vector<std::string> order = phones(list_size);
    std::reverse(order.begin(), order.end());
    fill(state, order);
}

void insert_ordered_random(benchmark::State& state) {
    std::vector<std::string> order = phones(list_size);
    std::shuffle(order.begin(), order.end(), std::mt19937(1987));
    fill(state, order);
}

// A 40 KB PHONES.DAT of 12-byte phones, CR LF after each, in a scratch
// directory (on tmpfs where there is one, to keep the disk out of it).
struct phone_file_fixture {
    std::string dir;
    int64_t bytes = 0;

    phone_file_fixture() {
        std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        pattern += "/dovrik-micro-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) std::abort();
        dir = name.data();
        std::FILE* f = std::fopen((dir + "/phones.dat").c_str(), "wb");
        if (!f) std::abort();
        for (const std::string& p : phones(40960 / 14)) {
            std::fwrite(p.data(), 1, p.size(), f);
            std::fwrite("\r\n", 1, 2, f);
            bytes += 14;
        }
        std::fclose(f);
    }
    ~phone_file_fixture() {
        std::remove((dir + "/phones.dat").c_str());
        rmdir(dir.c_str());
    }
};

void load_phone_file_40k(benchmark::State& state) {
    phone_file_fixture fixture;
    std::string with_separator = fixture.dir + "/";
    for (auto _ : state) {
        area_reset();
        create_phone_list();
        area_try_assign(addon_dir, reinterpret_cast<const uint8_t*>(with_separator.data()),
                        static_cast<uint16_t>(with_separator.size()));
        if (!load_phone_file(addon_dir)) state.SkipWithError("PHONES.DAT not available");
        benchmark::DoNotOptimize(entry_count());
    }
    state.SetBytesProcessed(state.iterations() * fixture.bytes);
}

}  // namespace

BENCHMARK(insert_ordered_ascending)->Unit(benchmark::kMillisecond);
BENCHMARK(insert_ordered_descending)->Unit(benchmark::kMillisecond);
BENCHMARK(insert_ordered_random)->Unit(benchmark::kMillisecond);
BENCHMARK(load_phone_file_40k)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

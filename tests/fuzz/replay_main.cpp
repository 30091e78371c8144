// Runs a fuzz target over saved inputs, for builds without libFuzzer: each
// argument is a file, or a directory whose files are all run, in name order.
// A property that fails aborts, as under the fuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> inputs_in(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) fuzz::fail("no such input: " + path);
    if (!S_ISDIR(status.st_mode)) return {path};
    std::vector<std::string> files;
    DIR* listing = opendir(path.c_str());
    if (!listing) fuzz::fail("cannot list " + path);
    while (const dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") files.push_back(path + "/" + name);
    }
    closedir(listing);
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::string& file : inputs_in(argv[i])) {
            std::fprintf(stderr, "%s\n", file.c_str());
            const std::string bytes = fuzz::read_file(file);
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    std::printf("%zu inputs replayed\n", count);
    return count == 0 ? 1 : 0;
}

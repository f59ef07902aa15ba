// A fuzz target without libFuzzer: every file named, or found in a directory
// named, on the command line is run once, so that a corpus is a regression test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

int main(int argc, char **argv)
{
    // A target may take stderr over for what the code under test prints.
    std::FILE *const log = stderr;
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
        } else {
            inputs.push_back(arg);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto &path : inputs) {
        // Read and closed before the run, which may count on free descriptors.
        std::vector<std::uint8_t> bytes;
        {
            std::ifstream file(path, std::ios::binary);
            if (!file) {
                std::fprintf(log, "cannot read %s\n", path.c_str());
                return 2;
            }
            bytes.assign(std::istreambuf_iterator<char>(file), {});
        }
        std::fprintf(log, "%s\n", path.filename().c_str());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::fprintf(log, "%zu inputs passed\n", inputs.size());
    // An empty corpus checks nothing.
    return inputs.empty() ? 1 : 0;
}

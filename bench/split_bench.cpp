// split-bench: the cost of stringSplit as texts grow, next to the splitting that copies
// the remainder of the text for every field. Linear work shows as a constant time per
// megabyte; the remainder-copying form grows with the text's size.
//
// Usage: split-bench [MAX_KIB]   (default 1024)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "textUtils.h"

namespace {

// Cuts the first field off a shrinking copy, the obvious way to write it.
void split_by_remainder(const std::string &str, char split, std::vector<std::string> &res)
{
    if (str.empty())
        return;
    std::string strs = str + split;
    size_t pos = strs.find(split);
    while (pos != std::string::npos) {
        res.push_back(strs.substr(0, pos));
        strs = strs.substr(pos + 1);
        pos = strs.find(split);
    }
}

template <typename Split>
double ms_per_mib(Split split, const std::string &text)
{
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> fields;
    split(text, ',', fields);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          start)
                    .count();
    if (fields.empty())
        std::abort();
    return ms * (1024.0 * 1024.0) / (double)text.size();
}

} // namespace

int main(int argc, char **argv)
{
    long max_kib = argc > 1 ? std::atol(argv[1]) : 1024;
    // Fields the size of an RMC field.
    std::printf("%10s %12s %12s  (ms per MiB of text)\n", "KiB", "stringSplit", "remainder");
    for (long kib = 16; kib <= max_kib; kib *= 4) {
        std::string text;
        while (text.size() < (size_t)kib * 1024)
            text += "4807.038,";
        std::printf("%10ld %12.2f %12.2f\n", kib, ms_per_mib(stringSplit, text),
                    ms_per_mib(split_by_remainder, text));
    }
    return 0;
}

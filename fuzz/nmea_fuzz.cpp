// libFuzzer target: the position feed's NMEA path. The input is two bytes that choose
// the receive sizes, then gpsd's stream. The stream goes through the daemon's own code
// (GpsdStream, RmcScanner, position_line) in receives of 1 to 511 bytes, each in a buffer
// of exactly its size, so a read past a receive is caught; the reference reads the same
// stream line by line. A line framed, lost or invented, a position line that differs, or
// a different verdict on whether NMEA or a refusal came aborts like a crash.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nmea.h"
#include "nmea_reference.h"

namespace {

const char stamp[] = "Thu Jan  1 00:00:00 1970";
constexpr size_t receive_max = 511;

// Receive sizes from 1 to 511 bytes, half of them full ones as a busy stream gives.
class ReceiveSizes {
public:
    explicit ReceiveSizes(uint32_t choice) : state_(choice * 2654435761u + 1)
    {
        if (state_ == 0)
            state_ = 1;
    }
    size_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return (state_ & 1) ? receive_max : 1 + (state_ >> 1) % receive_max;
    }

private:
    uint32_t state_;
};

struct Outcome {
    std::vector<std::string> lines;
    std::vector<std::string> positions;
    bool sentence = false;
    bool refusal = false;
};

std::string escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        char hex[8];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

void print(const char *title, const std::vector<std::string> &texts)
{
    std::fprintf(stderr, "%s (%zu):\n", title, texts.size());
    for (const auto &t : texts)
        std::fprintf(stderr, "  %s\n", escaped(t).c_str());
}

[[noreturn]] void differs(const char *what, const std::vector<std::string> &want,
                          const std::vector<std::string> &got)
{
    std::fprintf(stderr, "nmea_fuzz: the feed and the reference differ in %s\n", what);
    print("reference", want);
    print("feed", got);
    std::abort();
}

// One receive's worth of whole lines, as the gpsd thread gets them.
void take(std::string_view lines, Outcome &out)
{
    if (!lines.empty() && lines.back() != '\n')
        differs("framing: lines without their end", {}, {std::string(lines)});
    for (size_t at = 0; at < lines.size();) {
        size_t nl = lines.find('\n', at);
        out.lines.emplace_back(lines.substr(at, nl + 1 - at));
        at = nl + 1;
    }
    RmcScanner scanner(lines);
    Position p{};
    while (scanner.next(p))
        out.positions.push_back(position_line(stamp, p));
    out.sentence = out.sentence || holds_sentence(lines);
    out.refusal = out.refusal || refused_by_gpsd(lines);
}

Outcome through_the_feed(const std::string &stream, uint32_t choice)
{
    GpsdStream framing;
    ReceiveSizes sizes(choice);
    Outcome out;
    for (size_t from = 0; from < stream.size();) {
        size_t n = std::min(sizes.next(), stream.size() - from);
        std::unique_ptr<char[]> chunk(new char[n]);
        std::memcpy(chunk.get(), stream.data() + from, n);
        take(framing.take_lines(chunk.get(), n), out);
        from += n;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t choice = data[0] | (uint32_t)data[1] << 8;
    const std::string stream(reinterpret_cast<const char *>(data) + 2, size - 2);
    const Outcome got = through_the_feed(stream, choice);

    const std::vector<std::string> lines = reference::whole_lines(stream);
    if (got.lines != lines)
        differs("the whole lines", lines, got.lines);
    const std::vector<std::string> positions = reference::position_lines(lines, stamp);
    if (got.positions != positions)
        differs("the position lines", positions, got.positions);
    if (got.sentence != reference::holds_sentence(lines))
        differs("whether NMEA sentences came", lines, {got.sentence ? "yes" : "no"});
    if (got.refusal != reference::holds_refusal(lines))
        differs("whether gpsd refused", lines, {got.refusal ? "yes" : "no"});
    return 0;
}

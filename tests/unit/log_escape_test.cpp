// The escaping of received text for log lines: a pure function over a fixed buffer.
#include <gtest/gtest.h>

#include <string>

#include "cescape.h"
#include "log_escape.h"

namespace {

struct EscapeCase {
    std::string text;
    std::string shown;
};

std::string escaped(const std::string &text, size_t out_size)
{
    std::string out(out_size, '#');
    log_escape(text.c_str(), out.data(), out.size());
    return out;
}

TEST(LogEscape, WritesControlBytesDeleteAndBackslashAsHex)
{
    const EscapeCase cases[] = {
        {"", ""},
        {"StartGPSLocation", "StartGPSLocation"},
        {"ping\r\n", "ping\\x0d\\x0a"},
        {"PING\nvesk: create pc_request_handler thread fail\x1b[2J",
         "PING\\x0avesk: create pc_request_handler thread fail\\x1b[2J"},
        {"\x01\x1f\x20\x7e\x7f", "\\x01\\x1f \x7e\\x7f"},
        {"a\tb", "a\\x09b"},
        {"C:\\dir\\x41", "C:\\x5cdir\\x5cx41"},
        // Bytes above 0x7f are text in some encoding: kept as they are.
        {"\x80\xc3\xa9\xff", "\x80\xc3\xa9\xff"},
        {"%s%n%x", "%s%n%x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(sim::c_escape(c.text));
        std::string out = escaped(c.text, log_escape_size(c.text.size()));
        EXPECT_EQ(sim::c_escape(out.c_str()), sim::c_escape(c.shown));
    }
}

TEST(LogEscape, EveryByteValueTakesItsOwnForm)
{
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE(b);
        std::string text(1, (char)b);
        std::string out = escaped(text, log_escape_size(1));
        bool hex = b < 0x20 || b == 0x7f || b == '\\';
        char want[5];
        snprintf(want, sizeof want, "\\x%02x", b);
        EXPECT_EQ(std::string(out.c_str()), hex ? std::string(want) : text);
        EXPECT_EQ(out[hex ? 4 : 1], '\0');
    }
}

TEST(LogEscape, TheLongestRequestFitsItsBufferWhole)
{
    std::string request(127, '\x1b');
    std::string out = escaped(request, log_escape_size(127));
    ASSERT_EQ(out.size(), 509u);
    EXPECT_EQ(std::string(out.c_str()).size(), 508u);
    EXPECT_EQ(out.back(), '\0');
}

struct ShortCase {
    const char *text;
    size_t out_size;
    std::string shown;
};

// A buffer too small ends the text before the first byte that does not fit whole: an
// escape is never cut, and nothing is written past the buffer.
TEST(LogEscape, ATooSmallBufferEndsBeforeAByteThatDoesNotFit)
{
    const ShortCase cases[] = {
        {"abc", 1, ""},
        {"abc", 3, "ab"},
        {"abc", 4, "abc"},
        {"a\nb", 4, "a"},
        {"a\nb", 5, "a"},
        {"a\nb", 6, "a\\x0a"},
        {"\n", 4, ""},
        {"\n", 5, "\\x0a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(sim::c_escape(c.text) + " in " + std::to_string(c.out_size));
        std::string out(c.out_size + 8, '#');
        log_escape(c.text, out.data(), c.out_size);
        EXPECT_EQ(std::string(out.c_str()), c.shown);
        EXPECT_EQ(out.substr(c.out_size), std::string(8, '#')) << "written past the buffer";
    }
}

} // namespace

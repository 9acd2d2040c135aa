// The position feed's pure text unit: framing of gpsd's stream, GPRMC fixes, the
// position line and the classification of what gpsd sent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gnss_peers.h"
#include "nmea.h"
#include "nmea_expect.h"

using namespace std::string_literals;

namespace {

using Texts = std::vector<std::string>;

// ": latitude = L, longitude = G" for each fix the scanner finds in `text`.
Texts scanned(const std::string &text)
{
    Texts out;
    RmcScanner scanner(text);
    // The loop ends at the first false from next(), so a sentence that gives no fix has to be
    // passed over inside the scanner. Were it reported as false, the cases with a bad sentence
    // ahead of a good one would come out empty.
    Position p{};
    while (scanner.next(p))
        out.push_back(vt::position_suffix({p.latitude, p.longitude}));
    return out;
}

// Puts positions of the test helpers' own type into the text form scanned() gives, so both sides
// compare as printed strings and not as doubles.
Texts suffixes(const std::vector<vt::Position> &positions)
{
    Texts out;
    for (const auto &p : positions)
        out.push_back(vt::position_suffix(p));
    return out;
}

// Receives of the sizes `sizes` gives in turn (the last one repeated), then the rest.
Texts framed_lines(const std::string &text, const std::vector<size_t> &sizes)
{
    // One stream serves all the receives of a text, because it has to carry the unfinished end of
    // one receive over to the next.
    GpsdStream stream;
    Texts out;
    // `from` counts bytes and `i` counts receives. For 1000 bytes, sizes {3, 511} give receives of
    // 3, 511 and 486. The list must not be empty, as sizes.size() - 1 would wrap and the index run
    // past the end, and its last size must not be 0, or the loop would never advance.
    for (size_t from = 0, i = 0; from < text.size(); ++i) {
        size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], text.size() - from);
        // The result is a view, and its lines are copied into strings before the next take_lines
        // call, so nothing here depends on the view outliving that call.
        std::string_view lines = stream.take_lines(text.data() + from, n);
        for (size_t at = 0; at < lines.size();) {
            size_t nl = lines.find('\n', at);
            // The expectation only records a failure and goes on, so the break below is needed:
            // with npos, nl + 1 wraps to 0, `at` returns to the start and the loop never ends.
            EXPECT_NE(nl, std::string_view::npos) << "a line without its end";
            if (nl == std::string_view::npos)
                break;
            // The length takes in the newline: for "ab\ncd\n" the first pass has at 0 and nl 2 and
            // copies 3 bytes, and the second starts at 3.
            out.emplace_back(lines.substr(at, nl + 1 - at));
            at = nl + 1;
        }
        from += n;
    }
    // Bytes still held by the stream for want of a newline are not in the result, which is what
    // lets a caller see that an unfinished line was kept back.
    return out;
}

// The reference for framed_lines: it cuts the text in one piece at each LF, keeps the LF, and
// leaves out what follows the last one. "a\nb\nc" gives "a\n" and "b\n".
Texts whole_lines_of(const std::string &text)
{
    Texts out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl + 1 - at));
    return out;
}

// Receive sizes from 1 to 511 bytes, mostly full ones as a busy stream gives.
std::vector<size_t> random_sizes(std::mt19937 &rng, size_t count)
{
    // Callers pass the text's length as `count`. Each size is at least 1, so the list covers the
    // text even if all were 1, and framed_lines never has to repeat the last size.
    std::vector<size_t> sizes;
    // The raw engine output with % is used instead of a library distribution: the standard fixes
    // the numbers mt19937 gives for a seed but not how a distribution uses them, so a failing
    // round comes back the same everywhere.
    for (size_t i = 0; i < count; ++i)
        sizes.push_back(rng() % 2 ? 511 : 1 + rng() % 511);
    return sizes;
}

// The first `digits` characters are degrees and the rest is minutes: "4807.038" with 2 is 48 +
// 7.038 / 60 = 48.1173. The minutes need a digit on at least one side of the point, so "48.5" is
// 48 degrees and half a minute while "48." and "48" are refused. Length alone is no reason to
// refuse: 300 zeros as minutes are simply 0.
TEST(ToDegrees, TakesDigitsWithAtMostOnePointAndOnlyPlacesOnEarth)
{
    // The degrees take "48", which leaves minutes of "0." with 400 zeros and a 1, that is 1e-401.
    // The smallest positive double is about 4.9e-324, so the number cannot be held even as a
    // denormal.
    const std::string tiny_minutes = "480." + std::string(400, '0') + "1";
    const struct {
        // A std::string and not a C string, because one field has a NUL inside. That literal is
        // written in two pieces so that the 7 after the NUL is not read as part of the octal
        // escape, and its length of 8 is given by hand.
        std::string field;
        size_t digits;
        // The limit itself is allowed: with 90, "9000.000" passes and "9000.001" does not.
        // "9958.800" has minutes below 60 and fails on the limit alone, as 99.98 degrees.
        double limit;
        bool ok;
        // Compared only where `ok` is true; the zeros in the refused cases are fillers.
        double value;
    } cases[] = {
        {"4807.038", 2, 90, true, 48 + 7.038 / 60},
        {"4807.0380", 2, 90, true, 48 + 7.038 / 60},
        {"4807", 2, 90, true, 48 + 7 / 60.0},
        {"4807.", 2, 90, true, 48 + 7 / 60.0},
        {"48.5", 2, 90, true, 48 + 0.5 / 60},
        {"480", 2, 90, true, 48},
        {"01131.000", 3, 180, true, 11 + 31 / 60.0},
        {"0113", 3, 180, true, 11 + 3 / 60.0},
        {"0000.000", 2, 90, true, 0},
        {"00000.0000", 3, 180, true, 0},
        {"9000.000", 2, 90, true, 90},
        {"9000", 2, 90, true, 90},
        {"18000.000", 3, 180, true, 180},
        {"8959.9999", 2, 90, true, 89 + 59.9999 / 60},
        {"17959.9999", 3, 180, true, 179 + 59.9999 / 60},
        {"4859.99999999", 2, 90, true, 48 + 59.99999999 / 60},
        {"48" + std::string(300, '0'), 2, 90, true, 48},
        // Too short: the degrees alone.
        {"", 2, 90, false, 0},
        {"48", 2, 90, false, 0},
        {"011", 3, 180, false, 0},
        // Minutes of 60 or more.
        {"4860", 2, 90, false, 0},
        {"4860.000", 2, 90, false, 0},
        {"4899.999", 2, 90, false, 0},
        {"48" + std::string(400, '9'), 2, 90, false, 0},
        // Past the pole or the antimeridian.
        {"9000.001", 2, 90, false, 0},
        {"9059.000", 2, 90, false, 0},
        {"9958.800", 2, 90, false, 0},
        {"18000.001", 3, 180, false, 0},
        {"18158.800", 3, 180, false, 0},
        // Signs and blanks anywhere.
        {"-0807.038", 2, 90, false, 0},
        {"+4807.038", 2, 90, false, 0},
        {"4-07.038", 2, 90, false, 0},
        {"48-7.038", 2, 90, false, 0},
        {"4807.-38", 2, 90, false, 0},
        {"48 7.038", 2, 90, false, 0},
        {" 4807.038", 2, 90, false, 0},
        {"4807.038 ", 2, 90, false, 0},
        {"4807.03\t8", 2, 90, false, 0},
        // What strtod reads but no receiver sends.
        {"480x1A", 2, 90, false, 0},
        {"0x07.038", 2, 90, false, 0},
        {"481e1", 2, 90, false, 0},
        {"4807.038e0", 2, 90, false, 0},
        {"481e999", 2, 90, false, 0},
        {"48inf", 2, 90, false, 0},
        {"48nan", 2, 90, false, 0},
        {"nan31.000", 3, 180, false, 0},
        // Not digits with at most one point.
        {"4807.0.38", 2, 90, false, 0},
        {"48..", 2, 90, false, 0},
        {"48.", 2, 90, false, 0},
        {"4.807038", 2, 90, false, 0},
        {"4.07", 2, 90, false, 0},
        {"01.31", 3, 180, false, 0},
        {"48ab.cd", 2, 90, false, 0},
        {"x1131.000", 3, 180, false, 0},
        {"4807.038*6A", 2, 90, false, 0},
        {std::string("48\0" "7.038", 8), 2, 90, false, 0},
        // Below a double's range.
        {tiny_minutes, 2, 90, false, 0},
    };
    for (const auto &c : cases) {
        // Some fields run to several hundred characters, so the trace shows only the first 40.
        SCOPED_TRACE("\"" + c.field.substr(0, 40) + "\" with " + std::to_string(c.digits));
        // No accepted case expects -1, so a to_degrees that returned true without storing a result
        // would fail the comparison below.
        double out = -1;
        EXPECT_EQ(to_degrees(c.field, c.digits, c.limit, out), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(out, c.value);
        }
    }
}

// The name counts as a field, so the shortest accepted sentence runs from GPRMC to the date: 10
// fields. A sentence is passed without its '$' and line end, and some accepted ones carry no
// checksum, so none is required. An empty hemisphere field leaves the coordinate positive.
TEST(RmcPosition, GivesAValidFixWithItsHemispheresAndNothingElse)
{
    const double lat = 48 + 7.038 / 60, lon = 11 + 31 / 60.0;
    const struct {
        const char *sentence;
        bool ok;
        // Signed degrees: S makes the latitude negative and W the longitude. The values are not
        // looked at when `ok` is false.
        double latitude, longitude;
    } cases[] = {
        {"GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", true, lat, lon},
        {"GPRMC,123519,A,4807.038,S,01131.000,W,022.4,084.4,230394,003.1,W*6A", true, -lat,
         -lon},
        // The hemisphere letter counts wherever it stands in its field.
        {"GPRMC,123519,A,4807.038,xS,01131.000,Wx,022.4,084.4,230394,,", true, -lat, -lon},
        {"GPRMC,123519,A,4807.038,,01131.000,,,,230394", true, lat, lon},
        {"GPRMC,123519,A,0000.000,S,00000.000,W,,,230394", true, -0.0, -0.0},
        {"GPRMC,123519,A,9000.000,N,18000.000,W,,,230394", true, 90, -180},
        // Exactly 10 fields are enough, 9 are not.
        {"GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394", true, lat, lon},
        {"GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4", false, 0, 0},
        {"GPRMC,123519,A,4807.038,N,01131.000,E", false, 0, 0},
        {"", false, 0, 0},
        // The status must hold an 'A'.
        {"GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", false, 0, 0},
        {"GPRMC,123519,,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", false, 0, 0},
        {"GPRMC,123519,a,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", false, 0, 0},
        {"GPRMC,123519,VA,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", true, lat,
         lon},
        // Each coordinate must be one.
        {"GPRMC,123519,A,,,,,022.4,084.4,230394,,,A*00", false, 0, 0},
        {"GPRMC,123519,A,,N,01131.000,E,022.4,084.4,230394,,,A*00", false, 0, 0},
        {"GPRMC,123519,A,4807.038,N,,E,022.4,084.4,230394,,,A*00", false, 0, 0},
        {"GPRMC,123519,A,4899.999,N,01131.000,E,022.4,084.4,230394,,", false, 0, 0},
        {"GPRMC,123519,A,-0807.038,N,01131.000,E,022.4,084.4,230394,,", false, 0, 0},
        {"GPRMC,123519,A,4807.038,N,18158.800,E,022.4,084.4,230394,,", false, 0, 0},
        // Each coordinate against its own limit: just past the pole, just past 180.
        {"GPRMC,123519,A,9000.001,N,01131.000,E,022.4,084.4,230394,,", false, 0, 0},
        {"GPRMC,123519,A,4807.038,N,18000.001,E,022.4,084.4,230394,,", false, 0, 0},
        // Fields in the wrong places (a position field lost) give nothing.
        {"GPRMC,123519,A,N,4807.038,01131.000,E,022.4,084.4,230394,,", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sentence);
        Position p{-1, -1};
        // For a refused sentence only the return value is checked; what is left in `p` is not part
        // of the expectation.
        ASSERT_EQ(rmc_position(c.sentence, p), c.ok);
        if (!c.ok)
            continue;
        EXPECT_DOUBLE_EQ(p.latitude, c.latitude);
        EXPECT_DOUBLE_EQ(p.longitude, c.longitude);
        // EXPECT_DOUBLE_EQ takes -0.0 and 0.0 as equal, so the sign is compared on its own. It
        // decides the case of S and W at zero degrees, and it shows in the output, where
        // position_line prints -0.
        EXPECT_EQ(std::signbit(p.latitude), std::signbit(c.latitude));
        EXPECT_EQ(std::signbit(p.longitude), std::signbit(c.longitude));
    }
}

// The CR LF at the end matters to the cases below: they cut it off with size() - 2, or put a NUL
// before or inside it. substr(1) drops the '$', and substr(3) drops the talker name as well.
const std::string classic =
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
// 4807.038 is 48 + 7.038 / 60 = 48.1173 and 01131.000 is 11 + 31 / 60 = 11.51666..., printed as
// 11.5167 with six significant digits.
const std::string classic_suffix = ": latitude = 48.1173, longitude = 11.5167";
const std::string south = "$GPRMC,095311.809,A,2712.6373,S,15303.1193,E,0.31,190.37,080407,,,A*7C\r\n";
// 2712.6373 S is -(27 + 12.6373 / 60) = -27.2106, and 15303.1193 E is 153.05198..., which six
// significant digits round to 153.052.
const std::string south_suffix = ": latitude = -27.2106, longitude = 153.052";

// A cut sentence must not be completed from what follows. With '$' after the N, the first part has
// 5 fields and the second begins with an empty name, so neither is a fix. A NUL between CR and LF
// does no harm because the CR has already ended the sentence: the NUL falls on an empty line of
// its own.
TEST(RmcScanner, EndsASentenceAtItsLineEndOrTheNextDollarAndANulSpoilsOnlyItsLine)
{
    const struct {
        const char *name;
        // The texts with a NUL use the s suffix, which keeps the literal's full length; built from
        // a plain C string they would end at the NUL and test nothing after it.
        std::string text;
        Texts found;
    } cases[] = {
        {"one sentence", classic, {classic_suffix}},
        {"empty text", "", {}},
        {"line ends only", "\r\n\n\r", {}},
        {"two in order", classic + south, {classic_suffix, south_suffix}},
        {"V before A", "$GPRMC,123518,V,,,,,,,230394,,,N*53\r\n" + classic, {classic_suffix}},
        {"other talkers and types",
         "$GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*74\r\n"
         "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n",
         {}},
        {"cut short by CR LF, the next line's fields not taken",
         "$GPRMC,1,A,4807.038\r\n,N,01131.000,E,0,0,0,0\r\n" + south, {south_suffix}},
        {"cut short by a lone CR", "$GPRMC,1,A,4807.038\r,N,01131.000,E,0,0,0,0\n", {}},
        {"cut short by a lone LF", "$GPRMC,1,A,4807.038\n,N,01131.000,E,0,0,0,0\n", {}},
        {"cut short by the next '$'",
         "$GPRMC,1,A,4807.038,N$,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n", {}},
        {"two sentences on one line",
         "$GPGSA,A,1,,,,,,,,,,,,,,,*1E" + classic.substr(0, classic.size() - 2) + "\r\n",
         {classic_suffix}},
        {"a line start begins a sentence", classic.substr(1), {classic_suffix}},
        {"so does the text after a CR", "$GPGSA,A,1*1E\r" + classic.substr(1), {classic_suffix}},
        {"a line start inside the talker name", classic.substr(3), {}},
        {"NUL in another line of the batch",
         classic + "$GPGSV,2,1,08\0,01,40\r\n"s + south + classic,
         {classic_suffix, south_suffix, classic_suffix}},
        {"NUL inside a fix spoils that fix only",
         classic + "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W\0*6A\r\n"s +
             south,
         {classic_suffix, south_suffix}},
        {"NUL after the last field", classic.substr(0, classic.size() - 2) + "\0\r\n"s + south,
         {south_suffix}},
        {"NUL between CR and LF spoils nothing", classic.substr(0, classic.size() - 1) + "\0\n"s +
                                                    south,
         {classic_suffix, south_suffix}},
        {"NUL as the first byte", "\0"s + classic + south, {south_suffix}},
        {"a later fix's empty latitude borrows nothing from the one before",
         classic + "$GPRMC,123520,A,,,01131.000,E,0.00,0.00,080407,,,A*00\r\n", {classic_suffix}},
        {"a fix of 9 fields passed over, the next one taken",
         "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4*00\r\n" + south, {south_suffix}},
        {"unfinished last line still scanned", classic + south.substr(0, south.size() - 2),
         {classic_suffix, south_suffix}},
        {"coordinates off the Earth passed over",
         "$GPRMC,1,A,4899.999,N,01131.000,E,0,0,0,0\r\n"
         "$GPRMC,1,A,-0807.038,N,01131.000,E,0,0,0,0\r\n"
         "$GPRMC,1,A,48 7.038,N,01131.000,E,0,0,0,0\r\n"
         "$GPRMC,1,A,9958.800,N,01131.000,E,0,0,0,0\r\n"
         "$GPRMC,1,A,4807.038,N,18158.800,E,0,0,0,0\r\n" +
             classic,
         {classic_suffix}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole list, so a fix that is missing, found twice or out of order fails as
        // well as a wrong value.
        EXPECT_EQ(scanned(c.text), c.found);
    }
}

// The six recordings, sent as the simulated receiver sends them.
std::string recording_stream(const std::string &name)
{
    // Each line gets CR LF put back, the last one too, so the text has no unfinished end.
    std::string text;
    for (const auto &line : vt::recording_lines(vt::nmea_recording(name)))
        text += line + "\r\n";
    return text;
}

const char *const recordings[] = {"bu353s4.log",    "garmin25lp.log",
                                  "gp-320fw-2019-04-07-coldboot.log", "haicom-305N.log",
                                  "magellan-ec10.log", "mt3339.log"};

TEST(RmcScanner, FindsTheFixesOfRealRecordings)
{
    // Summed over all recordings and checked at the end: if the scanner and the expected list both
    // came out empty they would agree, and the loop alone would pass.
    size_t total = 0;
    for (const char *name : recordings) {
        SCOPED_TRACE(name);
        const std::string text = recording_stream(name);
        ASSERT_FALSE(text.empty());
        Texts expected = suffixes(vt::valid_rmc_positions(vt::recording_lines_of(text)));
        EXPECT_EQ(scanned(text), expected);
        total += expected.size();
    }
    EXPECT_GT(total, 100u) << "the recordings hold fewer fixes than they should";
}

TEST(GpsdStream, GivesEveryLineWholeOnceWhereverTheStreamIsCut)
{
    // JSON replies stand before and after the sentences, because framing goes by line ends only
    // and must treat both kinds alike.
    const std::string text = "{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n"
                             "{\"class\":\"WATCH\",\"enable\":true,\"nmea\":true}\r\n" +
                             recording_stream("gp-320fw-2019-04-07-coldboot.log") +
                             "{\"class\":\"TOFF\",\"device\":\"/dev/gnsspty0\"}\r\n" + classic;
    const Texts lines = whole_lines_of(text);
    // The cuts fall at first, first + 511, first + 1022 and so on, so over the 511 rounds each
    // place inside the text is cut once, the one between CR and LF included. Byte 600, for
    // instance, is a cut when first is 89.
    for (size_t first = 1; first <= 511; ++first) {
        SCOPED_TRACE("first receive of " + std::to_string(first));
        ASSERT_EQ(framed_lines(text, {first, 511}), lines);
    }
    // A fixed seed, so a round named in a failure can be run again with the same cuts.
    std::mt19937 rng(2947);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(framed_lines(text, random_sizes(rng, text.size())), lines);
    }
    // An unfinished last line waits for its end.
    EXPECT_EQ(framed_lines(text + "$GPGSA,A", {511}), lines);
}

TEST(GpsdStream, DropsExactlyTheLinesLongerThanItsLimitWhereverTheStreamIsCut)
{
    // The limit counts the bytes before the newline: a line of exactly `limit` bytes is still
    // given, one of limit + 1 is dropped whole.
    const size_t limit = GpsdStream::tail_limit;
    const std::string after = "$GPGSA,A,3*3F\r\n";
    std::mt19937 rng(7878);
    for (size_t length : {limit - 1, limit, limit + 1, limit + 300, limit + 511, 3 * limit}) {
        SCOPED_TRACE("line of " + std::to_string(length) + " bytes before its end");
        const std::string line = std::string(length, 'x') + "\n";
        // The same short line stands on both sides of the long one, so the test also sees a drop
        // that takes a neighbour with it or leaves a piece of the long line behind.
        const std::string text = after + line + after;
        const Texts expected = length <= limit ? Texts{after, line, after} : Texts{after, after};
        // Steps of 5 give 103 first sizes, from 1 to 511, for each length; the random rounds below
        // add cuts of uneven spacing.
        for (size_t first = 1; first <= 511; first += 5)
            ASSERT_EQ(framed_lines(text, {first, 511}), expected) << "first " << first;
        for (int round = 0; round < 50; ++round)
            ASSERT_EQ(framed_lines(text, random_sizes(rng, text.size())), expected);
    }
}

TEST(GpsdStream, AStreamThatNeverEndsALineKeepsNoMoreThanItsLimit)
{
    // After 100 receives of 511 bytes, 51100 in all, the stream must still know that it is inside
    // a line it has given up. If it had forgotten, the "yy\n" that ends the line would come back
    // as a short line of its own.
    GpsdStream stream;
    const std::string block(511, 'y');
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(stream.take_lines(block.data(), block.size()).empty());
    // The runaway line ends; the next one is whole.
    EXPECT_TRUE(stream.take_lines("yy\n", 3).empty());
    EXPECT_EQ(stream.take_lines(classic.data(), classic.size()), classic);
}

// What the gpsd thread does with each receive, without the I/O: join, then scan.
TEST(StreamPositions, EachValidFixGivesOnePositionWhereverTheStreamIsCut)
{
    for (const char *name : recordings) {
        SCOPED_TRACE(name);
        const std::string text = recording_stream(name);
        // The expected positions come from one scan of the uncut text. Below, each framed line
        // gets a scanner of its own, so the lists match only if no fix depends on a neighbouring
        // line.
        const Texts expected = scanned(text);
        // Seeded anew for each recording, so its rounds do not change when the list of recordings
        // does.
        std::mt19937 rng(511);
        for (int round = 0; round < 100; ++round) {
            Texts found;
            for (const auto &line : framed_lines(text, random_sizes(rng, text.size())))
                for (const auto &s : scanned(line))
                    found.push_back(s);
            ASSERT_EQ(found, expected) << "round " << round;
        }
    }
}

// The general form has six significant digits, drops trailing zeros and goes over to an exponent
// below 0.0001: 153.05199 becomes 153.052, 0.0001 stays as it is and 0.00001 becomes 1e-05. The
// sign of a negative zero is kept.
TEST(PositionLine, IsTheStampAndBothCoordinatesInGeneralForm)
{
    const std::string stamp = "Thu Jan  1 00:00:00 1970";
    const struct {
        Position p;
        const char *line;
    } cases[] = {
        {{48 + 7.038 / 60, 11 + 31 / 60.0}, "Thu Jan  1 00:00:00 1970: latitude = 48.1173, longitude = 11.5167"},
        {{-27.2106, 153.05199}, "Thu Jan  1 00:00:00 1970: latitude = -27.2106, longitude = 153.052"},
        {{-0.0, 0.0}, "Thu Jan  1 00:00:00 1970: latitude = -0, longitude = 0"},
        {{90, -180}, "Thu Jan  1 00:00:00 1970: latitude = 90, longitude = -180"},
        {{1e-05, 0.0001}, "Thu Jan  1 00:00:00 1970: latitude = 1e-05, longitude = 0.0001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(position_line(stamp, c.p), c.line);
    }
    // The stamp is put in front as given; with an empty one the line is just the suffix that
    // scanned() and the constants above use.
    EXPECT_EQ(position_line("", {1, 2}), ": latitude = 1, longitude = 2");
}

// gpsd's refusal and the word it gives: what the warning shows.
TEST(GpsdReplies, SentencesAreLinesThatStartWithADollarAndARefusalIsAnErrorLine)
{
    const std::optional<std::string> none;
    const struct {
        const char *name;
        std::string lines;
        // True if at least one line begins with '$'. It is independent of the refusal: one case
        // holds a sentence and an ERROR line and expects both.
        bool sentence;
        // No value means no refusal, while an empty string is a refusal whose message is empty.
        // Without a message member the whole line, less its line end, stands in for it.
        std::optional<std::string> refusal;
    } cases[] = {
        {"nothing", "", false, none},
        {"the banner",
         "{\"class\":\"VERSION\",\"release\":\"3.22\",\"rev\":\"3.22\",\"proto_major\":3}\r\n",
         false, none},
        {"the banner and the watch reply",
         "{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n"
         "{\"class\":\"DEVICES\",\"devices\":[{\"path\":\"/dev/gnsspty0\"}]}\r\n"
         "{\"class\":\"WATCH\",\"enable\":true,\"nmea\":true}\r\n",
         false, none},
        {"a '$' inside a JSON reply", "{\"class\":\"DEVICE\",\"path\":\"/dev/$GPRMC\"}\r\n",
         false, none},
        {"a '$' after a blank", " $GPRMC,1,A\r\n", false, none},
        {"a sentence", "$GPGSA,A,1*1E\r\n", true, none},
        {"a sentence after the banner",
         "{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n$GPGGA,1*00\r\n", true, none},
        {"a sentence without its line end", "{\"class\":\"WATCH\"}\r\n$GP", true, none},
        {"gpsd 3.22 without the device",
         "{\"class\":\"VERSION\"}\r\n"
         "{\"class\":\"ERROR\",\"message\":\"No such device as /dev/gnsspty0\"}\r\n",
         false, "No such device as /dev/gnsspty0"},
        {"a refusal quoted inside a line", "{\"x\":{\"class\":\"ERROR\"}}\r\n", false, none},
        {"ERROR in another case", "{\"class\":\"error\"}\r\n", false, none},
        {"the class not first", "{\"message\":\"x\",\"class\":\"ERROR\"}\r\n", false, none},
        {"without a message: the line, less its line end",
         "$GPGSA,A,1*1E\r\n{\"class\":\"ERROR\"}\r\n", true, "{\"class\":\"ERROR\"}"},
        {"without a message or a CR", "{\"class\":\"ERROR\",\"code\":5}\n", false,
         "{\"class\":\"ERROR\",\"code\":5}"},
        {"an empty message", "{\"class\":\"ERROR\",\"message\":\"\"}\r\n", false, ""},
        {"escaped quotes stay as sent",
         "{\"class\":\"ERROR\",\"message\":\"Unrecognized request '?X={\\\"a\\\"}'\"}\r\n", false,
         "Unrecognized request '?X={\\\"a\\\"}'"},
        {"an escaped backslash before the closing quote",
         "{\"class\":\"ERROR\",\"message\":\"C:\\\\\"}\r\n", false, "C:\\\\"},
        {"a message cut short: to the line end",
         "{\"class\":\"ERROR\",\"message\":\"No such dev\r\n", false, "No such dev"},
        {"the first of two refusals",
         "{\"class\":\"ERROR\",\"message\":\"one\"}\r\n{\"class\":\"ERROR\",\"message\":\"two\"}\r\n",
         false, "one"},
        {"a message member in a later line is not this line's",
         "{\"class\":\"ERROR\"}\r\n{\"class\":\"X\",\"message\":\"other\"}\r\n", false,
         "{\"class\":\"ERROR\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holds_sentence(c.lines), c.sentence);
        // Both functions must agree on whether there is a refusal, also where the text
        // gpsd_refusal gives is empty.
        EXPECT_EQ(refused_by_gpsd(c.lines), c.refusal.has_value());
        // The message comes back as sent, with its escapes left in. Its end is the first quote
        // that is not escaped: after C: and two backslashes the quote does close, since the second
        // backslash belongs to the first.
        std::optional<std::string_view> got = gpsd_refusal(c.lines);
        // Has to be an ASSERT: past it, a value in `got` means c.refusal holds one too, so reading
        // *c.refusal below is valid.
        ASSERT_EQ(got.has_value(), c.refusal.has_value());
        if (got) {
            EXPECT_EQ(std::string(*got), *c.refusal);
        }
    }
}

} // namespace

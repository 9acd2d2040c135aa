// libFuzzer target: the PC request path, process_pc_request as the server calls it, with
// the adapter and the LCS relay replaced at link level and the log kept (pc_request/seams.cpp).
//
// Input: byte 0 scripts the peers (bit 0: the power call fails, bit 1: no LCS server),
// byte 1 is the request's length, then the request's bytes, then the LCS reply's bytes.
//
// Oracle, worked out here without the code under test: the 256-byte response holds one of
// the acknowledgements, or the relayed reply and "\n", as the first keyword found in any
// letter case decides; exactly the matching call was made, and a relayed request reached
// the relay byte for byte; the logged request holds no raw control byte and decodes back
// to the request. Any difference aborts, like a crash.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pc_request.h"
#include "seams.h"

namespace {

constexpr size_t request_max = 127; // the server's one receive into 128 zeroed bytes
constexpr size_t response_size = 256;
constexpr size_t reply_max = 254;

[[noreturn]] void fail(const char *what, const std::string &detail = "")
{
    fprintf(stderr, "pc_request oracle: %s %s\n", what, detail.c_str());
    abort();
}

std::string lower(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

struct Expected {
    const char *method = nullptr; // null: relayed
    std::string response;         // all 256 bytes
};

Expected power(const char *method, const char *ok, const char *error)
{
    Expected e;
    e.method = method;
    e.response = pc_fuzz::script.power_result == 0 ? ok : error;
    e.response.resize(response_size, '\0');
    return e;
}

// The reply as the relay leaves it in the zeroed buffer, then "\n" and a NUL where the
// reply's text ends; the reply's bytes after a NUL of its own stay behind the terminator.
Expected relayed()
{
    Expected e;
    e.response.assign(response_size, '\0');
    const auto &s = pc_fuzz::script;
    size_t stored = s.reply_len < reply_max ? s.reply_len : reply_max;
    if (s.lcs_reachable)
        e.response.replace(0, stored, (const char *)s.reply, stored);
    size_t end = e.response.find('\0');
    if (end > reply_max)
        end = reply_max;
    e.response[end] = '\n';
    e.response[end + 1] = '\0';
    return e;
}

Expected expected_for(const std::string &request)
{
    std::string r = lower(request);
    if (r.find("startgpslocation") != std::string::npos)
        return power("powerup", "cmd:StartGPSLocation,status:ok\n",
                     "cmd:StartGPSLocation,status:error\n");
    if (r.find("endgpslocation") != std::string::npos)
        return power("powerdown", "cmd:EndGPSLocation,status:ok\n",
                     "cmd:EndGPSLocation,status:error\n");
    return relayed();
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1; // upper-case digits are not the logged form
}

// The logged form back to bytes; false for a raw control byte or a stray backslash.
bool decode_logged(const std::string &shown, std::string *out)
{
    for (size_t i = 0; i < shown.size(); ++i) {
        unsigned char c = (unsigned char)shown[i];
        if (c < 0x20 || c == 0x7f)
            return false;
        if (c != '\\') {
            *out += (char)c;
            continue;
        }
        if (i + 3 >= shown.size() || shown[i + 1] != 'x')
            return false;
        int hi = hex_value(shown[i + 2]), lo = hex_value(shown[i + 3]);
        if (hi < 0 || lo < 0)
            return false;
        unsigned char b = (unsigned char)(hi * 16 + lo);
        // Only the bytes that must be escaped are.
        if (!(b < 0x20 || b == 0x7f || b == '\\'))
            return false;
        *out += (char)b;
        i += 3;
    }
    return true;
}

const char *logged_after(const char *prefix)
{
    size_t n = strlen(prefix);
    for (int i = 0; i < pc_fuzz::log.lines; ++i)
        if (strncmp(pc_fuzz::log.text[i], prefix, n) == 0)
            return pc_fuzz::log.text[i] + n;
    return nullptr;
}

void check_log(const std::string &request, const std::string &response)
{
    const char *shown = logged_after("receive cmd: ");
    if (!shown)
        fail("no receive line");
    std::string decoded;
    if (!decode_logged(shown, &decoded))
        fail("raw byte or stray escape in the logged request:", shown);
    if (decoded != request)
        fail("the logged request is not the request");
    const char *rsp = logged_after("rsp_msg: ");
    if (!rsp || std::string(rsp) != std::string(response.c_str()))
        fail("rsp_msg is not the response text");
}

void check_calls(const Expected &want, const std::string &request)
{
    const auto &rec = pc_fuzz::record;
    if (want.method) {
        if (rec.power_calls != 1 || strcmp(rec.method, want.method) != 0 || rec.relay_calls)
            fail("wrong call for a power command:", rec.method);
        return;
    }
    if (rec.relay_calls != 1 || rec.power_calls)
        fail("not relayed once");
    if (std::string(rec.relayed, rec.relayed_len) != request)
        fail("the relay did not get the request byte for byte");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t req_len = data[1] < size - 2 ? data[1] : size - 2;
    pc_fuzz::script.power_result = data[0] & 1 ? -1 : 0;
    pc_fuzz::script.lcs_reachable = !(data[0] & 2);
    pc_fuzz::script.reply = data + 2 + req_len;
    pc_fuzz::script.reply_len = size - 2 - req_len;
    pc_fuzz::reset();

    // As the server frames it: one receive of at most 127 bytes into zeroed 128.
    char reqbuf[request_max + 1] = {};
    memcpy(reqbuf, data + 2, req_len < request_max ? req_len : request_max);
    std::string request(reqbuf);
    // Exactly 256 bytes on the heap, so that a write past them is caught.
    char *resbuf = (char *)malloc(response_size);
    memset(resbuf, 0x5a, response_size);
    process_pc_request(reqbuf, resbuf);

    std::string response(resbuf, response_size);
    free(resbuf);
    Expected want = expected_for(request);
    if (response != want.response)
        fail("wrong response for a request of", std::to_string(request.size()) + " bytes");
    check_calls(want, request);
    check_log(request, response);
    return 0;
}

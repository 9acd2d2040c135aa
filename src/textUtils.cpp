#include "textUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "unique_fd.h"

namespace {

const char position_log[] = "test.txt";

// Set while appends fail, so a full disk or a read-only directory is reported once per
// streak rather than once per position.
bool append_failing = false;

// Counts in `written` what reached the file, also when the write fails part-way.
bool write_all(int fd, const char *data, size_t len, size_t &written)
{
    written = 0;
    while (written < len) {
        ssize_t n = write(fd, data + written, len - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += (size_t)n;
    }
    return true;
}

// One write of the whole line, so a line is never interleaved with another writer's. A
// line cut short (a full disk) is taken back, so the file holds whole lines only and the
// next line is not glued to a fragment.
bool append_line(const std::string &line)
{
    UniqueFd fd(open(position_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid())
        return false;
    struct stat before {};
    bool sized = fstat(fd.get(), &before) == 0;
    size_t written = 0;
    bool ok = write_all(fd.get(), line.data(), line.size(), written);
    int saved = errno;
    if (!ok && written > 0 && sized)
        (void)ftruncate(fd.get(), before.st_size);
    if (fd.reset() != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok;
}

} // namespace

void saveText(std::string s)
{
    s += '\n';
    if (append_line(s)) {
        append_failing = false;
    } else {
        if (!append_failing)
            syslog(LOG_USER | LOG_ERR, "%s, cannot append to %s, %d, %s", "saveText",
                   position_log, errno, strerror(errno));
        append_failing = true;
    }
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

void stringSplit(const std::string &str, char split, std::vector<std::string> &res)
{
    if (str.empty())
        return;
    // Each field is copied once: the text is walked, never shortened field by field.
    size_t start = 0;
    for (;;) {
        size_t pos = str.find(split, start);
        if (pos == std::string::npos) {
            res.push_back(str.substr(start));
            return;
        }
        res.push_back(str.substr(start, pos - start));
        start = pos + 1;
    }
}

// What a text stream's default formatting writes (general notation, precision 6) is
// printf's %g; the daemon never changes its locale. A stream per number would load
// the C++ locale machinery, some 450 KiB resident, for the same text.
std::string dou2str(double num)
{
    char str[32];
    std::snprintf(str, sizeof str, "%g", num);
    return str;
}

std::string getCurrentTime()
{
    time_t rawtime = time(nullptr);
    tm timeinfo{};
    char buf[64];
    // The reentrant forms give the same text as localtime and asctime without their
    // process-wide result storage.
    if (!localtime_r(&rawtime, &timeinfo) || !asctime_r(&timeinfo, buf))
        return std::string();
    std::string currentTime = buf;
    if (!currentTime.empty())
        currentTime.pop_back();
    return currentTime;
}

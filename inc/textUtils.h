#ifndef VESK_TEXT_UTILS_H
#define VESK_TEXT_UTILS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "drop_count.h"
#include "unique_fd.h"

/* The echo of each position line on standard output, which never holds the feed up: a line
 * the reader has no room for is dropped and counted, and the count is logged once echoes
 * get through again. Standard output is looked at with the first line. */
class PositionEcho {
public:
    void line(const char *data, size_t len);

private:
    enum class Kind { regular, socket, other };

    void open_stdout();
    ssize_t write_some(const char *data, size_t len);
    bool put(const char *data, size_t len);
    bool flush_pending();

    bool opened_ = false;
    Kind kind_ = Kind::other;
    int fd_ = -1;
    UniqueFd own_;
    // Longer than any position line.
    char pending_[512];
    size_t pending_len_ = 0;
    DropCount dropped_{"saveText", "position echoes", "standard output"};
};

/* The position log: "test.txt" in the working directory and the echo on stdout. Used by
 * one thread at a time. */
class PositionLog {
public:
    /* Appends s and a line end to "test.txt" (a regular file only) and echoes it on stdout.
     * The first failure of each streak is logged. */
    void saveText(std::string s);
    /* Whether the last append failed; false before the first. For the caller to report. */
    bool failing() const { return failing_; }

private:
    bool failing_ = false;
    PositionEcho echo_;
};

/* Appends the fields of str between split characters to res (k separators: k + 1 fields). */
void stringSplit(const std::string &str, char split, std::vector<std::string> &res);
/* num as printf's %g writes it in the POSIX locale: 11.516666... gives 11.5167. */
std::string dou2str(double num);
/* Local time as asctime writes it, without its newline: "Thu Jan  1 00:00:00 1970". */
std::string getCurrentTime();

#endif

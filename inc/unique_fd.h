#ifndef VESK_UNIQUE_FD_H
#define VESK_UNIQUE_FD_H

#include <unistd.h>

/* Owns one descriptor and closes it when it goes out of scope, so no failure path closes
 * by hand. release() hands the descriptor on to a caller that owns it from then on. */
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /* Closes the descriptor held, if any; the close's result is the caller's to look at. */
    int reset(int fd = -1)
    {
        int ret = 0;
        if (fd_ >= 0)
            ret = ::close(fd_);
        fd_ = fd;
        return ret;
    }

private:
    int fd_ = -1;
};

#endif

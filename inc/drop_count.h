#ifndef VESK_DROP_COUNT_H
#define VESK_DROP_COUNT_H

#include <cstddef>
#include <cstdio>

/* What a writer that never waits for its reader could not deliver: counted while the reader
 * takes nothing, and told once something gets through again, in the one shape every such
 * writer uses: "WHO, N WHAT dropped, READER was not read". */
class DropCount {
public:
    constexpr DropCount(const char *who, const char *what, const char *reader)
        : who_(who), what_(what), reader_(reader)
    {
    }

    void drop() { ++count_; }
    unsigned long count() const { return count_; }

    /* The report into `buf` (cut to fit), or false, with nothing written, when nothing was
     * dropped: a count of none is never told. */
    bool report(char *buf, size_t size) const
    {
        if (count_ == 0 || size == 0)
            return false;
        std::snprintf(buf, size, "%s, %lu %s dropped, %s was not read", who_, count_, what_,
                      reader_);
        return true;
    }
    /* The report went out: counting starts again from none. */
    void reported() { count_ = 0; }

private:
    const char *who_;
    const char *what_;
    const char *reader_;
    unsigned long count_ = 0;
};

/* Room for any report of the writers' own words. */
constexpr size_t drop_report_size = 160;

#endif

// Defines syslog and its fortified forms in the program itself, where they win over libc's
// at link and load time, and hands every message to syslog_keep(), which the including
// file defines. Included by one file of a program: an in-process test's syslog capture, a
// fuzz target's seams.
#pragma once

#include <syslog.h>

#include <cstdarg>

// The format attribute lets clang see the callers' formats through the va_list.
__attribute__((format(printf, 2, 0))) void syslog_keep(int priority, const char *fmt,
                                                      va_list ap);

// The _chk forms are what fortified builds call.
extern "C" {
void vsyslog(int priority, const char *fmt, va_list ap)
{
    syslog_keep(priority, fmt, ap);
}

void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    syslog_keep(priority, fmt, ap);
    va_end(ap);
}

__attribute__((format(printf, 3, 0))) void __vsyslog_chk(int priority, int, const char *fmt,
                                                         va_list ap)
{
    syslog_keep(priority, fmt, ap);
}

__attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    syslog_keep(priority, fmt, ap);
    va_end(ap);
}
}

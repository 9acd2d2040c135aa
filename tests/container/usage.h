/* The command lines of the package check's programs: --help alone is the usage line on
 * stdout and exit 0; a wrong command line is its reason and the usage line on stderr and
 * exit 2, before anything is opened. */
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define USAGE_EXIT 2

static inline int wants_help(int argc, char **argv)
{
    return argc == 2 && strcmp(argv[1], "--help") == 0;
}

static inline int print_help(const char *usage)
{
    printf("%s\n", usage);
    return 0;
}

/* "PROGRAM: WHY WORD" and the usage line on stderr; the usage error's exit status. */
static inline int usage_error(const char *program, const char *why, const char *word,
                              const char *usage)
{
    fprintf(stderr, "%s: %s%s%s\n%s\n", program, why, *word ? " " : "", word, usage);
    return USAGE_EXIT;
}

/* A whole decimal number from lo to hi, nothing else in the text: 1 when it is one. */
static inline int parse_number(const char *text, long lo, long hi, long *out)
{
    if (*text < '0' || *text > '9')
        return 0;
    errno = 0;
    char *end = NULL;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return 0;
    *out = v;
    return 1;
}

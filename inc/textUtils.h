#ifndef VESK_TEXT_UTILS_H
#define VESK_TEXT_UTILS_H

#include <string>
#include <vector>

/* Appends s and a line end to "test.txt" in the working directory (a regular file only)
 * and echoes it on stdout, never waiting for stdout's reader: an echo that cannot go out
 * is dropped and counted. */
void saveText(std::string s);
/* Forgets the echo's hold on stdout, for a program that has moved its standard output. */
void position_echo_reset();
/* Appends the fields of str between split characters to res (k separators: k + 1 fields). */
void stringSplit(const std::string &str, char split, std::vector<std::string> &res);
/* num as printf's %g writes it in the POSIX locale: 11.516666... gives 11.5167. */
std::string dou2str(double num);
/* Local time as asctime writes it, without its newline: "Thu Jan  1 00:00:00 1970". */
std::string getCurrentTime();

#endif

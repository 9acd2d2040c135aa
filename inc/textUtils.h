#ifndef VESK_TEXT_UTILS_H
#define VESK_TEXT_UTILS_H

#include <string>
#include <vector>

void saveText(std::string s);
void stringSplit(const std::string &str, char split, std::vector<std::string> &res);
std::string dou2str(double num);
std::string getCurrentTime();

#endif

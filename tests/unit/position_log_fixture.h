// In-process tests of code that writes the position log: each test runs in a scratch
// working directory with standard output going to a file there, and syslog captured. The
// position log is the test's own, so its echo finds that file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "syslog_capture.h"
#include "textUtils.h"

class PositionLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = vt::make_temp_dir("vesk-unit-");
        ASSERT_FALSE(dir_.empty());
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        int fd = open((dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        vt::clear_syslog();
    }

    void TearDown() override
    {
        std::fflush(stdout);
        if (saved_stdout_ >= 0) {
            dup2(saved_stdout_, STDOUT_FILENO);
            close(saved_stdout_);
        }
        if (chdir(old_cwd_) != 0)
            ADD_FAILURE() << "cannot go back to " << old_cwd_;
        if (!dir_.empty())
            vt::remove_tree(dir_);
    }

    // A file that cannot be opened gives an empty string, the same as an empty file; log_exists()
    // tells the two apart.
    static std::string read_all(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The newline at the end adds no extra element: "a\n\nb\n" gives "a", "" and "b", and empty
    // text gives an empty list.
    static std::vector<std::string> lines_of(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

    std::string log_text() const { return read_all(dir_ + "/test.txt"); }
    std::vector<std::string> log_lines() const { return lines_of(log_text()); }
    std::string stdout_text() const
    {
        // Echoes may still sit in the stdio buffer, and the file would look short without this.
        std::fflush(stdout);
        return read_all(dir_ + "/stdout.txt");
    }
    std::vector<std::string> stdout_lines() const { return lines_of(stdout_text()); }
    bool log_exists() const { return access((dir_ + "/test.txt").c_str(), F_OK) == 0; }
    const std::string &dir() const { return dir_; }

    PositionLog positions;

private:
    std::string dir_;
    char old_cwd_[PATH_MAX] = {};
    int saved_stdout_ = -1;
};

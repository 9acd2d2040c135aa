/*
 * Reads process and network figures by parsing the text files and descriptor links under /proc.
 * Most functions load a file whole through read_text, where an unreadable file becomes an empty
 * string, and the parsers turn that into a value such as -1 or '?'. Nothing is kept between calls,
 * so a caller that wants a rate takes the difference of two readings.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace vt {

namespace {

std::string proc_path(pid_t pid, const char *file)
{
    return "/proc/" + std::to_string(pid) + "/" + file;
}

std::vector<pid_t> tasks(pid_t pid)
{
    std::vector<pid_t> out;
    if (DIR *d = opendir(proc_path(pid, "task").c_str())) {
        // Entries are thread ids in decimal; the dot test drops "." and "..".
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back((pid_t)std::atol(e->d_name));
        closedir(d);
    }
    return out;
}

// Socket inodes of the process's descriptors.
std::set<std::string> socket_inodes(pid_t pid)
{
    std::set<std::string> out;
    std::string dir = proc_path(pid, "fd");
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char target[64];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        // readlink adds no terminator, so the length is tested first. For "socket:[1234]" n is 13,
        // and the 13 - 9 = 4 characters after the 8 of the prefix are the inode.
        if (n > 9 && std::strncmp(target, "socket:[", 8) == 0)
            out.insert(std::string(target + 8, (size_t)n - 9));
    }
    closedir(d);
    return out;
}

} // namespace

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long proc_field(const std::string &text, const std::string &name)
{
    // The added newline lets a field on the first line match, and keeps "voluntary_ctxt_switches"
    // from matching inside the "nonvoluntary" one. It also makes `at` the name's own position in
    // `text`: for "Threads:" at the start, 0 + 7 + 1 is just past the colon.
    size_t at = ("\n" + text).find("\n" + name + ":");
    if (at == std::string::npos)
        return -1;
    return std::strtol(text.c_str() + at + name.size() + 1, nullptr, 10);
}

double cpu_us(pid_t pid)
{
    std::string stat = read_text(proc_path(pid, "stat"));
    // The command name may hold blanks; the fields counted from after its ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Field 3, the state, begins two characters after the last ')', which is searched from the end
    // because the name may hold one too. Skipping fields 3 to 13 leaves 14 and 15, utime and
    // stime.
    std::istringstream f(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i)
        f >> skip;
    long utime = 0, stime = 0;
    if (!(f >> utime >> stime))
        return -1;
    // The fields count clock ticks: at 100 a second, 25 ticks are 250000 microseconds.
    return (double)(utime + stime) * 1e6 / (double)sysconf(_SC_CLK_TCK);
}

char process_state(pid_t pid)
{
    std::string stat = read_text(proc_path(pid, "stat"));
    // The command name may hold blanks; the state follows its ')'.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

long private_dirty_kib(pid_t pid)
{
    return proc_field(read_text(proc_path(pid, "smaps_rollup")), "Private_Dirty");
}

long task_context_switches(pid_t pid, pid_t tid)
{
    std::string status = read_text(proc_path(pid, "task/") + std::to_string(tid) + "/status");
    // An absent field is -1 and is raised to 0, so a thread that ended after being listed does not
    // lower the sum.
    return std::max(0L, proc_field(status, "voluntary_ctxt_switches")) +
           std::max(0L, proc_field(status, "nonvoluntary_ctxt_switches"));
}

long context_switches(pid_t pid)
{
    long sum = 0;
    for (pid_t tid : tasks(pid))
        sum += task_context_switches(pid, tid);
    return sum;
}

int thread_count(pid_t pid)
{
    return (int)proc_field(read_text(proc_path(pid, "status")), "Threads");
}

bool connected_to(pid_t pid, uint16_t port)
{
    std::set<std::string> mine = socket_inodes(pid);
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::istringstream table(read_text("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, local, rem, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> rem >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        // State 01 is ESTABLISHED. The table covers the whole network namespace, so only the inode
        // ties a row to this process.
        if (rem == remote && state == "01" && mine.count(inode))
            return true;
    }
    return false;
}

long tcp_ext_counter(const std::string &name)
{
    // Two lines: "TcpExt:" and the names, then "TcpExt:" and the values, in that order.
    std::istringstream in(read_text("/proc/net/netstat"));
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("TcpExt:", 0) != 0 || !std::getline(in, values))
            continue;
        // Both lines are read in step, so the nth name meets the nth value; the leading "TcpExt:"
        // words pair up with each other.
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name)
                return std::atol(value.c_str());
    }
    return -1;
}

} // namespace vt

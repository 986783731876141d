/*
 * Two forks separate the roles: run_with_kill_point starts a tracer process, and the tracer starts
 * the child that runs the body and waits on its stops. Each system call entry goes through
 * classify, which turns registers and tracee memory into a Counted, and trace then decides whether
 * it counts and whether to kill, shorten or refuse it. The body's report and the tracer's findings
 * travel over two separate pipes, and the caller reads the report to its end before the findings.
 * Marks from kill_points_begin and kill_points_end reach the tracer as writes it recognises by
 * descriptor number, so nothing reads that pipe. Builds for other processors compile only the
 * refusals.
 */
#include "support/kill_points.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// The body's end of the pipe its begin and end marks are written to; the tracer sees the write.
int g_marks = -1;

void mark(char what) {
    // Outside a traced body the descriptor is still -1 and nothing happens. The result is ignored
    // because the tracer acts on the entry to the call, so even a write refused by a full pipe has
    // done its work.
    if (g_marks >= 0) [[maybe_unused]] const ssize_t n = ::write(g_marks, &what, 1);
}

#if defined(__x86_64__)

// What one system call does to files, as far as the run counts it.
struct Counted {
    // First word of the line in the findings. "call" is special: trace counts it without looking
    // at the roots.
    std::string op;
    // The file's path, or for "call" the method's name.
    std::string path;
    std::string to;          // a rename's or link's new name
    bool write_like = false;  // meets a full disk
    bool halvable = false;    // write or pwrite64: its count can be cut
};

std::string read_link(const std::string& link) {
    char target[4096];
    // readlink adds no ending NUL, so the text is built from the returned length. A failure gives
    // an empty string, which lies under no root.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A NUL-ended text of the tracee at `address`, read a page at a time.
std::string read_text(pid_t tid, std::uint64_t address) {
    std::string out;
    // Address 0 gives an empty text, and a text with no NUL in reach stops growing once it holds
    // 8192 bytes.
    while (address != 0 && out.size() < 8192) {
        char chunk[512];
        // A read stops at the page's end, since the next page may not be mapped even though the
        // text ends before it. For address 0x1ff0 that is 4096 - 4080 = 16 bytes, and the next
        // round starts at 0x2000.
        const std::uint64_t to_page = 4096 - (address % 4096);
        const std::size_t want = std::min<std::uint64_t>(sizeof chunk, to_page);
        iovec local{chunk, want};
        iovec remote{reinterpret_cast<void*>(address), want};
        const ssize_t n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        const auto end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(n)));
        if (end != nullptr) return out.append(chunk, static_cast<std::size_t>(end - chunk));
        out.append(chunk, static_cast<std::size_t>(n));
        address += static_cast<std::uint64_t>(n);
    }
    return out;
}

// Copies exactly `size` bytes out of the tracee. A short read counts as failure, and size 0
// succeeds without a call.
bool read_memory(pid_t tid, std::uint64_t address, void* out, std::size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return size == 0 || ::process_vm_readv(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// The register is 64 bits wide but a descriptor is an int, hence the cast. Pipes and sockets give
// names such as "pipe:[123]", which match no absolute root, so writes to them are not counted.
std::string fd_path(pid_t tid, std::uint64_t fd) {
    return read_link("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(static_cast<int>(fd)));
}

// A path argument made absolute against the folder `dirfd` names (or the working folder).
std::string at_path(pid_t tid, std::uint64_t dirfd, std::uint64_t address) {
    std::string path = read_text(tid, address);
    if (path.starts_with("/")) return path;
    const std::string base = static_cast<int>(dirfd) == AT_FDCWD
                                 ? read_link("/proc/" + std::to_string(tid) + "/cwd")
                                 : fd_path(tid, dirfd);
    // An empty path stands for the folder or descriptor itself, as calls with AT_EMPTY_PATH use
    // it.
    return path.empty() ? base : base + "/" + path;
}

std::string path_of(pid_t tid, std::uint64_t address) { return at_path(tid, static_cast<std::uint64_t>(AT_FDCWD), address); }

bool writes_flags(std::uint64_t flags) {
    // O_TMPFILE carries O_DIRECTORY's bit: a folder opened to be flushed is no write.
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Must run at the entry stop, while the arguments are still in place and the names still mean what
// they did before the call. Answers nullopt for a call that is not listed, for opens that only
// read, and for the other cases filtered out below.
std::optional<Counted> classify(pid_t tid, const __ptrace_syscall_info& info, bool count_sockets) {
    const auto& a = info.entry.args;
    const auto with = [](std::string op, std::string path, bool write_like = false, bool halvable = false) {
        return Counted{std::move(op), std::move(path), {}, write_like, halvable};
    };
    switch (info.entry.nr) {
        case SYS_open:
            if (!writes_flags(a[1])) return std::nullopt;
            return with("open-w", path_of(tid, a[0]));
        case SYS_creat: return with("creat", path_of(tid, a[0]));
        case SYS_openat:
            if (!writes_flags(a[2])) return std::nullopt;
            return with("open-w", at_path(tid, a[0], a[1]));
        case SYS_write:
        case SYS_pwrite64:
            // Standard input, output and error are left out, even when they are redirected to a
            // file under a root.
            if (a[0] <= 2) return std::nullopt;
            return with("write", fd_path(tid, a[0]), true, true);
        case SYS_writev:
        case SYS_pwritev:
        case SYS_pwritev2:
            if (a[0] <= 2) return std::nullopt;
            // Not halvable: the third argument here is the number of pieces, not of bytes, so
            // halving it would not halve the data.
            return with("writev", fd_path(tid, a[0]), true);
        // The destination is the third argument here, but the first one for sendfile.
        case SYS_copy_file_range: return with("copy", fd_path(tid, a[2]), true);
        case SYS_sendfile: return with("copy", fd_path(tid, a[0]), true);
        case SYS_fallocate: return with("fallocate", fd_path(tid, a[0]), true);
        // Counted as a change, so a kill can land on it, but not write-like: it goes through on a
        // full disk.
        case SYS_ftruncate: return with("ftruncate", fd_path(tid, a[0]));
        case SYS_truncate: return with("truncate", path_of(tid, a[0]));
        case SYS_fchmod: return with("chmod", fd_path(tid, a[0]));
        case SYS_chmod: return with("chmod", path_of(tid, a[0]));
        case SYS_fchmodat: return with("chmod", at_path(tid, a[0], a[1]));
        case SYS_fchown: return with("chown", fd_path(tid, a[0]));
        case SYS_chown:
        case SYS_lchown: return with("chown", path_of(tid, a[0]));
        case SYS_fchownat: return with("chown", at_path(tid, a[0], a[1]));
        case SYS_fsetxattr:
        case SYS_fremovexattr: return with("xattr", fd_path(tid, a[0]));
        case SYS_setxattr:
        case SYS_lsetxattr:
        case SYS_removexattr:
        case SYS_lremovexattr: return with("xattr", path_of(tid, a[0]));
        case SYS_mkdir: return with("mkdir", path_of(tid, a[0]), true);
        case SYS_mkdirat: return with("mkdir", at_path(tid, a[0], a[1]), true);
        case SYS_rmdir: return with("rmdir", path_of(tid, a[0]));
        case SYS_unlink: return with("unlink", path_of(tid, a[0]));
        case SYS_unlinkat: return with("unlink", at_path(tid, a[0], a[1]));
        // The first argument is only the text the link will hold; the name being created is the
        // second.
        case SYS_symlink: return with("symlink", path_of(tid, a[1]));
        case SYS_symlinkat: return with("symlink", at_path(tid, a[1], a[2]));
        case SYS_rename: {
            Counted c = with("rename", path_of(tid, a[0]));
            // Both names are kept so that a rename into or out of a root counts, whichever side
            // lies under it.
            c.to = path_of(tid, a[1]);
            return c;
        }
        case SYS_renameat:
        case SYS_renameat2: {
            Counted c = with("rename", at_path(tid, a[0], a[1]));
            c.to = at_path(tid, a[2], a[3]);
            return c;
        }
        case SYS_link: {
            Counted c = with("link", path_of(tid, a[0]));
            c.to = path_of(tid, a[1]);
            return c;
        }
        case SYS_linkat: {
            Counted c = with("link", at_path(tid, a[0], a[1]));
            c.to = at_path(tid, a[2], a[3]);
            return c;
        }
        case SYS_sendmsg: {
            if (!count_sockets) return std::nullopt;
            // A message to the service manager that changes something: its method's name is in it.
            msghdr message{};
            // The message is reached in three steps, each read from the tracee: the header, then
            // its array of pieces, then each piece's bytes.
            if (!read_memory(tid, a[1], &message, sizeof message)) return std::nullopt;
            std::string bytes;
            // Looks at no more than 8 pieces and 8192 bytes. If a piece cannot be read, what was
            // gathered so far is still searched.
            for (std::size_t i = 0; i < std::min<std::size_t>(message.msg_iovlen, 8) && bytes.size() < 8192; ++i) {
                iovec piece{};
                if (!read_memory(tid, reinterpret_cast<std::uint64_t>(message.msg_iov) + i * sizeof piece, &piece,
                                 sizeof piece))
                    break;
                std::string part(std::min<std::size_t>(piece.iov_len, 8192 - bytes.size()), '\0');
                if (!read_memory(tid, reinterpret_cast<std::uint64_t>(piece.iov_base), part.data(), part.size())) break;
                bytes += part;
            }
            // The first name in this order that occurs anywhere in the bytes is recorded, so a
            // "ReloadOrRestartUnit" message is listed as RestartUnit, not Reload.
            for (const char* method : {"StartUnit", "StopUnit", "RestartUnit", "KillUnit", "Reload", "ResetFailedUnit",
                                       "EnableUnitFiles", "DisableUnitFiles", "SetUnitProperties"})
                if (bytes.find(method) != std::string::npos) return with("call", method);
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// The character after the root must be a slash or the end: with root "/data", "/data/x" and
// "/data" match but "/data2" does not.
bool under(const std::string& path, const std::vector<std::string>& roots) {
    for (const auto& root : roots)
        if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/')) return true;
    return false;
}

// Kills (SIGKILL) and reaps every process left to this one, also those that become its children
// as their parents end (it is their subreaper).
void kill_descendants() {
    for (;;) {
        if (DIR* proc = ::opendir("/proc")) {
            while (const dirent* e = ::readdir(proc)) {
                const int pid = std::atoi(e->d_name);
                // Entries that are not process numbers, such as "self", turn into 0 here.
                if (pid <= 0) continue;
                std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
                for (std::string line; std::getline(status, line);) {
                    if (!line.starts_with("PPid:")) continue;
                    // Only direct children are killed in a pass. Their own children are then
                    // handed to this process and are found in a later pass.
                    if (std::atoi(line.c_str() + 5) == ::getpid()) ::kill(pid, SIGKILL);
                    break;
                }
            }
            ::closedir(proc);
        }
        // Without WNOHANG this could wait on one child while newly adopted ones go unkilled. A
        // reaped child leads straight to another scan, 0 means some are still ending, and ECHILD
        // means none are left.
        const pid_t ended = ::waitpid(-1, nullptr, __WALL | WNOHANG);
        if (ended < 0 && errno == ECHILD) return;
        if (ended == 0) ::usleep(10000);
    }
}

// Continues after short writes and interruptions; on another error the rest is dropped silently.
void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Ends only when every copy of the write end is closed, so callers must close their own copy first
// or they wait forever.
std::string read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The tracer: runs the body as its child and follows it; its findings go to `out`.
[[noreturn]] void trace(const KillPointPlan& plan, const std::function<int(int)>& body, int report, int out) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::string> roots;
    // Descriptor paths read from /proc have their symbolic links resolved, so the roots are
    // brought to the same form. The weak variant also accepts a root that does not exist yet.
    for (const auto& r : plan.roots) roots.push_back(fs::weakly_canonical(r).string());
    int marks[2];
    // Non-blocking, because nobody drains this pipe and a body with many marks must not hang on
    // it.
    if (::pipe2(marks, O_CLOEXEC | O_NONBLOCK) != 0) {
        write_all(out, "error no pipe\n");
        ::_exit(0);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out);
        // The fork copies the descriptor table, so this number is the same in the tracer, which
        // compares write calls against its own marks[1].
        g_marks = marks[1];
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        const int code = body(report);
        ::_exit(code);
    }
    ::close(report);
    bool counting = plan.from_start;
    int status = 0;
    std::ostringstream calls;
    int counted = 0, writes = 0, exit_code = -1;
    bool killed = false, reached = false, full = false;
    // The child stops itself before the body starts, so the options below are in force before the
    // body's first system call.
    if (child < 0 || ::waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) {
        write_all(out, "error the child could not be started\n");
        ::_exit(0);
    }
    // TRACESYSGOOD marks system call stops with bit 0x80, EXITKILL ends the child if the tracer
    // dies, and TRACECLONE follows new threads. Forks are not asked for, so processes the body
    // starts run untraced and their calls are not counted.
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr,
                 PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE) != 0) {
        write_all(out, "error ptrace: " + std::string(std::strerror(errno)) + "\n");
        ::kill(child, SIGKILL);
        ::_exit(0);
    }
    std::set<pid_t> known{child};
    std::set<pid_t> failing;  // threads whose call in progress is to fail with ENOSPC
    ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    for (;;) {
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            // The run is over when the body's main process ends. After a signal exit_code stays at
            // -1.
            if (tid == child) {
                if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
                break;
            }
            // Forgotten so that a later thread given the same number is again treated as new.
            known.erase(tid);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            // The stop alone does not say whether the call is being entered or left; `info.op`
            // does.
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0) {
                // Marks are handled before classify, so they are never counted themselves.
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_write &&
                    static_cast<int>(info.entry.args[0]) == marks[1]) {
                    const std::string what = read_text(tid, info.entry.args[1]).substr(0, 1);
                    counting = what == "b";
                    full = false;
                    if (counting) {
                        // The numbering restarts, so the plan's point k means the k-th call after
                        // the begin mark.
                        counted = writes = 0;
                        calls.str("");
                    }
                } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    auto call = classify(tid, info, plan.count_sockets);
                    if (call && plan.names_full && (call->op == "link" || call->op == "symlink"))
                        call->write_like = true;
                    const bool counts = counting && call &&
                                        (call->op == "call" || under(call->path, roots) ||
                                         (!call->to.empty() && under(call->to, roots)));
                    if (counts) {
                        ++counted;
                        if (call->write_like) ++writes;
                        // Recorded before the kill, so the last line of a killed run names the
                        // call that was not carried out.
                        calls << call->op << ' ' << call->path << (call->to.empty() ? "" : " -> " + call->to) << '\n';
                        if (plan.mode == KillPoint::kill && counted == plan.at) {
                            reached = killed = true;
                            ::kill(child, SIGKILL);
                            // The thread is not resumed: SIGKILL ends it where it stands, and the
                            // loop goes on to collect that end.
                            continue;
                        }
                        // With at = 3, writes 1 and 2 pass untouched. A third write of 100 bytes
                        // becomes one of 50, the body sees a short count, and its attempt to write
                        // the rest is write 4, which fails.
                        if (plan.mode == KillPoint::full && call->write_like && (full || writes == plan.at)) {
                            user_regs_struct regs{};
                            ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
                            // rdx carries the byte count of write and pwrite64. A count of 0 or 1
                            // has no smaller part to land, so such a write is refused outright.
                            if (!full && call->halvable && regs.rdx >= 2) {
                                // The write that meets the full disk lands half its bytes.
                                regs.rdx /= 2;
                            } else {
                                // Not made at all: ENOSPC on its way out.
                                regs.orig_rax = static_cast<unsigned long long>(-1);
                                // Call number -1 makes the kernel skip the call, but the error
                                // must be put in at the exit stop. It is kept per thread because
                                // stops of other threads can come in between.
                                failing.insert(tid);
                            }
                            reached = reached || writes == plan.at;
                            full = true;
                            ::ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
                        }
                    }
                } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && failing.erase(tid) > 0) {
                    user_regs_struct regs{};
                    ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
                    // The kernel hands back errors as negative numbers, which the C library turns
                    // into -1 and errno.
                    regs.rax = static_cast<unsigned long long>(-ENOSPC);
                    ::ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
                }
            }
            ::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr);
            continue;
        }
        // The upper bits of the status hold a ptrace event. The SIGTRAP is not passed on, since it
        // would end a body that does not handle it.
        if (signal == SIGTRAP && (status >> 16) != 0) {
            // A clone event: the new thread comes with a stop of its own.
            ::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr);
            continue;
        }
        // A newly followed thread begins with a SIGSTOP that the body never sent, so its first one
        // is swallowed. A later one for a known thread is delivered like other signals.
        if (signal == SIGSTOP && known.insert(tid).second) {
            ::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr);
            continue;
        }
        ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    // Comes before the findings are sent, so when the caller has them the descendants are already
    // gone.
    if (!plan.keep_descendants) kill_descendants();
    // The caller parses this line by position, alternating word and number, so both sides must
    // change together. An example is "killed 1 reached 1 exit -1 writes 3".
    write_all(out, "killed " + std::to_string(killed) + " reached " + std::to_string(reached) + " exit " +
                       std::to_string(exit_code) + " writes " + std::to_string(writes) + "\n" + calls.str());
    ::_exit(0);
}

#endif

}  // namespace

void kill_points_begin() { mark('b'); }
void kill_points_end() { mark('e'); }

// Tries the real steps on a throwaway child: being traced, stopping, and accepting an option.
Status kill_points_available() {
#if defined(__x86_64__)
    const pid_t child = ::fork();
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, __WALL) != child) return fail("a child process cannot be started");
    // An exit in place of the expected stop means PTRACE_TRACEME was refused and the child left
    // with code 2.
    if (WIFEXITED(status)) return fail("this machine does not let a process trace its child");
    const bool options = ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD) == 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, __WALL);
    if (!options) return fail("tracing a child process is refused here");
    return {};
#else
    return fail("kill points follow system calls by their x86-64 numbers");
#endif
}

Result<KillPointRun> run_with_kill_point(const KillPointPlan& plan, const std::function<int(int)>& body) {
#if defined(__x86_64__)
    int report[2], out[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return fail("no pipe");
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(report[0]);
        ::close(out[0]);
        trace(plan, body, report[1], out[1]);
    }
    ::close(report[1]);
    ::close(out[1]);
    KillPointRun run;
    // Read first and to its end, so a long report cannot block the body. The tracer sends its
    // findings only once the body has ended.
    run.report = read_all(report[0]);
    ::close(report[0]);
    const std::string found = read_all(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(tracer, &status, 0);
    std::istringstream lines(found);
    std::string first;
    std::getline(lines, first);
    if (first.starts_with("error ")) return fail(first.substr(6));
    std::istringstream head(first);
    std::string word;
    head >> word >> run.killed >> word >> run.reached >> word >> run.exit_code >> word >> run.write_calls;
    // Also catches a tracer that died before writing, as the empty line leaves the stream failed.
    if (!head) return fail("the tracer gave no findings");
    for (std::string line; std::getline(lines, line);) run.calls.push_back(line);
    if (plan.mode == KillPoint::count) run.reached = false;
    return run;
#else
    (void)plan;
    (void)body;
    return fail("kill points follow system calls by their x86-64 numbers");
#endif
}

}  // namespace velmora::test

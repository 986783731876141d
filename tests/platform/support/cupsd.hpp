#pragma once
// A cupsd of the test's own (cups-daemon), listening only on a socket in a temporary folder, with
// queues the test adds over IPP: file-backed printers whose output lands in the test's folder.

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "platform/printers/cups_spooler.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::testing {

// A failed step with its error, for ASSERT_TRUE.
template <class T>
::testing::AssertionResult succeeded(const Result<T>& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error().chain();
}

inline constexpr const char* kCupsd = "/usr/sbin/cupsd";

class TestCupsd {
public:
    // Starts cupsd with its configuration, spool and state below `dir`; the socket is dir/cups.sock.
    static Result<TestCupsd> start(const std::filesystem::path& dir) {
        namespace fs = std::filesystem;
        // cupsd hands its folders to the lp group and checks they can be reached.
        ::chmod(dir.c_str(), 0755);
        for (const char* sub : {"root", "spool", "cache", "state", "tmp", "log", "out"}) fs::create_directories(dir / sub);
        ::chmod((dir / "out").c_str(), 0777);
        // Its programs are the system's, with one backend of the test's own: "testfile:/<name>"
        // copies each job it is given to dir/out/<name>.
        fs::create_directories(dir / "bin/backend");
        for (const char* sub : {"filter", "daemon", "notifier"})
            if (fs::exists(fs::path("/usr/lib/cups") / sub)) fs::create_directory_symlink(fs::path("/usr/lib/cups") / sub, dir / "bin" / sub);
        if (fs::exists("/usr/lib/cups/backend")) {
            for (const auto& backend : fs::directory_iterator("/usr/lib/cups/backend"))
                fs::create_symlink(backend.path(), dir / "bin/backend" / backend.path().filename());
        }
        write_text_file(dir / "bin/backend/testfile",
                        "#!/bin/sh\n"
                        "[ $# -eq 0 ] && { echo 'direct testfile \"Unknown\" \"Test output file\"'; exit 0; }\n"
                        "out=" + (dir / "out").string() + "/\"${DEVICE_URI#testfile:/}\"\n"
                        "if [ $# -ge 6 ]; then cat \"$6\" > \"$out\"; else cat > \"$out\"; fi\n");
        ::chmod((dir / "bin/backend/testfile").c_str(), 0755);
        const fs::path socket = dir / "cups.sock";
        write_text_file(dir / "root/cupsd.conf",
                        "Listen " + socket.string() +
                            "\nBrowsing No\nWebInterface No\nLogLevel info\n"
                            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                            "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        write_text_file(dir / "root/cups-files.conf",
                        "ServerRoot " + (dir / "root").string() + "\nRequestRoot " + (dir / "spool").string() +
                            "\nCacheDir " + (dir / "cache").string() + "\nStateDir " + (dir / "state").string() +
                            "\nTempDir " + (dir / "tmp").string() + "\nErrorLog " + (dir / "log/error_log").string() +
                            "\nAccessLog " + (dir / "log/access_log").string() +
                            "\nPageLog " + (dir / "log/page_log").string() + "\nPrintcap " +
                            (dir / "state/printcap").string() + "\nServerBin " + (dir / "bin").string() + "\nSystemGroup root\n");
        auto daemon = Daemon::start({kCupsd, "-f", "-c", (dir / "root/cupsd.conf").string(), "-s",
                                     (dir / "root/cups-files.conf").string()},
                                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir / "log/output");
        if (!daemon) return fail(daemon.error());
        if (Status ready = daemon->wait_for_listener(socket); !ready) return fail(ready.error());
        return TestCupsd(std::move(*daemon), socket);
    }

    const std::filesystem::path& socket() const { return socket_; }

    // Adds or changes a raw queue sending to `device_uri`; `stopped` queues keep their jobs.
    Status add_queue(const std::string& name, const std::string& device_uri, bool stopped = false,
                     bool accepting = true) const {
        ipp_t* request = printer_request(IPP_OP_CUPS_ADD_MODIFY_PRINTER, name);
        ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, device_uri.c_str());
        ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state",
                      stopped ? IPP_PSTATE_STOPPED : IPP_PSTATE_IDLE);
        ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", accepting ? 1 : 0);
        return admin(request, "/admin/", "add the queue " + name);
    }

    // A queue holding its jobs whose output would go to dir/out/<name>.
    Status add_file_queue(const std::string& name, bool stopped = false, bool accepting = true) const {
        return add_queue(name, "testfile:/" + name, stopped, accepting);
    }
    std::filesystem::path output_of(const std::string& name) const { return socket_.parent_path() / "out" / name; }

    Status stop_queue(const std::string& name) const {
        ipp_t* request = printer_request(IPP_OP_PAUSE_PRINTER, name);
        return admin(request, "/admin/", "pause " + name);
    }

    // The log's error and warning lines.
    std::string errors() const {
        std::string out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("E ") || line.starts_with("W ")) out += line + "\n";
        return out;
    }
    std::string log() const { return test::read_text_file(socket_.parent_path() / "log/error_log"); }

private:
    TestCupsd(Daemon daemon, std::filesystem::path socket) : daemon_(std::move(daemon)), socket_(std::move(socket)) {}

    // A request about one queue, its operation attributes first as IPP wants them.
    static ipp_t* printer_request(ipp_op_t op, const std::string& name) {
        ipp_t* request = ippNewRequest(op);
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                         name.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
        return request;
    }

    Status admin(ipp_t* request, const char* resource, const std::string& what) const {
        http_t* http = httpConnect2(socket_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
        if (http == nullptr) {
            ippDelete(request);
            return fail("Could not reach the test cupsd to " + what);
        }
        ippDelete(cupsDoRequest(http, request, resource));
        httpClose(http);
        if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
            return fail("The test cupsd refused to " + what + ": " + cupsLastErrorString() + "; its log:\n" + errors());
        }
        return {};
    }

    Daemon daemon_;
    std::filesystem::path socket_;
};

// Tests with a cupsd of their own and a spooler talking to it.
class CupsdTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "cupsd hands its folders to the lp account, which needs root";
        if (::access(kCupsd, X_OK) != 0) GTEST_SKIP() << "cups-daemon is not installed";
        auto started = TestCupsd::start(dir_.path());
        ASSERT_TRUE(started) << started.error().chain();
        cupsd_.emplace(std::move(*started));
        spooler_.emplace(cupsd_->socket().string());
    }

    TempDir dir_;
    std::optional<TestCupsd> cupsd_;
    std::optional<platform::CupsSpooler> spooler_;
};

}  // namespace velmora::testing

#include "platform/printers/cups_spooler.hpp"

#include <cups/cups.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "platform/os/known_folders.hpp"

namespace velmora::platform {
namespace {

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// RPC_S_SERVER_UNAVAILABLE, what Windows answers when its spooler does not run.
constexpr int kErrorSpoolerUnavailable = 1722;

// CUPS's own test page, where cups-filters installed it; our own PostScript page otherwise.
constexpr const char* kCupsTestPage = "/usr/share/cups/data/testprint";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// No password is ever asked for: libcups would otherwise prompt on the controlling terminal.
const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

Result<Http> connect(const std::string& server) {
    cupsSetPasswordCB2(no_password, nullptr);  // a setting of the calling thread
    const std::string host = server.empty() ? std::string(cupsServer()) : server;
    http_t* http =
        httpConnect2(host.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (http == nullptr) {
        return fail(Error::platform("The print spooler (CUPS at " + host + ") is not running", kErrorSpoolerUnavailable));
    }
    return Http(http);
}

Error ipp_error(std::string_view what) {
    const char* text = cupsLastErrorString();
    return Error(std::string(what) + ": " + (text != nullptr ? text : ippErrorString(cupsLastError())));
}

std::string text_of(ipp_attribute_t* attr) {
    const char* text = ippGetString(attr, 0, nullptr);
    return text != nullptr ? text : "";
}

Result<std::vector<SpoolerPrinter>> list_queues(http_t* http) {
    static const std::array<const char*, 8> kAttributes = {
        "printer-name",     "printer-state",    "printer-state-reasons",     "printer-make-and-model",
        "device-uri",       "queued-job-count", "printer-is-accepting-jobs", "printer-type"};
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(kAttributes.size()), nullptr, kAttributes.data());
    const Ipp response(cupsDoRequest(http, request, "/"));
    // A spooler without queues answers "not found".
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<SpoolerPrinter>{};
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return fail(ipp_error("CUPS did not list its printers"));

    std::vector<SpoolerPrinter> printers;
    std::optional<SpoolerPrinter> current;
    CupsQueueState queue;
    int type = 0;
    const auto finish = [&] {
        if (current && !current->name.empty()) {
            map_cups_state(queue, current->status, current->attributes);
            if ((type & CUPS_PRINTER_DELETE) != 0) current->status |= kPrinterStatusPendingDeletion;
            current->server = connection_server(current->port);
            current->port = uri_without_credentials(current->port);
            printers.push_back(std::move(*current));
        }
        current.reset();
        queue = CupsQueueState{};
        type = 0;
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr;
         attr = ippNextAttribute(response.get())) {
        const char* name = ippGetName(attr);
        if (ippGetGroupTag(attr) != IPP_TAG_PRINTER || name == nullptr) {
            finish();
            continue;
        }
        if (!current) current.emplace();
        const std::string_view key = name;
        if (key == "printer-name") {
            current->name = text_of(attr);
        } else if (key == "printer-make-and-model") {
            current->driver = text_of(attr);
        } else if (key == "device-uri") {
            current->port = text_of(attr);
        } else if (key == "printer-state") {
            queue.state = ippGetInteger(attr, 0);
        } else if (key == "printer-state-reasons") {
            for (int i = 0; i < ippGetCount(attr); ++i)
                if (const char* r = ippGetString(attr, i, nullptr)) queue.reasons.emplace_back(r);
        } else if (key == "printer-is-accepting-jobs") {
            queue.accepting = ippGetBoolean(attr, 0) != 0;
        } else if (key == "queued-job-count") {
            current->jobs = static_cast<std::uint32_t>(std::max(0, ippGetInteger(attr, 0)));
        } else if (key == "printer-type") {
            type = ippGetInteger(attr, 0);
        }
    }
    finish();
    return printers;
}

// The queue's name as the spooler spells it.
Result<std::string> find_queue(http_t* http, std::string_view name) {
    auto printers = list_queues(http);
    if (!printers) return std::unexpected(std::move(printers.error()));
    for (const SpoolerPrinter& p : *printers)
        if (os::equal_ascii_case(p.name, name)) return p.name;
    return fail(Error::platform("No printer named " + std::string(name), kErrorInvalidPrinterName));
}

// A one-page PostScript document naming the printer.
std::string postscript_test_page(std::string_view printer) {
    std::string quoted;
    for (const char c : printer) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '(' || c == ')' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (b < 32 || b > 126) {
            static constexpr char kOctal[] = "01234567";
            quoted += '\\';
            quoted += kOctal[(b >> 6) & 7];
            quoted += kOctal[(b >> 3) & 7];
            quoted += kOctal[b & 7];
        } else {
            quoted += c;
        }
    }
    return "%!PS-Adobe-3.0\n%%Title: Test Page\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
           "/Helvetica findfont 24 scalefont setfont\n72 720 moveto (Printer test page) show\n"
           "/Helvetica findfont 12 scalefont setfont\n72 690 moveto (Printer: " +
           quoted + ") show\n72 672 moveto (Sent by Velmora) show\nshowpage\n%%EOF\n";
}

}  // namespace

void map_cups_state(const CupsQueueState& queue, std::uint32_t& status, std::uint32_t& attributes) {
    status = 0;
    attributes = 0;
    if (queue.state == IPP_PSTATE_PROCESSING) status |= kPrinterStatusPrinting;
    if (queue.state == IPP_PSTATE_STOPPED) status |= kPrinterStatusPaused;
    if (!queue.accepting) attributes |= kPrinterAttributeWorkOffline;
    struct Reason {
        std::string_view keyword;
        std::uint32_t bit;
    };
    static constexpr std::array<Reason, 16> kReasons = {{
        {"paused", kPrinterStatusPaused},
        {"media-jam", kPrinterStatusPaperJam},
        {"media-empty", kPrinterStatusPaperOut},
        {"media-needed", kPrinterStatusPaperOut},
        {"toner-empty", kPrinterStatusNoToner},
        {"marker-supply-empty", kPrinterStatusNoToner},
        {"toner-low", kPrinterStatusTonerLow},
        {"marker-supply-low", kPrinterStatusTonerLow},
        {"offline", kPrinterStatusOffline},
        {"shutdown", kPrinterStatusOffline},
        {"cover-open", kPrinterStatusUserIntervention},
        {"door-open", kPrinterStatusUserIntervention},
        {"interlock-open", kPrinterStatusUserIntervention},
        {"input-tray-missing", kPrinterStatusUserIntervention},
        {"output-tray-missing", kPrinterStatusUserIntervention},
        {"output-area-full", kPrinterStatusUserIntervention},
    }};
    for (const std::string& reason : queue.reasons) {
        std::string_view keyword = reason;
        bool is_error = false;
        for (const std::string_view suffix : {"-error", "-warning", "-report"}) {
            if (keyword.ends_with(suffix)) {
                is_error = suffix == "-error";
                keyword.remove_suffix(suffix.size());
                break;
            }
        }
        const auto known = std::ranges::find(kReasons, keyword, &Reason::keyword);
        if (known != kReasons.end()) {
            status |= known->bit;
        } else if (is_error) {
            status |= kPrinterStatusError;
        }
    }
}

std::string connection_server(std::string_view device_uri) {
    const auto colon = device_uri.find("://");
    if (colon == std::string_view::npos) return {};
    const std::string scheme = lower_ascii(device_uri.substr(0, colon));
    if (scheme != "ipp" && scheme != "ipps" && scheme != "http" && scheme != "https") return {};
    std::string_view authority = device_uri.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        host = authority.substr(1, authority.find(']') == std::string_view::npos ? std::string_view::npos
                                                                                 : authority.find(']') - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    const std::string lower = lower_ascii(host);
    // A cupsd's own socket is written with its slashes escaped.
    if (lower.empty() || lower.starts_with("%2f") || lower == "localhost" || lower == "localhost.localdomain" ||
        lower.starts_with("127.") || lower == "::1") {
        return {};
    }
    return std::string(host);
}

std::string uri_without_credentials(std::string_view device_uri) {
    const auto colon = device_uri.find("://");
    if (colon == std::string_view::npos) return std::string(device_uri);
    const std::size_t start = colon + 3;
    const std::size_t end = std::min(device_uri.find_first_of("/?#", start), device_uri.size());
    const auto at = device_uri.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(device_uri);
    return std::string(device_uri.substr(0, start)) + std::string(device_uri.substr(start + at + 1));
}

CupsSpooler::CupsSpooler(std::string server) : server_(std::move(server)) {}

Result<std::vector<SpoolerPrinter>> CupsSpooler::printers() {
    auto http = connect(server_);
    if (!http) return std::unexpected(std::move(http.error()));
    return list_queues(http->get());
}

Status CupsSpooler::purge(std::string_view name) {
    auto http = connect(server_);
    if (!http) return std::unexpected(std::move(http.error()));
    auto queue = find_queue(http->get(), name);
    if (!queue) return std::unexpected(std::move(queue.error()));
    if (cupsCancelJob2(http->get(), queue->c_str(), CUPS_JOBID_ALL, 1) > IPP_STATUS_OK_CONFLICTING) {
        return fail(ipp_error("CUPS did not cancel the jobs of " + *queue));
    }
    return {};
}

Status CupsSpooler::print_test_page(std::string_view name) {
    auto http = connect(server_);
    if (!http) return std::unexpected(std::move(http.error()));
    auto queue = find_queue(http->get(), name);
    if (!queue) return std::unexpected(std::move(queue.error()));

    std::string document;
    const char* format = CUPS_FORMAT_POSTSCRIPT;
    if (std::ifstream in(kCupsTestPage, std::ios::binary); in) {
        document.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        format = "application/vnd.cups-banner";
    }
    if (document.empty()) {
        document = postscript_test_page(*queue);
        format = CUPS_FORMAT_POSTSCRIPT;
    }

    const int job = cupsCreateJob(http->get(), queue->c_str(), "Test Page", 0, nullptr);
    if (job <= 0) return fail(ipp_error("CUPS did not accept a job for " + *queue));
    if (cupsStartDocument(http->get(), queue->c_str(), job, "Test Page", format, 1) != HTTP_STATUS_CONTINUE) {
        return fail(ipp_error("CUPS did not take the test page"));
    }
    if (cupsWriteRequestData(http->get(), document.data(), document.size()) != HTTP_STATUS_CONTINUE) {
        (void)cupsFinishDocument(http->get(), queue->c_str());
        return fail(ipp_error("CUPS did not take the test page"));
    }
    if (cupsFinishDocument(http->get(), queue->c_str()) > IPP_STATUS_OK_CONFLICTING) {
        return fail(ipp_error("CUPS did not take the test page"));
    }
    return {};
}

}  // namespace velmora::platform

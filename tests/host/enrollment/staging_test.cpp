/*
 * Checks how an enrollment token reaches Host storage, either inside a JSON file or in the name of
 * a setup program. The plain tests call the name parser, the installer match and the record reader
 * directly. The StagingTest ones go through the whole path: they stage with the fixture's
 * services, then open storage and read the staged record back. One test runs the built service
 * program and looks at its exit code and output. kToken ties the inputs to the expected results.
 */
#include "host/enrollment/staging.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "host/identity/config.hpp"
#include "tests/host/state_fixture.hpp"

namespace velmora::enrollment {
namespace {

namespace fs = std::filesystem;

// 64 hex digits in mixed case, so a parser that folded the case would give back a different
// string.
const std::string kToken = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

// Turns a Status into one comparable string: "ok" on success, otherwise the outermost message
// without its causes.
std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message(); }

// A copy number passes as a space and up to four digits in brackets: (1) and (9999) are taken, ()
// and (12345) are not, nor is (1) without the space. Prefix and extension match in either letter
// case. The token must be exactly 64 hex digits: dropping one leaves 63, adding an a makes 65, and
// the g case has 64 characters but one is no hex digit.
TEST(SetupName, CarriesTheTokenInItsOwnForm) {
    const std::string hex64 = kToken;
    const std::pair<std::string, bool> cases[] = {
        {"Velmora-Host-Setup-" + hex64 + ".exe", true},
        {"/downloads/Velmora-Host-Setup-" + hex64 + " (1).exe", true},
        {"Velmora-Host-Setup-" + hex64 + " (9999).exe", true},
        {"VELMORA-HOST-SETUP-" + hex64 + ".EXE", true},
        {"Velmora-Host-Setup-" + hex64 + " (12345).exe", false},
        {"Velmora-Host-Setup-" + hex64 + " ().exe", false},
        {"Velmora-Host-Setup-" + hex64 + "(1).exe", false},
        {"Velmora-Host-Setup-" + hex64.substr(1) + ".exe", false},
        {"Velmora-Host-Setup-" + hex64 + "a.exe", false},
        {"Velmora-Host-Setup-" + hex64.substr(1) + "g.exe", false},
        {"Velmora-Host-Setup-.exe", false},
        {"Velmora-Host-Setup-" + hex64 + ".exe.txt", false},
        {"Velmora-Host-Setup-" + hex64 + ".exe/", false},
        {"/x/..", false},
    };
    for (const auto& [path, ok] : cases) {
        // Leading folders are ignored, but a slash after .exe leaves no final file name to parse,
        // so that path yields nothing.
        auto token = token_from_setup_name(path);
        EXPECT_EQ(token.has_value(), ok) << path;
        // A token found where none was expected has already failed above, so the text is compared
        // only for names meant to pass.
        if (token && ok) {
            EXPECT_EQ(token->view(), hex64) << "letter case is kept";
        }
    }
}

InstallerPin pin() { return InstallerPin{"https://s.example", "tenant", "0123456789abcdef0123456789abcdef", "issuer"}; }

// Agrees with pin() and leaves the server unset, which the match accepts. Each case below alters a
// fresh copy, so a refusal can come only from what that case changed.
RmmEnrollment good() {
    return RmmEnrollment{SecretBytes(std::string_view(kToken)), "tenant", "client", "issuer", false, std::nullopt, false};
}

TEST(InstallerMatch, EveryRuleGivesTheOneMessage) {
    EXPECT_TRUE(check_matches_installer(good(), pin()));
    // A client id of 120 characters passes and one of 121 fails; an empty one passes only with
    // from_installer_name set, because a setup name carries a token but no client. Tenant, issuer
    // and a server that is set are compared exactly, so a trailing slash or a capital S is already
    // a mismatch.
    const std::pair<std::function<void(RmmEnrollment&)>, bool> cases[] = {
        {[](RmmEnrollment& e) { e.pellwin = true; }, false},
        {[](RmmEnrollment& e) { e.token = SecretBytes(std::string_view(kToken.substr(1))); }, false},
        {[](RmmEnrollment& e) { e.token = SecretBytes(std::string_view(std::string(64, 'F'))); }, true},
        {[](RmmEnrollment& e) { e.token = SecretBytes(std::string_view(std::string(63, 'F') + "g")); }, false},
        {[](RmmEnrollment& e) { e.tenant_id = "Tenant"; }, false},
        {[](RmmEnrollment& e) { e.issuer_key = "issuer2"; }, false},
        {[](RmmEnrollment& e) { e.client_id = std::string(120, 'c'); }, true},
        {[](RmmEnrollment& e) { e.client_id = std::string(121, 'c'); }, false},
        {[](RmmEnrollment& e) { e.client_id = ""; }, false},
        {[](RmmEnrollment& e) { e.client_id = "", e.from_installer_name = true; }, true},
        {[](RmmEnrollment& e) { e.server = "https://s.example"; }, true},
        {[](RmmEnrollment& e) { e.server = "https://s.example/"; }, false},
        {[](RmmEnrollment& e) { e.server = "https://S.example"; }, false},
    };
    // Refusals share the single text kMismatch, so the index printed on failure is what tells the
    // cases apart.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        RmmEnrollment e = good();
        cases[i].first(e);
        EXPECT_EQ(message_of(check_matches_installer(e, pin())), cases[i].second ? "ok" : std::string(kMismatch)) << i;
    }
}

TEST(RmmEnrollmentRecord, ReaderRules) {
    const std::string token = "\"" + kToken + "\"";
    // A record may also be a bare array in field order. Five values are enough: server and
    // fromInstallerName fall back to null and false, and writing the record gives the object form
    // with all seven names.
    auto five = read_rmm_enrollment("[" + token + R"(,"t","c","i",false])");
    ASSERT_TRUE(five);
    EXPECT_FALSE(five->server);
    EXPECT_FALSE(five->from_installer_name);
    EXPECT_EQ(json::to_text(*five),
              R"({"token":)" + token + R"(,"tenantId":"t","clientId":"c","issuerKey":"i","pellwin":false,"server":null,"fromInstallerName":false})");
    // Eight values are one more than the record has fields; the array is refused, not cut short.
    EXPECT_FALSE(read_rmm_enrollment("[" + token + R"(,"t","c","i",false,null,false,1])"));
    // pellwin has no default, so an object without it is refused. The last case below includes it
    // and passes despite the unknown member x and a one-letter token, since token length is left
    // to check_matches_installer.
    EXPECT_FALSE(read_rmm_enrollment(R"({"token":"a","tenantId":"t","clientId":"c","issuerKey":"i"})"));
    EXPECT_FALSE(read_rmm_enrollment("\xEF\xBB\xBF[" + token + R"(,"t","c","i",false])"));
    EXPECT_FALSE(read_rmm_enrollment(R"({"token":"a","token":"a"})"));
    EXPECT_TRUE(read_rmm_enrollment(R"({"token":"a","tenantId":"t","clientId":"c","issuerKey":"i","pellwin":true,"x":{}})"));
}

class StagingTest : public test::StateFolderTest {
protected:
    // Reuses one path, so each call replaces the file before it. The temporary stream closes at
    // the end of its statement, so the text is on disk before the mode is set; setting it
    // explicitly keeps the umask from deciding the result.
    fs::path write_file(const std::string& text, mode_t mode = 0600) {
        const fs::path p = temp_.path() / "enrollment.json";
        std::ofstream(p, std::ios::trunc) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    // Takes tenant, issuer and server from the built-in configuration, because staging compares
    // the file with that and not with pin(). Only the client id varies, which lets a test tell
    // successive stagings apart.
    std::string enrollment_json(std::string_view client = "client") {
        auto p = *built_in_server_config();
        return R"({"token":")" + kToken + R"(","tenantId":")" + p.tenant_id + R"(","clientId":")" + std::string(client) +
               R"(","issuerKey":")" + p.issuer_key + R"(","pellwin":false,"server":")" + p.server + "\"}";
    }
};

TEST_F(StagingTest, AnEnrollmentFileIsCheckedAndStagedSealedForTheMachine) {
    const fs::path file = write_file(enrollment_json());
    // The streamed message is evaluated only when the assertion fails, so a passing run stages the
    // file once.
    ASSERT_TRUE(stage_enrollment_file(file, services)) << stage_enrollment_file(file, services).error().chain();
    auto storage = state::open_host_storage(true, services);
    ASSERT_TRUE(storage);
    auto staged = state::read_staged_enrollment(*storage);
    ASSERT_TRUE(staged && *staged);
    EXPECT_EQ((*staged)->token.view(), kToken);
    EXPECT_EQ((*staged)->client_id, "client");

    // Staging again replaces it; an identity stops it.
    ASSERT_TRUE(stage_enrollment_file(write_file(enrollment_json("client2")), services));
    EXPECT_EQ((*state::read_staged_enrollment(*storage))->client_id, "client2");
    // A single stray byte is enough: staging stops although this is no readable identity, and the
    // record staged before it stays as it was.
    std::ofstream(current() / "identity.dpapi") << "x";
    EXPECT_EQ(message_of(stage_enrollment_file(write_file(enrollment_json("client3")), services)),
              "This PC already has a Host identity, which installing over it keeps; to enroll it again, uninstall the "
              "Host first, then install it");
    EXPECT_EQ((*state::read_staged_enrollment(*storage))->client_id, "client2");
}

TEST_F(StagingTest, TheFileMustBePrivateSmallAndMatching) {
    EXPECT_EQ(message_of(stage_enrollment_file(write_file(enrollment_json(), 0644), services)),
              "Host storage is accessible outside administrators and SYSTEM");
    std::string padded = enrollment_json();
    // Trailing spaces keep the JSON valid while bringing the file to exactly 16384 bytes, the
    // largest size accepted. One more space makes 16385 and is refused for size alone.
    padded.append(16384 - padded.size(), ' ');
    EXPECT_TRUE(stage_enrollment_file(write_file(padded), services));
    padded += ' ';
    EXPECT_EQ(message_of(stage_enrollment_file(write_file(padded), services)), "Enrollment file is too large");
    EXPECT_EQ(message_of(stage_enrollment_file(write_file(enrollment_json("")), services)), kMismatch);
    // Searched for and not compared whole, because the reader's message holds more than this
    // phrase.
    EXPECT_NE(message_of(stage_enrollment_file(write_file("{}"), services)).find("missing field `token`"),
              std::string::npos);
}

TEST_F(StagingTest, TheSetupNameIsStagedWithoutReadingTheFile) {
    // No file is created at this path, so staging can succeed only by working from the name.
    const fs::path setup = temp_.path() / ("Velmora-Host-Setup-" + kToken + " (2).exe");
    ASSERT_TRUE(stage_enrollment_from_setup_name(setup, services));
    auto storage = state::open_host_storage(true, services);
    auto staged = state::read_staged_enrollment(*storage);
    ASSERT_TRUE(staged && *staged);
    EXPECT_TRUE((*staged)->from_installer_name);
    EXPECT_EQ((*staged)->client_id, "");
    EXPECT_EQ((*staged)->token.view(), kToken);
    EXPECT_EQ(message_of(stage_enrollment_from_setup_name(temp_.path() / "Velmora-Host-Setup.exe", services)),
              "This setup's name carries no enrollment");
}

TEST(StagingProgram, ReportsFailuresWithoutShowingThePath) {
    const std::string program = std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service";
    // Only 60 of the 64 digits, so the name is refused. Comparing the whole of stderr below shows
    // that neither the path nor the partial token is echoed.
    const std::string secret_path = "/nowhere/Velmora-Host-Setup-" + kToken.substr(0, 60) + ".exe";
    const auto r = test::run_process({program, "--stage-enrollment-name", secret_path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: This setup's name carries no enrollment\n");
    EXPECT_EQ(r.out, "");
    // The child gives up its ids and then becomes the service program. The group goes first, since
    // after the user id is dropped the process may no longer change it. Exit codes 2 and 3 mark a
    // failed id change or a failed exec, so the status 1 expected by the parent can only come from
    // the program itself.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::execl(program.c_str(), program.c_str(), "--stage-enrollment-file", "/nowhere.json", nullptr);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST_F(StagingTest, ApprovedOffersAreKeptWhole) {
    auto storage = open();
    // Distinct values in the neighbouring fields make a swapped or dropped one show up in the
    // whole-record comparison.
    EnrollmentOffer offer{1, "enroll", "id", "t", "h", "k", "s", "tech", "c", "client", "unattended", 7, 9, 11};
    ASSERT_TRUE(state::write_approved_enrollment(storage, offer));
    auto back = state::read_approved_enrollment(storage);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, offer);
}

}  // namespace
}  // namespace velmora::enrollment

// Secret redaction of history lines: each rule on a line of its own, the
// PowerShell scopes, white space kept byte for byte, and redacting twice.

#include "engine/history/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::history {
namespace {

struct Case {
    std::string line;
    std::string text;
    std::uint64_t count;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"", "", 0},
        {" \t  ", " \t  ", 0},
        {"Get-ChildItem C:\\Users", "Get-ChildItem C:\\Users", 0},
        // A secret-named variable, a lone "=" and its value.
        {"$password = hunter2", "$password = [hidden]", 1},
        {"$pw = hunter2", "$pw = hunter2", 0},
        {"$pwd = hunter2", "$pwd = [hidden]", 1},
        {"$password = = hunter2", "$password = = [hidden]", 1},
        // PowerShell scopes hide nothing of the name.
        {"$env:DB_PWD = 'x'", "$env:DB_PWD = [hidden]", 1},
        {"$ENV:MYSQL_PWD = 'x'", "$ENV:MYSQL_PWD = [hidden]", 1},
        {"$env:API_SIG = abc", "$env:API_SIG = [hidden]", 1},
        {"$global:ApiKey = 'x'", "$global:ApiKey = [hidden]", 1},
        {"$env:DB_PASSWORD = 'x'", "$env:DB_PASSWORD = [hidden]", 1},
        {"$env:PATH = 'x'", "$env:PATH = 'x'", 0},
        // net user: the fourth token only, not an option or "*".
        {"net user bob S3cret! /add", "net user bob [hidden] /add", 1},
        {"  net.exe user bob S3cret!", "  net.exe user bob [hidden]", 1},
        {"net user bob /delete", "net user bob /delete", 0},
        {"net user bob *", "net user bob *", 0},
        {"net user bob /add S3cret!", "net user bob /add S3cret!", 0},
        // Transfer tools.
        {"curl -u alice:pw https://x", "curl -u alice:[hidden] https://x", 1},
        {"curl -u alice https://x", "curl -u [hidden] https://x", 1},
        {"curl -ualice:pw x", "curl -ualice:[hidden] x", 1},
        {"curl --user=alice:pw x", "curl --user=alice:[hidden] x", 1},
        {"curl -b session=1 x", "curl -b [hidden] x", 1},
        {"curl -bsession=1 x", "curl -b[hidden] x", 1},
        {"wget --Cookie=a=b x", "wget --Cookie=[hidden] x", 1},
        {"curl -H \"Cookie: a=b\" x", "curl -H \"Cookie: [hidden]\" x", 1},
        {"curl -H \"Authorization: Bearer abc123\" x", "curl -H \"Authorization: Bearer [hidden]\" x", 1},
        // SQL Server tools: -P is case-sensitive.
        {"sqlcmd -S db -P secret", "sqlcmd -S db -P [hidden]", 1},
        {"sqlcmd -S db -p secret", "sqlcmd -S db -p secret", 0},
        {"sqlcmd -S db -Psecret", "sqlcmd -S db -P[hidden]", 1},
        {"mysql -u root -pS3cret db", "mysql -u root -p[hidden] db", 1},
        {"docker login -u bob -p pw reg", "docker login -u bob -p [hidden] reg", 1},
        // Secure strings.
        {"ConvertTo-SecureString \"P@ss\" -AsPlainText -Force", "ConvertTo-SecureString [hidden] -AsPlainText -Force", 1},
        {"ConvertTo-SecureString -String plain -AsPlainText", "ConvertTo-SecureString -String [hidden] -AsPlainText", 1},
        // Options, key=value, JSON, URLs and token shapes.
        {"Connect-Thing -Password hunter2", "Connect-Thing -Password [hidden]", 1},
        {"Connect-Thing -Password -Force", "Connect-Thing -Password -Force", 0},
        {"run password=hunter2", "run password=[hidden]", 1},
        {"run api_key:abc", "run api_key:[hidden]", 1},
        {"run token=//host", "run token=//host", 0},
        {"Set-Thing @{Password=\"x\"}", "Set-Thing @{Password=[hidden]", 1},
        {"post '{\"password\":\"x\",\"user\":\"u\"}'", "post '{\"password\":\"[hidden]\",\"user\":\"u\"}'", 1},
        {"post {\"token\":5,\"secret\":\"a\\\"b\"}", "post {\"token\":\"[hidden]\",\"secret\":\"[hidden]\"}", 2},
        {"git clone https://bob:pw@host/repo?token=abc", "git clone https://bob:[hidden]@host/repo?token=[hidden]", 2},
        {"git clone https://host/repo?page=2", "git clone https://host/repo?page=2", 0},
        {"iwr \"https://h/x?a=1&sig=abc\"", "iwr \"https://h/x?a=1&sig=[hidden]\"", 1},
        {"run a=1&password=x", "run a=1&password=[hidden]", 1},
        {"Bearer abc", "Bearer [hidden]", 1},
        {"Token abc", "Token [hidden]", 1},
        {"token abc", "token abc", 0},
        {"echo ghp_abcdefghijklmnopqrstuvwxyz0123456789", "echo [hidden]", 1},
        {"echo ghp_short", "echo ghp_short", 0},
        {"echo AKIAABCDEFGHIJKLMNOP", "echo [hidden]", 1},
        {"echo eyJhbGciOiJIUzI1NiJ9.e30.x", "echo [hidden]", 1},
        // White space of every kind comes out as it went in; escapes keep a token whole.
        {"a  \t  password=x   ", "a  \t  password=[hidden]   ", 1},
        {"x\xC2\xA0\xC2\xA0password=y\xE3\x80\x80z", "x\xC2\xA0\xC2\xA0password=[hidden]\xE3\x80\x80z", 1},
        {"$token = a\\ b", "$token = [hidden]", 1},
        {"$token = a` b c", "$token = [hidden] c", 1},
        {"$secret = \"two words\" next", "$secret = [hidden] next", 1},
    };
    return table;
}

TEST(RedactLine, Table) {
    for (const Case& c : cases()) {
        const Redacted r = redact_line(c.line);
        EXPECT_EQ(r.text, c.text) << c.line;
        EXPECT_EQ(r.count, c.count) << c.line;
    }
}

TEST(RedactLine, RedactingTwiceChangesNothing) {
    for (const Case& c : cases()) EXPECT_EQ(redact_line(redact_line(c.line).text).text, c.text) << c.line;
}

TEST(SecretNames, WholeShortNamesLongNamesInsideAndOneScope) {
    for (const char* yes : {"password", "-Password", "$DB_PASSWORD", "\"token\"", "pwd", "api-key", "{secret",
                            "env:db_pwd", "Variable:MY-KEY", "script:auth"})
        EXPECT_TRUE(is_secret_name(yes)) << yes;
    for (const char* no : {"", "--", "pw", "db_pwd", "keys", "monkey", "env:", "env:path", "global:keyboard"})
        EXPECT_FALSE(is_secret_name(no)) << no;
}

TEST(RedactUrl, UserInformationAndQuery) {
    EXPECT_EQ(redact_url("https://u:p@h/x?password=1&b=2"), (Redacted{"https://u:[hidden]@h/x?password=[hidden]&b=2", 2}));
    EXPECT_EQ(redact_url("https://u@h/"), (Redacted{"https://u@h/", 0}));
    std::uint64_t count = 0;
    EXPECT_EQ(redact_query_param("sig=abc'\"", count), "sig=[hidden]'\"");
    EXPECT_EQ(redact_query_param("sig=", count), "sig=");
    EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace velmora::history

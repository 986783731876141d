// The file-backed registry: hives written whole under a lock, read by every
// account, changed only by their owners, and refused whole when damaged.

#include "platform/registry/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <utility>

#include <gtest/gtest.h>

#include "engine/core/fd.hpp"
#include "engine/paths/paths.hpp"
#include "platform/os/account.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::registry {
namespace {

// Drives Store against real hive files in a temporary folder and checks the statuses it answers,
// the bytes left on disk and who owns them. The Registry fixture points the program's folders at
// that temporary one, while ForeignHive hands the store explicit Locations so that root edits a
// hive lying in folders owned by kNobody. The Hive tests need no store: they pass Node trees
// through write_hive and read_hive and compare names. Tests that must switch account or give files
// away skip themselves unless they run as root.
constexpr std::uint32_t kNobody = 65534;

class Registry : public testing::Test {
protected:
    // Others may enter the folder, because one test reads the machine hive from a child running as
    // kNobody. With the folder closed, that child would fail on the path and not on the rule under
    // test.
    Registry() : roots_(dir_.path()) { ::chmod(dir_.path().c_str(), 0755); }

    // Creates the key with its missing parents, or opens it when it is there already. A failure is
    // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the
    // test then goes on with an unopened key.
    Key machine(std::string_view subkey, std::uint32_t access = kRead | kSetValue) {
        Key k;
        std::uint32_t made = 0;
        EXPECT_EQ(store_.create_key(Store::predefined(Predefined::local_machine), subkey, access, k, made), kSuccess);
        return k;
    }
    // Asks twice: the first call has no buffer and yields the size, the second fills a string of
    // that size. A value that cannot be queried comes back as "(none)", so a failed comparison
    // shows it in plain text.
    std::string text(const Key& k, std::string_view name) {
        std::uint32_t type = 0, size = 0;
        if (store_.query_value(k, name, &type, nullptr, &size) != kSuccess) return "(none)";
        std::string out(size, '\0');
        EXPECT_EQ(store_.query_value(k, name, &type, reinterpret_cast<std::uint8_t*>(out.data()), &size), kSuccess);
        return out;
    }

    // Members are built in this order: the folder must exist before roots_ redirects to it, and
    // the redirection must stand before store_ is built. Destruction runs backwards, so the folder
    // goes last.
    test::TempDir dir_;
    paths::ScopedRoots roots_;
    Store store_;
};

TEST_F(Registry, ValuesKeepTheirTypeAndBytesAndNamesIgnoreCase) {
    Key k = machine("SOFTWARE\\Example");
    // The length is given because the bytes contain zeros; built from the literal alone, the
    // string would end after its first byte.
    ASSERT_EQ(store_.set_value(k, "Level", 4, std::string("\x01\0\0\0", 4)), kSuccess);
    ASSERT_EQ(store_.set_value(k, "odd", 0x12345, "raw"), kSuccess);
    Key again;
    ASSERT_EQ(store_.open_key(Store::predefined(Predefined::local_machine), "software\\EXAMPLE", kRead, again), kSuccess);
    std::uint32_t type = 0, size = 0;
    ASSERT_EQ(store_.query_value(again, "LEVEL", &type, nullptr, &size), kSuccess);
    EXPECT_EQ(type, 4u);
    EXPECT_EQ(size, 4u);
    std::uint8_t small[2];
    std::uint32_t room = sizeof small;
    // Two bytes of room for a four-byte value: the call answers kMoreData and overwrites room with
    // 4, so a caller can allocate that much and ask again.
    EXPECT_EQ(store_.query_value(again, "Level", &type, small, &room), kMoreData);
    EXPECT_EQ(room, 4u);
    EXPECT_EQ(text(again, "ODD"), "raw");
    std::string name;
    ASSERT_EQ(store_.enum_value(again, 0, 16384, name), kSuccess);
    EXPECT_EQ(name, "Level");  // kept as written
    EXPECT_EQ(store_.enum_value(again, 2, 16384, name), kNoMoreItems);
    EXPECT_EQ(store_.enum_value(again, 0, 5, name), kMoreData);  // 5 units and the terminator do not fit
}

TEST_F(Registry, SubkeysComeInCreationOrderAndDeletesNeedNoSubkeys) {
    machine("SOFTWARE\\P\\beta");
    machine("SOFTWARE\\P\\Alpha");
    Key p;
    ASSERT_EQ(store_.open_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\P", kRead, p), kSuccess);
    std::string a, b;
    ASSERT_EQ(store_.enum_key(p, 0, 256, a), kSuccess);
    ASSERT_EQ(store_.enum_key(p, 1, 256, b), kSuccess);
    // Sorted names would give Alpha first, so this order can only come from the order of creation.
    EXPECT_EQ(a + "," + b, "beta,Alpha");
    // P still has two subkeys. A delete does not take a subtree with it; the children have to go
    // first.
    EXPECT_EQ(store_.delete_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\P", 0), kAccessDenied);
    EXPECT_EQ(store_.delete_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\P\\BETA", 0), kSuccess);
    EXPECT_EQ(store_.delete_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\P\\beta", 0), kFileNotFound);
    std::uint32_t made = 0;
    Key k;
    ASSERT_EQ(store_.create_key(Store::predefined(Predefined::local_machine), "software\\p\\ALPHA", kRead, k, made),
              kSuccess);
    // ALPHA finds the Alpha made above, so the call reports an existing key and adds no second one
    // that differs only in letter case.
    EXPECT_EQ(made, kOpenedExistingKey);
}

TEST_F(Registry, The32BitViewIsWow6432NodeAndHkcrIsClasses) {
    Key k = machine("SOFTWARE\\WOW6432Node\\Vendor");
    ASSERT_EQ(store_.set_value(k, "v", 1, "x"), kSuccess);
    Key view;
    // The flag sends SOFTWARE\Vendor to SOFTWARE\WOW6432Node\Vendor, where the value was written.
    // The 64-bit view below takes the path as it stands and finds nothing, because no key was made
    // there.
    ASSERT_EQ(store_.open_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\Vendor", kRead | kWow64_32Key,
                              view),
              kSuccess);
    EXPECT_EQ(text(view, "v"), "x");
    EXPECT_EQ(store_.open_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\Vendor", kRead | kWow64_64Key,
                              view),
              kFileNotFound);
    Key cls = machine("SOFTWARE\\Classes\\.txt");
    // HKCR has no key of its own here: .TXT resolves to the .txt just made under HKLM's
    // SOFTWARE\Classes.
    ASSERT_EQ(store_.open_key(Store::predefined(Predefined::classes_root), ".TXT", kRead, view), kSuccess);
}

TEST_F(Registry, HkuByTheAccountsSidIsItsHkcu) {
    Key cu;
    std::uint32_t made = 0;
    ASSERT_EQ(store_.create_key(Store::predefined(Predefined::current_user), "Software\\Mine", kRead | kSetValue, cu,
                                made),
              kSuccess);
    ASSERT_EQ(store_.set_value(cu, "a", 1, "b"), kSuccess);
    Key hku;
    // S-1-5-18 maps to uid 0, as the uid_of_sid check below shows, so for a test run as root this
    // path leads into the hive that HKCU has just written.
    ASSERT_EQ(store_.open_key(Store::predefined(Predefined::users), "S-1-5-18\\software\\mine", kRead, hku), kSuccess);
    EXPECT_EQ(text(hku, "a"), "b");
    // An account SID without a hive answers that the key is not found, not that access is denied.
    EXPECT_EQ(store_.open_key(Store::predefined(Predefined::users), "S-1-5-21-1-2-3-1000", kRead, hku), kFileNotFound);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "local-app-data" / "registry"));
    EXPECT_EQ(uid_of_sid("S-1-5-18"), 0u);
    // This is the SID of the built-in Administrators group, not of an account, so there is no uid
    // to give.
    EXPECT_EQ(uid_of_sid("S-1-5-32-544"), std::nullopt);
}

// Two processes writing one hive at the same time: neither loses a write.
TEST_F(Registry, ConcurrentWritersLoseNothing) {
    machine("SOFTWARE\\Race");
    std::vector<pid_t> children;
    for (int w = 0; w < 2; ++w) {
        // Each child leaves through _exit, which runs no destructors. A normal return would carry
        // it into the fixture's teardown, where it would delete the temporary folder while the
        // other processes still use it.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Store store;
            Key k;
            int bad = 0;
            if (store.open_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\Race", kRead | kSetValue, k) != 0)
                ::_exit(3);
            // The names run from w0-0 to w1-39, so no write replaces another. Since a hive is
            // written whole, a writer that read it before the other's change and wrote it
            // afterwards would drop that change; the lock has to cover both reading and writing.
            for (int i = 0; i < 40; ++i)
                bad += store.set_value(k, "w" + std::to_string(w) + "-" + std::to_string(i), 1, "v") != kSuccess;
            ::_exit(bad == 0 ? 0 : 4);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Key k;
    ASSERT_EQ(store_.open_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\Race", kRead, k), kSuccess);
    std::uint32_t subkeys = 0, values = 0;
    ASSERT_EQ(store_.query_info(k, subkeys, values), kSuccess);
    // Two writers with 40 values each; a smaller count means that one of them wrote over the
    // other's work.
    EXPECT_EQ(values, 80u);
}

// Another account reads the machine hive and cannot change it.
TEST_F(Registry, AnotherAccountReadsHklmButCannotWriteIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
    Key k = machine("SOFTWARE\\Shared");
    ASSERT_EQ(store_.set_value(k, "v", 1, "x"), kSuccess);
    const std::string before = test::read_text_file(dir_ / "system-config" / "registry");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is dropped first: once the user id is no longer root's, the process may not
        // change its group any more.
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
        Store store;
        Key r;
        if (store.open_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\Shared", kRead, r) != kSuccess)
            ::_exit(3);
        std::uint32_t size = 0;
        if (store.query_value(r, "v", nullptr, nullptr, &size) != kSuccess || size != 1) ::_exit(4);
        Key w;
        // Write access is refused when the key is opened, so this account never holds a key
        // through which it could try to set a value.
        if (store.open_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\Shared", kSetValue, w) !=
            kAccessDenied)
            ::_exit(5);
        std::uint32_t made = 0;
        if (store.create_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\Shared\\New", kRead, w, made) !=
            kAccessDenied)
            ::_exit(6);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code names the step that failed: 2 for switching account, 3 for opening, 4 for
    // reading the value, 5 for an open for writing that was not denied, 6 for a create that was
    // not denied.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::read_text_file(dir_ / "system-config" / "registry"), before);
}

TEST_F(Registry, AHiveOwnedByAnotherAccountIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
    Key cu;
    std::uint32_t made = 0;
    ASSERT_EQ(store_.create_key(Store::predefined(Predefined::current_user), "Software", kRead, cu, made), kSuccess);
    const auto hive = dir_ / "local-app-data" / "registry";
    ASSERT_EQ(::chown(hive.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(store_.open_key(Store::predefined(Predefined::current_user), "Software", kRead, cu), kAccessDenied);
    // The owner is put right before the mode is spoiled, so that the second refusal can come from
    // the mode alone.
    ASSERT_EQ(::chown(hive.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(hive.c_str(), 0666), 0);  // writable by anyone: not trusted either
    EXPECT_EQ(store_.open_key(Store::predefined(Predefined::current_user), "Software", kRead, cu), kAccessDenied);
}

TEST_F(Registry, ADamagedHiveIsRefusedWholeAndNotWrittenOver) {
    Key k = machine("SOFTWARE\\A");
    ASSERT_EQ(store_.set_value(k, "v", 1, "x"), kSuccess);
    const auto file = dir_ / "system-config" / "registry";
    std::string bytes = test::read_text_file(file);
    bytes.pop_back();
    test::write_text_file(file, bytes);
    ::chmod(file.c_str(), 0644);
    Key r;
    EXPECT_EQ(store_.open_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\A", kRead, r), kBadDatabase);
    // The key was opened while the hive was whole, and the write is still refused. An edit
    // therefore reads the file anew and does not rely on what was true when the key was opened.
    EXPECT_EQ(store_.set_value(k, "w", 1, "y"), kBadDatabase);
    // Nothing was written in place of the damaged bytes, so whatever can still be recovered from
    // them is kept.
    EXPECT_EQ(test::read_text_file(file), bytes);
}

TEST(Hive, ReaderRefusesWhatTheWriterWouldNotWrite) {
    Node root;
    root.subkeys.push_back(Node{"A", {Value{"", 1, std::string("\0\0", 2)}, Value{"n", 3, "bin"}}, {Node{"b", {}, {}}}});
    // The tree holds an unnamed value, binary data and a nested key, so the round trip covers
    // names of length zero and both kinds of children.
    const std::string good = write_hive(root);
    auto back = read_hive(good);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, root);

    // write_hive writes a tree as given, even one that breaks the rules, which is how the last
    // three damaged samples are made. The checks on names and repeats thus lie in read_hive and
    // cannot be left to the writer.
    Node twice = root;
    twice.subkeys.push_back(Node{"a", {}, {}});
    Node bad_name = root;
    bad_name.subkeys[0].name = "x\\y";
    Node values_twice = root;
    values_twice.subkeys[0].values.push_back(Value{"N", 1, ""});
    const std::vector<std::pair<std::string, std::string>> damaged{
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 1)},
        {"a byte after", good + "x"},
        {"another header", "X" + good.substr(1)},
        {"siblings of one name", write_hive(twice)},
        {"a backslash in a key name", write_hive(bad_name)},
        {"values of one name", write_hive(values_twice)},
    };
    for (const auto& [label, bytes] : damaged) EXPECT_FALSE(read_hive(bytes)) << label;

    // A count far past the end allocates nothing for it.
    Node empty;
    std::string header = write_hive(empty);
    // The hive of an empty root ends in two little-endian counts of four bytes, values first and
    // then subkeys. This sets the value count to 0x7FFFFFFF, about two thousand million, with only
    // four bytes left in the file.
    header.replace(header.size() - 8, 4, "\xff\xff\xff\x7f");
    EXPECT_FALSE(read_hive(header));
    // Zeros where the count's values should be, as a sparse file's hole reads: empty values,
    // every one of the same name.
    std::string hole = write_hive(empty);
    // The bytes E8 03 00 00 are 0x3E8, or 1000, in little-endian order.
    hole.replace(hole.size() - 8, 4, std::string("\xe8\x03\0\0", 4));  // 1000 values
    // Twelve zero bytes read as one empty value, so 12000 of them satisfy the count. They go in
    // front of the last four bytes, which stay the subkey count. The file is thus long enough, and
    // the repeated names are the reason to refuse it.
    hole.insert(hole.size() - 4, std::string(1000 * 12, '\0'));
    EXPECT_FALSE(read_hive(hole));
    // Names equal but for letter case repeat, wherever they stand.
    Node apart = root;
    apart.subkeys[0].values.push_back(Value{"x", 1, ""});
    apart.subkeys[0].values.push_back(Value{"\xC3\x89t\xC3\xA9", 1, ""});  // Été
    apart.subkeys[0].values.push_back(Value{"\xC3\xA9t\xC3\xA9", 1, ""});  // été
    EXPECT_FALSE(read_hive(write_hive(apart)));
    // Only the last name changes, and the hive is accepted. The refusal above was therefore due to
    // the repeated name and not to the accented letters.
    apart.subkeys[0].values.back().name = "\xC3\xA9t\xC3\xA9s";
    EXPECT_TRUE(read_hive(write_hive(apart)));

    Node deep;
    Node* at = &deep;
    // With <= the loop runs kDepthLimit + 1 times, so the chain is one key deeper than the limit.
    for (std::size_t i = 0; i <= kDepthLimit; ++i) {
        at->subkeys.push_back(Node{"k", {}, {}});
        // The pointer stays valid because each later push goes into the new child's own vector and
        // never into the one that holds the child.
        at = &at->subkeys.back();
    }
    EXPECT_FALSE(read_hive(write_hive(deep)));
}

TEST(Hive, NamesCompareWithoutLetterCase) {
    struct Row {
        std::string_view a, b;
        bool same;
    };
    const Row rows[] = {
        {"Uninstall", "uNINSTALL", true},
        {"App1", "App2", false},
        {"App", "Apps", false},
        {"@", "`", false},  // one bit apart, as a letter's cases are, yet no letters
        {"[", "{", false},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9", true},  // Été, éTé
        {"K", "\xE2\x84\xAA", true},                        // the Kelvin sign lower-cases to k
        {"", "", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(same_name(row.a, row.b), row.same) << row.a << " " << row.b;
        EXPECT_EQ(same_name(row.b, row.a), row.same) << row.b << " " << row.a;
        // The ordering has to agree with same_name: two names are the same exactly when neither
        // sorts before the other. If the two disagreed, code that sorts names to find repeats
        // would miss some or report false ones.
        EXPECT_EQ(!name_less(row.a, row.b) && !name_less(row.b, row.a), row.same) << row.a << " " << row.b;
    }
}

TEST(Hive, StatusTextsAreWindowsErrors) {
    EXPECT_EQ(status_text(kFileNotFound), "The system cannot find the file specified. (0x80070002)");
    EXPECT_EQ(status_text(kAccessDenied), "Access is denied. (0x80070005)");
    EXPECT_EQ(status_text(kBusy), "The requested resource is in use. (0x800700AA)");
    // A code without a text of its own gives the number alone. The low 16 bits carry the code:
    // 4242 is 0x1092, which gives 0x80071092.
    EXPECT_EQ(status_text(4242), "0x80071092");
}

// Volatile keys live in the runtime folder's hive: they are read and listed
// with the lasting ones and vanish with that folder; lasting keys stay.
TEST_F(Registry, VolatileKeysGoWithTheRuntimeFolder) {
    const std::filesystem::path run = dir_ / "run";
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    const test::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
    // The fixture's store_ was built before XDG_RUNTIME_DIR was changed, so this test needs a
    // store made after it.
    const Store store;  // reads the runtime folder from the environment
    const Key hkcu = Store::predefined(Predefined::current_user);
    Key lasting, fleeting, below;
    std::uint32_t made = 0;
    ASSERT_EQ(store.create_key(hkcu, "Software\\Lasting", kRead | kSetValue, lasting, made), kSuccess);
    ASSERT_EQ(store.set_value(lasting, "A", kRegSz, "a"), kSuccess);
    // Fleeting does not exist yet and is made on the way to Inner. It becomes volatile too, as the
    // refused lasting child below and the list of names at the end show.
    ASSERT_EQ(store.create_key(hkcu, "Software\\Fleeting\\Inner", kRead | kSetValue, fleeting, made, kOptionVolatile),
              kSuccess);
    EXPECT_EQ(made, kCreatedNewKey);
    ASSERT_EQ(store.set_value(fleeting, "B", kRegSz, "b"), kSuccess);
    EXPECT_TRUE(std::filesystem::exists(run / "velmora-registry" / "registry"));

    // A lasting key below a volatile one is refused; a volatile one is made.
    EXPECT_EQ(store.create_key(hkcu, "Software\\Fleeting\\Stable", kRead, below, made), kChildMustBeVolatile);
    // The rule also holds for a path taken from an open key, where the name "More" alone says
    // nothing about a volatile parent.
    EXPECT_EQ(store.create_key(fleeting, "More", kRead, below, made), kChildMustBeVolatile);
    EXPECT_EQ(store.create_key(fleeting, "More", kRead, below, made, kOptionVolatile), kSuccess);
    // HKLM keeps no volatile keys here.
    EXPECT_EQ(store.create_key(Store::predefined(Predefined::local_machine), "SOFTWARE\\V", kRead, below, made,
                               kOptionVolatile),
              kInvalidParameter);

    Key software, reopened;
    ASSERT_EQ(store.open_key(hkcu, "Software", kRead, software), kSuccess);
    std::vector<std::string> names;
    std::string name;
    for (std::uint32_t i = 0; store.enum_key(software, i, 256, name) == kSuccess; ++i) names.push_back(name);
    // One run of indexes covers both hive files, so a caller sees a single Software key and each
    // subkey once.
    EXPECT_EQ(names, (std::vector<std::string>{"Lasting", "Fleeting"}));
    std::uint32_t subkeys = 0, values = 0;
    ASSERT_EQ(store.query_info(software, subkeys, values), kSuccess);
    EXPECT_EQ(subkeys, 2u);
    ASSERT_EQ(store.open_key(hkcu, "software\\fleeting\\inner", kRead, reopened), kSuccess);
    std::uint32_t type = 0, size = 0;
    EXPECT_EQ(store.query_value(reopened, "B", &type, nullptr, &size), kSuccess);

    // Signed out: the runtime folder is gone, and with it the volatile keys only.
    std::filesystem::remove_all(run);
    std::filesystem::create_directories(run);
    // The same store object answers here, so it looks at the file again and does not serve the key
    // from memory.
    EXPECT_EQ(store.open_key(hkcu, "Software\\Fleeting\\Inner", kRead, reopened), kFileNotFound);
    ASSERT_EQ(store.open_key(hkcu, "Software\\Lasting", kRead, reopened), kSuccess);
    EXPECT_EQ(store.query_value(reopened, "A", &type, nullptr, &size), kSuccess);
    names.clear();
    ASSERT_EQ(store.open_key(hkcu, "Software", kRead, software), kSuccess);
    for (std::uint32_t i = 0; store.enum_key(software, i, 256, name) == kSuccess; ++i) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"Lasting"});
}

// Root writing the hive of another account, which lies in that account's own folders: a link
// the account put anywhere on the way (or at the hive or its lock) sends no write elsewhere, and
// nothing outside the account's folders changes hands or contents.
class ForeignHive : public testing::Test {
protected:
    // Home and runtime folder are given to the account, since a folder on the way that it does not
    // own is refused. The canary stays root's and lies outside both; any change to it means that a
    // write has escaped. Skipping here keeps the test body from running.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "writing another account's hive is what root does";
        ::chmod(dir_.path().c_str(), 0755);
        for (const auto& folder : {home_, run_}) {
            std::filesystem::create_directories(folder);
            ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        }
        std::filesystem::create_directories(canary_);
        ::chmod(canary_.c_str(), 0755);
        test::write_text_file(canary_ / "keep", "root's own\n");
    }

    // The callbacks hold copies of the paths and ignore the uid they are given, so every account
    // would land in the same home. That is enough as long as a test uses just kNobody through HKU.
    Store store() const {
        Locations l;
        l.machine = dir_ / "machine" / "registry";
        l.user = [home = home_](std::uint32_t) -> Result<std::filesystem::path> {
            return home / ".local/share/velmora/registry";
        };
        l.user_volatile = [run = run_](std::uint32_t) -> Result<std::filesystem::path> {
            return run / "velmora-registry/registry";
        };
        return Store(std::move(l));
    }
    static Key users() { return Store::predefined(Predefined::users); }
    // HKU\<SID>\Software\Key, with the value "v", open for writing.
    Key key_with_value(const Store& s) {
        Key k;
        std::uint32_t made = 0;
        EXPECT_EQ(s.create_key(users(), sid_ + "\\Software\\Key", kRead | kSetValue, k, made), kSuccess);
        EXPECT_EQ(s.set_value(k, "v", kRegSz, "x"), kSuccess);
        return k;
    }
    // The same with a subkey Sub, and the four edits through it and HKU, each answering its status.
    using Edits = std::vector<std::pair<const char*, std::function<std::uint32_t()>>>;
    // The edits refer to s and key by reference, which is why the key is handed out to the caller:
    // both must outlive the returned list. Deleting "v" and deleting Sub can each succeed only
    // once, so a test that runs the list more than once must have the earlier runs refused.
    Edits edits_with_subkey(const Store& s, Key& key) {
        key = key_with_value(s);
        Key sub;
        std::uint32_t made = 0;
        EXPECT_EQ(s.create_key(users(), sid_ + "\\Software\\Key\\Sub", kRead, sub, made), kSuccess);
        return {
            {"create a key", [this, &s] { Key k; std::uint32_t m = 0; return s.create_key(users(), sid_ + "\\Software\\New", kRead, k, m); }},
            {"set a value", [&s, &key] { return s.set_value(key, "w", kRegSz, "y"); }},
            {"delete a value", [&s, &key] { return s.delete_value(key, "v"); }},
            {"delete a key", [this, &s] { return s.delete_key(users(), sid_ + "\\Software\\Key\\Sub", 0); }},
        };
    }
    const std::string sid_ = os::account_sid(kNobody);

    // The canary as it was made: root's, 0755, holding "keep" alone, unchanged.
    testing::AssertionResult canary_untouched() const {
        struct stat st {};
        // lstat looks at the entry itself, so a link put in the folder's place would not pass for
        // the folder. The mask 07777 also brings in the set-id and sticky bits.
        if (::lstat(canary_.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0755)
            return testing::AssertionFailure() << "the folder changed: owner " << st.st_uid << " mode " << std::oct
                                               << (st.st_mode & 07777);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(canary_)) names.push_back(e.path().filename());
        if (names != std::vector<std::string>{"keep"}) return testing::AssertionFailure() << names.size() << " entries";
        if (::lstat((canary_ / "keep").c_str(), &st) != 0 || st.st_uid != 0 ||
            test::read_text_file(canary_ / "keep") != "root's own\n")
            return testing::AssertionFailure() << "keep changed";
        return testing::AssertionSuccess();
    }

    test::TempDir dir_;
    const std::filesystem::path home_ = dir_ / "home";
    const std::filesystem::path run_ = dir_ / "run";
    const std::filesystem::path canary_ = dir_ / "canary";
};

TEST_F(ForeignHive, WritesStayInTheAccountsOwnFolders) {
    const Store s = store();
    key_with_value(s);
    // The folders made and the files written are the account's.
    for (const char* made_here : {".local", ".local/share", ".local/share/velmora", ".local/share/velmora/registry",
                                  ".local/share/velmora/registry.lock"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((home_ / made_here).c_str(), &st), 0) << made_here;
        // Root made these entries on the account's behalf. Left as root's, they would shut the
        // account out of its own hive, and the next edit would refuse a folder that is not the
        // account's.
        EXPECT_EQ(st.st_uid, kNobody) << made_here;
        EXPECT_EQ(st.st_mode & 077, 0u) << made_here;
    }
    Key v;
    std::uint32_t made = 0;
    ASSERT_EQ(s.create_key(users(), sid_ + "\\Software\\Fleeting", kRead, v, made, kOptionVolatile), kSuccess);
    struct stat st {};
    ASSERT_EQ(::lstat((run_ / "velmora-registry/registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    // Read back through HKU.
    Key r;
    ASSERT_EQ(s.open_key(users(), sid_ + "\\software\\key", kRead, r), kSuccess);
    std::uint32_t size = 0;
    EXPECT_EQ(s.query_value(r, "v", nullptr, nullptr, &size), kSuccess);
}

TEST_F(ForeignHive, ALinkTheAccountPlantedSendsNoWriteElsewhere) {
    const Store s = store();
    Key key;
    // The edits are prepared before any link is planted, so the real folders, hive and lock exist
    // and every row replaces something that worked. The volatile folder is the exception: nothing
    // has created it yet.
    const Edits edits = edits_with_subkey(s, key);
    std::uint32_t made = 0;
    const std::filesystem::path velmora = home_ / ".local/share/velmora";
    struct Row {
        std::filesystem::path at;      // where the account's link goes
        std::filesystem::path target;  // what it points at
    };
    const Row rows[] = {
        {home_ / ".local", canary_},
        {home_ / ".local/share", canary_},
        {velmora, canary_},
        {velmora / "registry", canary_ / "keep"},
        {velmora / "registry.lock", canary_ / "keep"},
        {run_ / "velmora-registry", canary_},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.at.string());
        const std::filesystem::path aside = row.at.string() + ".aside";
        // The real entry is moved and not deleted, so that each row starts from an intact hive and
        // tests one link only.
        if (std::filesystem::exists(row.at)) std::filesystem::rename(row.at, aside);
        std::filesystem::create_symlink(row.target, row.at);
        // lchown gives away the link itself. A plain chown would follow it and hand the canary to
        // the account, spoiling the very thing the test watches.
        ASSERT_EQ(::lchown(row.at.c_str(), kNobody, kNobody), 0);
        const bool fleeting = row.at.string().starts_with(run_.string());
        Key other;
        if (fleeting) {
            // Lasting edits do not pass through the runtime folder, so a link there has to be
            // tried with a volatile key.
            EXPECT_NE(s.create_key(users(), sid_ + "\\Software\\Gone", kRead, other, made, kOptionVolatile),
                      kSuccess);
        } else {
            for (const auto& [name, edit] : edits) EXPECT_NE(edit(), kSuccess) << name;
        }
        EXPECT_TRUE(canary_untouched());
        std::filesystem::remove(row.at);
        if (std::filesystem::exists(aside)) std::filesystem::rename(aside, row.at);
    }
    // A folder on the way that is not the account's is refused as well, and left as it was.
    std::filesystem::rename(home_ / ".local", home_ / ".local.aside");
    // The test runs as root, so the new folder is root's and not the account's. It must stay
    // empty: the edit has to notice the owner before it creates anything inside.
    std::filesystem::create_directory(home_ / ".local");
    EXPECT_EQ(s.set_value(key, "w", kRegSz, "y"), kAccessDenied);
    EXPECT_TRUE(std::filesystem::is_empty(home_ / ".local"));
    std::filesystem::remove(home_ / ".local");
    std::filesystem::rename(home_ / ".local.aside", home_ / ".local");
    // With nothing in the way the same writes go through.
    EXPECT_EQ(s.set_value(key, "w", kRegSz, "y"), kSuccess);
    EXPECT_TRUE(canary_untouched());
}

// What stands where the hive goes but is not a plain file (a pipe, a socket, a device) is refused
// at once: a pipe nobody writes to would otherwise hold the reader for good.
TEST_F(Registry, AHiveThatIsNoPlainFileIsRefusedAtOnce) {
    const std::filesystem::path hive = dir_ / "local-app-data" / "registry";
    std::filesystem::create_directories(hive.parent_path());
    struct Row {
        const char* name;
        std::function<bool()> make;
    };
    const Row rows[] = {
        {"a pipe", [&] { return ::mkfifo(hive.c_str(), 0600) == 0; }},
        {"a socket",
         [&] {
             // Binding creates the entry in the file system, and closing the descriptor does not
             // remove it, so the path remains a socket for the read below.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", hive.c_str());
             const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
             ::close(fd);
             return bound;
         }},
        {"a device", [&] { return ::geteuid() == 0 && ::mknod(hive.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(hive);
        if (!row.make()) {
            // Only root makes a device node.
            EXPECT_TRUE(::geteuid() != 0 && std::string_view(row.name) == "a device") << "cannot make " << row.name;
            continue;
        }
        // The read runs on a thread of its own because a blocked open cannot be given a time limit
        // from within.
        auto reading = std::async(std::launch::async, [this] {
            Key k;
            return store_.open_key(Store::predefined(Predefined::current_user), "Software", kRead, k);
        });
        if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the read still waits";
            // A writer lets the waiting open go.
            ::close(::open(hive.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        // This comes after the writer has released a stuck open; without that, get would wait as
        // long as the open does and the whole run would hang.
        EXPECT_EQ(reading.get(), kAccessDenied);
    }
}

// A hive written as `bytes` then made `size` bytes long: the rest a hole, nothing on disk.
void write_sparse(const std::filesystem::path& file, const std::string& bytes, std::size_t size, uid_t owner) {
    test::write_text_file(file, bytes);
    // Lengthening a file with truncate fills it with zeros that take up no disk blocks, so even
    // the 256 MiB case costs next to nothing.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
    // Owner and mode have to be ones the store accepts. Otherwise the hive would be refused with
    // kAccessDenied for those, and its size would never come into play.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
}

// Reads of the files in `folder`, as the kernel reports them.
class ReadWatch {
public:
    // The descriptor does not block, so that the loop which drains it ends once no events are
    // left.
    explicit ReadWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN | IN_ACCESS);
    }
    // The opens and reads of `name` since the last look.
    std::pair<int, int> opens_and_reads(const std::string& name) {
        int opens = 0, reads = 0;
        // Events are read in place as inotify_event, so the buffer needs that type's alignment.
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // An event on the folder itself carries no name and has length 0. The full
                // comparison also keeps registry.lock from being counted as registry.
                if (e->len > 0 && name == e->name) {
                    opens += (e->mask & IN_OPEN) != 0;
                    reads += (e->mask & IN_ACCESS) != 0;
                }
                // Events vary in length: a fixed header, then len bytes of name with its padding.
                // A fixed step would land inside a name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return {opens, reads};
    }

private:
    Fd fd_;
};

// A hive of another account larger than any this program writes is refused before a byte of it
// is read (a sparse file costs its account nothing on disk); one within that size whose records
// are a hole is refused as damaged.
TEST_F(ForeignHive, AHiveLargerThanAnyWrittenIsRefusedUnread) {
    const Store s = store();
    key_with_value(s);
    const std::filesystem::path hive = home_ / ".local/share/velmora/registry";
    struct Row {
        const char* name;
        std::size_t size;
        bool read;
    };
    const Row rows[] = {
        {"256 MiB, a hole", 256u << 20, false},
        {"one byte past the bound", kHiveSizeLimit + 1, false},
        {"at the bound, a hole", kHiveSizeLimit, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The root key counts as many empty values as the file's size can hold.
        std::string head = write_hive(Node{});
        head.resize(head.size() - 8);
        // The two counts take 8 bytes and an empty value takes 12, so a 256 MiB file gives room
        // for about 22 million values. The count is therefore possible for the file's size, and a
        // check of count against size would not be what refuses it.
        const std::uint32_t values = static_cast<std::uint32_t>((row.size - head.size() - 8) / 12);
        for (int i = 0; i < 4; ++i) head.push_back(static_cast<char>(values >> (8 * i) & 0xFF));
        write_sparse(hive, head, row.size, kNobody);
        // Watching starts after the file is in place, so the test's own writing is not counted.
        ReadWatch watch(hive.parent_path());
        Key k;
        EXPECT_EQ(s.open_key(users(), sid_ + "\\Software", kRead, k), kBadDatabase);
        const auto [opens, reads] = watch.opens_and_reads("registry");
        // Even a hive that is too large is opened once; what it is spared is the reading.
        EXPECT_EQ(opens, 1);
        // Reads are only compared with zero, because inotify merges identical events that follow
        // each other and the exact number means nothing.
        EXPECT_EQ(reads > 0, row.read);
    }
}

// The account's own process holds its hive's lock: root's edits wait for it only briefly, then
// answer that the hive is in use; once the account lets go they go through.
TEST_F(ForeignHive, AnEditWaitsOnlyBrieflyForTheLockTheAccountHolds) {
    const Store s = store();
    Key key;
    const Edits edits = edits_with_subkey(s, key);
    // Through held the child reports that it has the lock; through release the test tells it to
    // let go.
    int held[2], release[2];
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const std::filesystem::path lock = home_ / ".local/share/velmora/registry.lock";
    // The child closes its copy of release's writing end. If it kept it, its read would never see
    // the end of the pipe and the lock would be held for good.
    const pid_t account = ::fork();
    if (account == 0) {
        ::close(held[0]);
        ::close(release[1]);
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
        (void)!::write(held[1], "x", 1);
        char c;
        (void)!::read(release[0], &c, 1);  // until the test lets go
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char c = 0;
    // The test has closed its own writing end, so a child that died early makes this read return 0
    // and fail here, not wait forever.
    ASSERT_EQ(::read(held[0], &c, 1), 1) << "the account did not take its lock";
    ::close(held[0]);

    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        auto answer = std::async(std::launch::async, edit);
        if (answer.wait_for(kForeignLockWait + std::chrono::seconds(60)) != std::future_status::ready) {
            // Closing the pipe ends the child and frees the lock, which lets the stuck edit
            // return. The exchange leaves -1 behind, so the later close does not close the
            // descriptor a second time.
            ADD_FAILURE() << "the edit still waits on the account's lock";
            ::close(std::exchange(release[1], -1));  // the account lets go, and the edit with it
        }
        EXPECT_EQ(answer.get(), kBusy);
        // An edit that gave up at once would also answer kBusy; the lower bound shows that it did
        // wait its full time.
        EXPECT_GE(std::chrono::steady_clock::now() - start, kForeignLockWait);
    }
    if (release[1] >= 0) ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(account, &status, 0), account);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // All the earlier attempts were refused, so "v" and Sub are still there and each delete finds
    // what it needs.
    for (const auto& [name, edit] : edits) EXPECT_EQ(edit(), kSuccess) << name;
}

// A write makes a hive as large as that hive is read: the machine's and this program's own grow
// past 16 MiB and read back; another account's stays within it, unchanged by the write it refused.
TEST_F(ForeignHive, AWriteGrowsAHiveAsFarAsItsReadGoes) {
    Locations l;
    l.machine = dir_ / "machine" / "registry";
    // Here the uid does matter: kNobody is led to its home and any other account to a folder of
    // this program's own, so one store serves both kinds of hive.
    l.user = [home = home_, own = dir_ / "own"](std::uint32_t uid) -> Result<std::filesystem::path> {
        return (uid == kNobody ? home / ".local/share/velmora" : own) / "registry";
    };
    l.user_volatile = [run = run_](std::uint32_t) -> Result<std::filesystem::path> {
        return run / "velmora-registry/registry";
    };
    const Store s(l);
    struct Row {
        const char* name;
        Key root;
        std::string subkey;
        std::filesystem::path file;
        bool grows;
    };
    const Row rows[] = {
        {"the machine's", Store::predefined(Predefined::local_machine), "SOFTWARE\\Big", l.machine, true},
        {"this program's own", Store::predefined(Predefined::current_user), "Software\\Big", dir_ / "own" / "registry",
         true},
        {"another account's", users(), sid_ + "\\Software\\Big", home_ / ".local/share/velmora/registry", false},
    };
    // The data alone is as long as the limit, so with the names and counts around it the hive must
    // exceed it.
    const std::string past_the_bound(kHiveSizeLimit, 'x');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Key k;
        std::uint32_t made = 0;
        ASSERT_EQ(s.create_key(row.root, row.subkey, kRead | kSetValue, k, made), kSuccess);
        const std::string before = test::read_text_file(row.file);
        // The refusal comes at the write, as kCannotWrite. If the file were written first, every
        // later open of it would answer kBadDatabase, and the account would have lost its hive.
        EXPECT_EQ(s.set_value(k, "all", kRegBinary, past_the_bound), row.grows ? kSuccess : kCannotWrite);
        if (row.grows) {
            EXPECT_GT(std::filesystem::file_size(row.file), kHiveSizeLimit);
            Key again;
            // A new store opens the key, so the success rests on the file and not on anything the
            // writing store may remember.
            ASSERT_EQ(Store(l).open_key(row.root, row.subkey, kRead, again), kSuccess);
            std::uint32_t type = 0, size = 0;
            EXPECT_EQ(s.query_value(again, "all", &type, nullptr, &size), kSuccess);
            EXPECT_EQ(size, kHiveSizeLimit);
            EXPECT_EQ(s.delete_value(k, "all"), kSuccess);
        } else {
            EXPECT_EQ(test::read_text_file(row.file), before);
        }
        EXPECT_EQ(s.set_value(k, "some", kRegBinary, std::string(1u << 20, 'x')), kSuccess);
        // The file holds 1 MiB of data and little else. For the two hives that grew, this shows
        // that deleting the large value made the file small again; for the third, that the refused
        // write did not stop later ones.
        EXPECT_LT(std::filesystem::file_size(row.file), 2u << 20);
    }
}

}  // namespace
}  // namespace velmora::registry

/*
 * Checks which launch mode follows from the arguments, the program's file name and the files
 * beside it, and how the locks in `Runtime` exclude each other. The mode cases use real folders in
 * a temporary directory, because a service file next to the program turns a Host into an installed
 * Host. The lock checks use only the `try_` calls, which answer at once instead of blocking the
 * test.
 */
#include "desktop/runtime/launch_mode.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/runtime/runtime.hpp"
#include "support/process.hpp"

namespace velmora::desktop::runtime {
namespace {

TEST(LaunchMode, FollowsTheArgumentsAndTheProgramName) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "with-service");
    test::write_text_file(dir / "with-service" / "Velmora-Service.exe", "");
    std::filesystem::create_directories(dir / "with-old-service");
    test::write_text_file(dir / "with-old-service" / "Olvenar-Service.exe", "");
    // A folder with the service's name, not a file: it must not count as an installed service, so
    // the Host beside it is expected to be a plain `host`.
    std::filesystem::create_directories(dir / "folder-named-service" / "Velmora-Service.exe");

    // File names are matched without regard to case, arguments with it: "PELLWIN.EXE" counts,
    // "--HOST" does not. One copy suffix such as " (2)" is accepted; a second one, an empty one or
    // text after it is not. A mode argument also outweighs a viewer's file name.
    struct Case {
        std::vector<std::string> args;
        // Without a path only the arguments can decide, and no service file can be looked for.
        std::optional<std::filesystem::path> exe;
        LaunchMode expected;
    } cases[] = {
        {{"p"}, dir / "Velmora-Viewer", LaunchMode::viewer},
        {{"p"}, dir / "Velmora-Viewer-Pellwin (2).exe", LaunchMode::pellwin},
        {{"p"}, dir / "Velmora-Viewer-PELLWIN.EXE", LaunchMode::pellwin},
        {{"p"}, dir / "Velmora-Viewer-Pellwin (2) (3).exe", LaunchMode::viewer},
        {{"p"}, dir / "Velmora-Viewer-Pellwin ().exe", LaunchMode::viewer},
        {{"p"}, dir / "Velmora-Viewer-Pellwin (2)x.exe", LaunchMode::viewer},
        {{"p"}, dir / "with-service" / "Velmora-Host.exe", LaunchMode::installed_host},
        {{"p"}, dir / "with-old-service" / "Velmora-Host.exe", LaunchMode::installed_host},
        {{"p"}, dir / "Velmora-Host.exe", LaunchMode::host},
        {{"p"}, dir / "folder-named-service" / "Velmora-Host.exe", LaunchMode::host},
        {{"p"}, dir / "-host", LaunchMode::host},
        {{"p"}, dir / "host", LaunchMode::viewer},
        {{"p", "--installed-host", "--pellwin"}, dir / "Velmora-Viewer", LaunchMode::installed_host},
        {{"p", "--pellwin", "--host"}, dir / "Velmora-Viewer", LaunchMode::pellwin},
        {{"p", "--HOST"}, dir / "Velmora-Viewer", LaunchMode::viewer},
        {{"p", "--host"}, dir / "with-service" / "Velmora-Viewer", LaunchMode::installed_host},
        {{"p", "--host"}, std::nullopt, LaunchMode::host},
        {{"p"}, std::nullopt, LaunchMode::viewer},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detect_launch_mode(c.args, c.exe), c.expected)
            << (c.exe ? c.exe->filename().string() : "(no path)") << " with " << c.args.size() << " arguments";
    }
    EXPECT_EQ(launch_mode_name(LaunchMode::installed_host), "installed-host");
}

TEST(RuntimeLocks, UpdatesAndStartsExcludeEachOtherWithoutWaiting) {
    Runtime rt;
    auto writer = rt.update_lock.try_write();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(rt.update_lock.try_read());
    // The guard is still in scope, so it has to be released by hand before a reader can get in.
    writer->release();
    auto reader = rt.update_lock.try_read();
    ASSERT_TRUE(reader);
    // This second shared guard is a temporary and is gone at the end of the statement. The refused
    // write below is thus due to `reader` alone.
    EXPECT_TRUE(rt.update_lock.try_read());
    EXPECT_FALSE(rt.update_lock.try_write());
    // A guard may be released on another thread.
    std::thread([g = std::move(*reader)]() mutable { g.release(); }).join();
    EXPECT_TRUE(rt.update_lock.try_write());

    // The guard is kept in `start`; as a temporary it would free the lock before the second
    // attempt, which must fail even on the same thread.
    auto start = rt.host_start_lock.try_write();
    EXPECT_FALSE(rt.host_start_lock.try_write());
}

}  // namespace
}  // namespace velmora::desktop::runtime

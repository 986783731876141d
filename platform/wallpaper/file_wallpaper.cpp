#include <X11/Xlib.h>
#undef Status  // Xlib's, which hides ours

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/wallpaper/wallpaper_service.hpp"
#include "platform/x11/connection.hpp"

namespace velmora::os {
namespace {

// The first pixel of a binary PPM, as 0xRRGGBB; black when the file is none.
unsigned long picture_colour(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, max = 0;
    if (!(in >> magic >> width >> height >> max) || magic != "P6" || max != 255) return 0;
    in.get();
    unsigned char rgb[3] = {};
    if (!in.read(reinterpret_cast<char*>(rgb), 3)) return 0;
    return (static_cast<unsigned long>(rgb[0]) << 16) | (static_cast<unsigned long>(rgb[1]) << 8) | rgb[2];
}

Status paint(const std::string& display, const FileWallpaperService::State& state) {
    if (display.empty()) return {};
    auto connection = platform::x11::Connection::open(display);
    if (!connection) return fail(std::move(connection.error()));
    std::string first;
    for (const auto& [monitor, path] : state.monitors)
        if (!path.empty()) {
            first = path;
            break;
        }
    Display* d = connection->get();
    const Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, first.empty() ? 0 : picture_colour(first));
    XClearWindow(d, root);
    XSync(d, False);
    if (connection->broken()) return fail("The X server " + display + " went away");
    return {};
}

}  // namespace

Result<FileWallpaperService::State> FileWallpaperService::read_state() const {
    std::ifstream in(state_);
    if (!in) return fail(Error::platform("No desktop wallpaper service in this session", ENOENT));
    State s;
    std::string line;
    if (!std::getline(in, line) || (line != "slideshow 0" && line != "slideshow 1"))
        return fail(Error::platform("The wallpaper state is damaged", EINVAL));
    s.slideshow = line == "slideshow 1";
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) return fail(Error::platform("The wallpaper state is damaged", EINVAL));
        s.monitors.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return s;
}

Status FileWallpaperService::write_state(const std::filesystem::path& file, const State& state) {
    std::ostringstream text;
    text << "slideshow " << (state.slideshow ? 1 : 0) << '\n';
    for (const auto& [monitor, path] : state.monitors) text << monitor << '\t' << path << '\n';
    const std::filesystem::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text.str();
        if (!out.flush()) return fail(Error::platform("Could not write the wallpaper state", EIO));
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    if (ec) return fail(Error::platform("Could not write the wallpaper state", ec.value()));
    return {};
}

Status FileWallpaperService::store(const State& state) {
    if (auto r = write_state(state_, state); !r) return r;
    return paint(display_, state);
}

Result<bool> FileWallpaperService::slideshow() {
    auto s = read_state();
    if (!s) return fail(std::move(s.error()));
    return s->slideshow;
}

Result<std::vector<std::string>> FileWallpaperService::monitors() {
    auto s = read_state();
    if (!s) return fail(std::move(s.error()));
    std::vector<std::string> out;
    for (const auto& m : s->monitors) out.push_back(m.first);
    return out;
}

Result<std::string> FileWallpaperService::wallpaper(const std::string& monitor) {
    auto s = read_state();
    if (!s) return fail(std::move(s.error()));
    for (const auto& [name, path] : s->monitors)
        if (name == monitor) return path;
    return fail(Error::platform("No such monitor", ENOENT));
}

Status FileWallpaperService::set_wallpaper(const std::string& monitor, const std::string& path) {
    auto s = read_state();
    if (!s) return fail(std::move(s.error()));
    for (auto& [name, picture] : s->monitors)
        if (name == monitor) {
            picture = path;
            return store(*s);
        }
    return fail(Error::platform("No such monitor", ENOENT));
}

Status FileWallpaperService::set_desktop_wallpaper(const std::string& path) {
    auto s = read_state();
    if (!s) return fail(std::move(s.error()));
    for (auto& m : s->monitors) m.second = path;
    return store(*s);
}

}  // namespace velmora::os

/*
 * Starts a compositor in a given folder and learns from inside it which environment its programs
 * get. A generated session script, run by the compositor, dumps that environment to a file, and
 * the file's appearance is the sign that the compositor is up. The caller gets back the process, a
 * list of environment changes for its own clients, and a problem text that is empty on success.
 */
#include "support/user_compositor.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {

namespace fs = std::filesystem;

// Failures before the launch leave process null. When the wait for the script runs out, process is
// set as well as problem, so a non-null process does not mean success.
started_compositor start_user_compositor(const std::string& folder, const user_compositor& how)
{
    started_compositor started;
    auto path = [&folder](const std::string& name) { return folder + "/" + name; };
    for (const std::string& program : how.needed) {
        if (find_program(program).empty()) {
            started.problem = program + " is not installed";
            return started;
        }
    }
    // The dump goes to a temporary name and is renamed when complete, so whoever sees
    // session.sh.env exist can read it whole.
    std::ofstream(path("session.sh")) << "#!/bin/sh\nenv >\"$0.env.tmp\" && mv \"$0.env.tmp\" \"$0.env\"\n"
                                      << (how.then.empty() ? "" : "exec " + how.then + "\n");
    fs::permissions(path("session.sh"), fs::perms::owner_all);
    if (geteuid() == 0) {
        const passwd* user = getpwnam(session_user);
        if (user == nullptr) {
            started.problem = std::string("no user ") + session_user;
            return started;
        }
        std::vector<std::string> handed = how.files;
        // The empty name makes path() give the folder itself, which is handed over along with its
        // files. The script needs this too, as its mode lets only its owner run it.
        handed.insert(handed.begin(), "");
        handed.emplace_back("session.sh");
        for (const std::string& name : handed) {
            if (chown(path(name).c_str(), user->pw_uid, user->pw_gid) != 0) {
                started.problem = "cannot hand the session's folder to " + std::string(session_user);
                return started;
            }
        }
    }
    // The compositors' Xwayland puts its socket there and wants it
    // world-writable; a fresh root may not have it.
    fs::create_directories("/tmp/.X11-unix");
    fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit);

    const std::vector<std::string> private_folders = {"XDG_RUNTIME_DIR=" + folder, "HOME=" + folder};
    const std::vector<std::string> other_desktops = {"SWAYSOCK",   "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET",
                                                     "DBUS_SESSION_BUS_ADDRESS", "_WAYFIRE_SOCKET", "WAYFIRE_SOCKET"};
    command compositor{as_session_user(how.argv), private_folders};
    for (const auto* part : {&other_desktops, &how.unset}) {
        compositor.env.insert(compositor.env.end(), part->begin(), part->end());
    }
    compositor.env.insert(compositor.env.end(), {"WAYLAND_DISPLAY", "DISPLAY", "WLR_BACKENDS=headless",
                                                 "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"});
    compositor.cwd = folder;
    started.process = std::make_unique<background>(compositor, path(how.log));
    const std::string told = path("session.sh.env");
    if (!eventually([&] { return fs::exists(told); })) {
        started.problem = how.name + " did not start; its log ends:\n" + log_tail(path(how.log));
        return started;
    }
    started.env = private_folders;
    for (const auto* part : {&other_desktops, &how.unset}) {
        started.env.insert(started.env.end(), part->begin(), part->end());
    }
    // A bare name removes a variable, so these come before the values told below, which set the
    // displays again.
    started.env.insert(started.env.end(), {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"});
    started.told = file_text(told);
    std::istringstream lines(started.told);
    for (std::string line; std::getline(lines, line);) {
        for (const std::string& name : how.told) {
            // A name must start the line: "WAYLAND_DISPLAY=wayland-1" does not match "DISPLAY=".
            // An empty value is skipped, leaving the variable removed.
            if (line.starts_with(name) && line.size() > name.size()) {
                started.env.push_back(line);
            }
        }
    }
    return started;
}

std::string log_tail(const std::string& path)
{
    std::string log = file_text(path);
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

}  // namespace test

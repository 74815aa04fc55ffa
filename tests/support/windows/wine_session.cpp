#include "support/windows/wine_session.hpp"

#include <chrono>
#include <filesystem>

namespace test {

wine_session::wine_session(const std::string& dir, const std::string& display)
    : env_({"WINEPREFIX=" + dir + "/prefix", "WINEDLLOVERRIDES=mscoree,mshtml=", "WINEDEBUG=-all", "WINEPATH",
            "DISPLAY=" + display})
{
    std::filesystem::create_directories(dir + "/prefix");
    // Debian's Wine keeps the name of the wine server's folder in a file of
    // the prefix, which the first Wine process to start writes: a client
    // started beside the server could read it half written and give up
    // ("fixed a temporary directory error"). wineserver -k, with no server
    // to end yet, writes it before the two start.
    run({{"wineserver", "-k"}, env_});
    server_ = std::make_unique<background>(command{{"wineserver", "-f", "-p"}, env_});
    if (server_->pid() < 0) {
        problem_ = "wineserver did not start";
        return;
    }
    // Creating the prefix is chatty on standard error: done before the test.
    outcome boot = run({{"wine", "wineboot", "--init"}, env_, output_to::pipe, std::chrono::seconds(240)});
    if (boot.exit_status != 0) {
        problem_ = "wineboot --init failed: " + boot.err;
        return;
    }
    // Wine's own start-up windows (the desktop process's) may still hold the
    // foreground for a moment: the session settles first. The program that
    // waits for that then stays for the whole session, and with it Wine's
    // desktop process, which would otherwise end while no program runs and
    // start again, taking the foreground, in the middle of a test.
    command settle{{"wine", dir + "/window.exe", "--wait-until-none"}, env_};
    settle.input_pipe = true;
    desktop_keeper_ = std::make_unique<background>(settle);
    std::string settled = desktop_keeper_->read_line(std::chrono::seconds(60));
    if (settled != "none") {
        problem_ = "a window stayed in the foreground of the fresh session: " + settled;
    }
}

wine_session::~wine_session()
{
    desktop_keeper_.reset();
    if (server_) {
        run({{"wineserver", "-k"}, env_});
    }
}

}  // namespace test

// A Wine session of a test's own, on an X display of the test's own: a
// fresh prefix, one wine server (the test's child) that every Wine program
// of the test runs under and that ends with the test, and nothing in the
// foreground when the test begins, its desktop process running throughout.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace test {

class wine_session {
public:
    // The prefix goes under dir, which holds window.exe (the fixture
    // program, tests/support/windows/window.cpp); display is an X display (":N").
    wine_session(const std::string& dir, const std::string& display);
    // Ends every program of the session, and its server.
    ~wine_session();
    wine_session(const wine_session&) = delete;
    wine_session& operator=(const wine_session&) = delete;
    wine_session(wine_session&&) = delete;
    wine_session& operator=(wine_session&&) = delete;

    // Empty once the session is up and its foreground empty; else why not.
    [[nodiscard]] const std::string& problem() const { return problem_; }
    // What a Wine program of the session runs with.
    [[nodiscard]] const std::vector<std::string>& env() const { return env_; }

private:
    std::vector<std::string> env_;
    std::unique_ptr<background> server_;
    std::unique_ptr<background> desktop_keeper_;
    std::string problem_;
};

}  // namespace test

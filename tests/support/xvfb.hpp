// An X server of the test's own: Xvfb on a display number it picks itself.
#pragma once

#include <string>
#include <vector>

#include "process.hpp"

namespace test {

class xvfb {
public:
    explicit xvfb(const std::vector<std::string>& extra_args = {});
    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }

private:
    background server_;
    std::string display_;
};

}  // namespace test

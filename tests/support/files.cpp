// The files and folders of the tests: a folder of the test's own, a
// file's text, and a copy of a program that the sessions' user may run.
#include "support/process.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test {

temp_dir::temp_dir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

temp_dir::~temp_dir()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string file_text(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string copy_for_session_user(const std::string& program, const std::string& folder)
{
    std::string copy = folder + "/" + std::filesystem::path(program).filename().string();
    std::error_code failed;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, failed);
    if (geteuid() == 0) {
        const passwd* user = getpwnam(session_user);
        if (user != nullptr) {
            (void)chown(copy.c_str(), user->pw_uid, user->pw_gid);
        }
    }
    return copy;
}

}  // namespace test

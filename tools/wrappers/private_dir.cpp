#include "private_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace wrappers {

PrivateDir::PrivateDir(const char *prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    const std::string in = tmp && *tmp == '/' ? tmp : "/tmp";
    std::string pattern = in + "/" + prefix + ".XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a private directory in " + in + ": " + std::strerror(errno));
    dir_ = pattern;
}

PrivateDir::~PrivateDir()
{
    std::error_code ec; // nothing to report from a destructor; what is left stays in $TMPDIR
    std::filesystem::remove_all(dir_, ec);
}

} // namespace wrappers

// A directory of a wrapper's own, for what it shares with the processes it runs.
#pragma once

#include <string>

namespace wrappers {

// mkdtemp (mode 0700) of PREFIX.XXXXXX in $TMPDIR where that is absolute, else /tmp;
// removed with everything in it when the object goes. Throws std::runtime_error,
// naming the directory it could not be made in.
class PrivateDir {
public:
    explicit PrivateDir(const char *prefix);
    ~PrivateDir();
    PrivateDir(const PrivateDir &) = delete;
    PrivateDir &operator=(const PrivateDir &) = delete;

    std::string file(const char *name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

} // namespace wrappers

// What the kernel and the dynamic linker load for a program: a script's
// interpreter, and the libraries an ELF file needs.
#ifndef TARVISH_WRAPPERS_ELF_HPP
#define TARVISH_WRAPPERS_ELF_HPP

#include <string>
#include <vector>

namespace wrappers {

// The interpreter a "#!" line names (one level, as scripts are written);
// otherwise `path` itself.
std::string loaded(const std::string &path);

// The DT_NEEDED names of an ELF file of either class and byte order, in
// their order; none for anything else, or what cannot be read.
std::vector<std::string> neededLibraries(const std::string &path);

} // namespace wrappers

#endif

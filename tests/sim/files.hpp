// A whole file read or written, byte for byte, for the simulator's tests.
#ifndef TARVISH_TESTS_SIM_FILES_HPP
#define TARVISH_TESTS_SIM_FILES_HPP

#include <fstream>
#include <sstream>
#include <string>

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

#endif

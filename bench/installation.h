// The names of a synthetic installation's data files, shared by the program
// that writes one and the floor program that updates it.
#pragma once

#include <string>

namespace vextrel::bench {

/// The data file of area `index`, relative to the installation's folder:
/// msgs/areaN.SQD, or msgs/areaN.sqd when the files are stored in lower
/// case (the configuration then names them msgs/AREAN).
inline std::string data_file_name(long index, bool lower) {
    return "msgs/area" + std::to_string(index) + (lower ? ".sqd" : ".SQD");
}

}  // namespace vextrel::bench

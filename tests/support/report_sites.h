// The fatal report's addresses, read from report_sites.txt beside this
// header: the one table of call sites that every test names them by.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// The address (e.g. "0E10:0090") of the call site `site`; throws when the
// table has no such site.
inline std::string report_site(const std::string& site) {
    std::string path = __FILE__;
    path = path.substr(0, path.find_last_of('/') + 1) + "report_sites.txt";
    std::ifstream table(path);
    if (!table) throw std::runtime_error("cannot read " + path);
    for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        std::string name, address;
        if (words >> name >> address && name == site) return address;
    }
    throw std::runtime_error("no report site " + site + " in " + path);
}

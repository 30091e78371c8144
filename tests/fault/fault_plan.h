// The grammar of DOVRIK_FAULT_PLAN, which both fault controllers read
// (fault_controller.cpp in dovrik_faulty, win32_controller.cpp in
// dovrik_faulty.exe):
//
//     WHAT:K:MODE:ERROR[,WHAT:K:MODE:ERROR...]
//
// WHAT (the kind of call, or the function) and ERROR are named by each
// controller at its head; K counts the calls of WHAT from 1; MODE is
// transient (the K-th call only) or persistent (it and every later one).
// Header only: the two controllers are built into different programs.
#pragma once

#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace fault_plan {

struct entry {
    std::string what;
    long occurrence = 0;
    bool persistent = false;
    std::string error;
};

inline std::vector<std::string> split(std::string_view text, char by) {
    std::vector<std::string> parts;
    while (true) {
        const std::size_t at = text.find(by);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Reads one entry of a plan; returns why it is malformed, or nullptr.
inline const char* read(const std::string& text, entry& e) {
    const std::vector<std::string> fields = split(text, ':');
    if (fields.size() != 4) return "want WHAT:K:MODE:ERROR";
    e.what = fields[0];
    char* end = nullptr;
    e.occurrence = std::strtol(fields[1].c_str(), &end, 10);
    if (*end != '\0' || e.occurrence < 1) return "K must be 1 or more";
    if (fields[2] != "transient" && fields[2] != "persistent") return "unknown mode";
    e.persistent = fields[2] == "persistent";
    e.error = fields[3];
    return nullptr;
}

// Whether the entry fails the n-th call of its WHAT.
inline bool strikes(const entry& e, long n) { return n == e.occurrence || (e.persistent && n > e.occurrence); }

// The row of a table whose `name` is `name`, or nullptr.
template <class Table>
auto row_named(const Table& table, std::string_view name) -> decltype(&*std::begin(table)) {
    for (const auto& row : table) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

}  // namespace fault_plan

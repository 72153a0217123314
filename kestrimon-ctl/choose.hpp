// Picking one item of a list by what a person types: its id, its name, or a
// unique beginning of either (letter case ignored for names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace kestrimon::ctl {

struct Choice {
    enum class Kind { Found, None, Ambiguous };
    Kind kind = Kind::None;
    std::size_t index = 0;
    std::vector<std::size_t> candidates;  // Ambiguous: every item that matched
};

// In order of preference: the exact id, the exact name (several items of one
// name are ambiguous), then, when `prefixes` is set, a unique beginning of an
// id or a name.
template <class Item, class IdOf, class NameOf>
Choice choose(const std::vector<Item>& items, std::string_view wanted, IdOf id_of, NameOf name_of, bool prefixes) {
    Choice choice;
    if (wanted.empty()) return choice;
    const auto settle = [&](const std::vector<std::size_t>& matched) {
        if (matched.size() == 1) {
            choice.kind = Choice::Kind::Found;
            choice.index = matched.front();
        } else if (matched.size() > 1) {
            choice.kind = Choice::Kind::Ambiguous;
            choice.candidates = matched;
        }
        return !matched.empty();
    };
    std::vector<std::size_t> matched;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (std::string_view(id_of(items[i])) == wanted) matched.push_back(i);
    }
    if (settle(matched)) return choice;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (boost::beast::iequals(name_of(items[i]), wanted)) matched.push_back(i);
    }
    if (settle(matched) || !prefixes) return choice;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string_view id = id_of(items[i]);
        const std::string_view name = name_of(items[i]);
        if (id.starts_with(wanted) ||
            (name.size() >= wanted.size() && boost::beast::iequals(name.substr(0, wanted.size()), wanted))) {
            matched.push_back(i);
        }
    }
    settle(matched);
    return choice;
}

}  // namespace kestrimon::ctl

// The facts of layout_facts.inc as (name, value) pairs.
#pragma once
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using LayoutFacts = std::vector<std::pair<std::string, unsigned long long>>;

LayoutFacts platformFacts();  // mingw-w64's winscard.h
LayoutFacts morvexFacts();    // morvex/winscard.h


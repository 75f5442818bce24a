#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Node;
}

namespace vesk::config {

// The keys of the first top-level "commands" mapping, in document order, without empty
// ones. Nothing when the root is not a mapping or no such pair exists.
std::vector<std::string> extractCommandOrder(const YAML::Node& root);

// A line scan of the raw text for when the document tree gives no order: names are the
// keys of indented "key:" lines after a line that reads exactly "commands:", up to the
// next unindented line.
std::vector<std::string> extractCommandOrderFromText(std::string_view text);

}  // namespace vesk::config

#pragma once

#include <string_view>

// The console's web page, built into the binary: plain HTML, CSS and JavaScript, no build
// step. The script shows everything agents send with textContent, never as markup.
namespace vesk::console {

std::string_view PageHtml();    // served at "/"
std::string_view PageScript();  // "/app.js"
std::string_view PageStyle();   // "/app.css"

}  // namespace vesk::console

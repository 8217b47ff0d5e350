#pragma once

namespace kavo::svel::map {

// The page's parts as written in page/, built into the program so that a
// page opens from a file or from svel-map --serve with nothing else at hand.
extern const char* const page_template;  // map.html: @TITLE@, @STYLE@, @DATA@, @SCRIPT@ to fill
extern const char* const page_style;     // map.css
extern const char* const page_script;    // map.js

}  // namespace kavo::svel::map

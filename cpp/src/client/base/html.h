// Escaping of texts that are inserted into HTML (status pages, metric rows).
//
// Thread-safety: a pure function; any thread may call it.

#ifndef NORVANE_BASE_HTML_H_
#define NORVANE_BASE_HTML_H_

#include <string>

namespace norvane {

// `text` with "&", "<", ">", "\"" and "'" replaced by their character references, so that it
// reads as the same text in element content and in quoted attribute values.
std::string EscapeHtml(const std::string& text);

}  // namespace norvane

#endif  // NORVANE_BASE_HTML_H_

/*
 * Supplies what a status page does unless a subclass says otherwise: it answers as HTML with an
 * empty body, shows up in menu and listing, takes remote callers and changes no state. The header
 * is put together from the virtual title and style sheet, so a subclass can replace either one
 * without rebuilding the frame.
 */
#include "client/status/status_server_page.h"

#include <utility>

#include "client/base/html.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

// The pieces join with nothing between them, so a space at the end of a piece counts: "font-size:
// " and "14px" meet across two lines. The text goes into the style element as it is.
constexpr const char* kStyleSheet =
    "body { font-family: Helvetica, Arial, sans-serif; } h1 { font-family: Calibri, Arial, "
    "sans-serif; font-size:36px; color: #194b7d; } table.mainTable { border: 0px; font-size: "
    "14px; border-bottom: 1px solid #DDDDDD} tr.mainTable { vertical-align: top } "
    "tr.mainTable:nth-child(odd) { background-color: #DDDDDD } tr.mainTable:nth-child(even) { "
    "background-color: white } .mainTable td { text-align: left; padding: 5px;} table { border: "
    "0px; font-size: 14px;} pre { font-family: Courir, monospace }.landing_menu_item { "
    "background-color:#194b7d;padding: 10px;}.landing_menu_item {background-color:#194b7d;"
    "padding: 10px;}.inverted:link { font-size: 16px;font-weight: bold;background-color:#194b7d;"
    "color:#ebebeb;text-decoration:none}.inverted:visited {font-size: 16px;font-weight: bold;"
    "background-color:#194b7d;color:#ebebeb;text-decoration:none}.inverted:active {font-size: "
    "16px;font-weight: bold;background-color:#194b7d;color:#ebebeb;text-decoration:none}"
    ".inverted:hover {font-size: 16px;font-weight: bold;background-color:#194b7d;color:#ebebeb;"
    "text-decoration:none}.rpc_title {font-weight: bold;font-size: small;}.rpc_content "
    "{padding-left: 2em;margin-bottom: 2em;font-size: smaller;}.rpc_content table tr td "
    "{vertical-align: top;}.rpc_protobuf {transition: 0.5s;white-space: nowrap;display: "
    "inline-block;}";

}  // namespace

std::string ContentTypeToString(StatusPageContentType type) {
  // Indexed by the enum's value, so the order must follow StatusPageContentType: JSON = 2 picks
  // "application/json". A new enumerator needs a name here and a higher bound in the check below.
  static const char* const kNames[] = {"text/html", "text/plain", "application/json",
                                       "application/octet-stream"};
  const auto index = static_cast<int32_t>(type);
  // Checked before indexing, because a cast can give the enum a value such as 4, which would read
  // past the table.
  CHECK(index >= 0 && index < 4) << "Unknown status page content type " << index;
  return kNames[index];
}

StatusServerPage::StatusServerPage(std::string uri, std::string title)
    : uri_(std::move(uri)), title_(std::move(title)) {}

StatusServerPage::~StatusServerPage() = default;

bool StatusServerPage::UseDispatchRequest() const noexcept {
  return false;
}

// An override must be noexcept too, and an exception that leaves it ends the process. The default
// writes through content_type unchecked, so it must not be null.
std::string StatusServerPage::DispatchRequest(const std::string& sub_path,
                                              std::string* content_type) const noexcept {
  *content_type = "text/plain";
  return "DispatchRequest used but not implemented";
}

std::string StatusServerPage::GetHtmlHeader() const {
  // Escaped once for both places below; the style sheet is inserted unescaped, so an override must
  // return plain CSS.
  const std::string title = EscapeHtml(GetTitle());
  return "<html><head><title>" + title + " &middot; Norvane</title><style>" + GetStyleSheet() +
         "</style></head><body><h1>Norvane &middot; Client &middot; " + title + "</h1>\n";
}

std::string StatusServerPage::GetHtmlFooter() const {
  return "</body></html>";
}

std::string StatusServerPage::GetTitle() const {
  return title_;
}

std::string StatusServerPage::GetUri() const {
  return uri_;
}

std::string StatusServerPage::GetStyleSheet() const {
  return kStyleSheet;
}

StatusPageContentType StatusServerPage::GetContentType(const std::string& sub_path) const {
  return StatusPageContentType::HTML;
}

std::string StatusServerPage::GenerateStatusPage(const std::string& sub_path) const {
  return "";
}

std::string StatusServerPage::GenerateText(const std::string& sub_path) const {
  return "";
}

std::string StatusServerPage::GenerateJson(const std::string& sub_path) const {
  return "";
}

std::string StatusServerPage::GenerateBinary(const std::string& sub_path) const {
  return "";
}

bool StatusServerPage::IsHidden() const {
  return false;
}

bool StatusServerPage::IncludeInJsonListing() const {
  return true;
}

bool StatusServerPage::IsRestrictedToLoopback() const {
  return false;
}

// Decided per sub-path, so a page can return true for "/reset" and still show its main view on a
// plain GET.
bool StatusServerPage::ChangesState(const std::string& /*sub_path*/) const {
  return false;
}

}  // namespace norvane
